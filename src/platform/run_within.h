#pragma once
// Runs a task on a thread of its own and waits for it a bounded time, for work that must
// not hold up what follows it for ever (the last words of a stopping process).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace client_robot::platform {

// True when `task` finished within `limit`; otherwise it is left running and false is
// returned once the limit has passed (measured on the monotonic clock).
inline bool RunWithin(const std::function<void()>& task, std::chrono::milliseconds limit) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    std::thread([outcome, task] {
      task();
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      outcome->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task runs here, unbounded.
    task();
    return true;
  }
  std::unique_lock lock(outcome->mutex);
  return outcome->finished.wait_until(lock, deadline, [&] { return outcome->done; });
}

}  // namespace client_robot::platform
