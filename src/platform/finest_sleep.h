#pragma once
// The finest sleep the platform gives. A plain sleep of a few microseconds lasts far
// longer than asked: on Linux the timer slack (50 us by default) is added, on Windows it
// rounds up to the system timer tick (1 to 15.6 ms).

#include <chrono>

namespace client_robot::platform {

// Sleeps for at least `duration`, and as little longer as the platform allows.
void SleepFinest(std::chrono::nanoseconds duration);

}  // namespace client_robot::platform
