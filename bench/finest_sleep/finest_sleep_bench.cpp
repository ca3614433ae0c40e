// The real length of the replay's pause: a 10 us request through the platform's finest
// sleep against a plain std::this_thread::sleep_for, on Linux and (under Wine or on
// Windows) on Windows. Prints the distribution of each in microseconds.
//   finest_sleep_bench [requests, default 2000] [microseconds, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/finest_sleep.h"

namespace {

using Clock = std::chrono::steady_clock;

void Measure(const char* name, int requests, const std::function<void()>& sleep) {
  std::vector<double> us(static_cast<size_t>(requests));
  for (double& sample : us) {
    const auto begin = Clock::now();
    sleep();
    sample = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double sample : us) sum += sample;
  auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
  std::printf("%-22s min %9.1f  median %9.1f  p90 %9.1f  p99 %9.1f  mean %9.1f us\n", name,
              us.front(), at(0.5), at(0.9), at(0.99), sum / us.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto asked = std::chrono::microseconds(argc > 2 ? std::atoi(argv[2]) : 10);
  std::printf("%d requests of %lld us\n", requests, static_cast<long long>(asked.count()));
  // The plain sleep first: on Linux the finest sleep lowers the calling thread's timer
  // slack for good.
  Measure("this_thread::sleep_for", requests, [&] { std::this_thread::sleep_for(asked); });
  Measure("SleepFinest", requests, [&] { client_robot::platform::SleepFinest(asked); });
  return 0;
}
