#include <windows.h>
// timeapi.h needs windows.h first.
#include <timeapi.h>

#include "platform/finest_sleep.h"

// MinGW-w64 10's headers predate the flag.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace client_robot::platform {
namespace {

// A waitable timer per thread: a high-resolution one (Windows 10 1803 and later), else
// an ordinary one with the system timer tick lowered to 1 ms for the process.
class ThreadTimer {
 public:
  ThreadTimer() {
    handle_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                     TIMER_ALL_ACCESS);
    if (handle_ == nullptr) {
      static const bool tick_lowered = timeBeginPeriod(1) == TIMERR_NOERROR;
      (void)tick_lowered;
      handle_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
  }
  ~ThreadTimer() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  bool Wait(std::chrono::nanoseconds duration) {
    if (handle_ == nullptr) return false;
    // Negative due times are relative, in units of 100 ns.
    LARGE_INTEGER due;
    due.QuadPart = -((duration.count() + 99) / 100);
    if (due.QuadPart == 0) due.QuadPart = -1;
    if (!SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE)) return false;
    return WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

void SleepFinest(std::chrono::nanoseconds duration) {
  thread_local ThreadTimer timer;
  if (!timer.Wait(duration)) {
    // No timer could be made: a millisecond sleep is the coarser way left.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    Sleep(static_cast<DWORD>(ms));
  }
}

}  // namespace client_robot::platform
