#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

#include "platform/finest_sleep.h"

namespace client_robot::platform {

void SleepFinest(std::chrono::nanoseconds duration) {
  // The timer slack belongs to the calling thread: set it to its least once per thread.
  thread_local const bool slack_set = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)slack_set;
  timespec left{.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000),
                .tv_nsec = static_cast<long>(duration.count() % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace client_robot::platform
