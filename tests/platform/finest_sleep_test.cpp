#include "platform/finest_sleep.h"

#include <gtest/gtest.h>

#include <chrono>

namespace client_robot::platform {
namespace {

// A sleep may last longer than asked, never shorter (the replay's pause is a minimum).
TEST(FinestSleepTest, NeverEndsBeforeTheRequestedTime) {
  using std::chrono::steady_clock;
  for (const std::chrono::nanoseconds asked :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(10'000),
        std::chrono::nanoseconds(250'000), std::chrono::nanoseconds(2'000'000)}) {
    for (int i = 0; i < 20; ++i) {
      const auto begin = steady_clock::now();
      SleepFinest(asked);
      EXPECT_GE(steady_clock::now() - begin, asked) << asked.count() << " ns";
    }
  }
}

}  // namespace
}  // namespace client_robot::platform
