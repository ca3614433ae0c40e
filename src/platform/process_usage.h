#pragma once
// What the running process uses of the machine, as process exporters report it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace client_robot::platform {

struct ProcessUsage {
  uint64_t resident_bytes = 0;           // resident set (working set on Windows)
  std::chrono::nanoseconds cpu_time{0};  // user and system time of every thread
};

// None when the system does not tell.
std::optional<ProcessUsage> ReadProcessUsage();

}  // namespace client_robot::platform
