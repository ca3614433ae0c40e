/*
 * Asks Windows for the working set and the process times; if either query fails, the caller gets
 * nothing.
 */
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include "platform/process_usage.h"

namespace client_robot::platform {

std::optional<ProcessUsage> ReadProcessUsage() {
  ProcessUsage usage;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) return std::nullopt;
  usage.resident_bytes = memory.WorkingSetSize;

  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  // FILETIME durations count 100 ns steps.
  const auto ticks = [](const FILETIME& time) {
    // Joins the two 32-bit halves: high 1 and low 0 give 4294967296 ticks, about 429.5 s once
    // multiplied by 100 below.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  usage.cpu_time =
      std::chrono::nanoseconds(static_cast<int64_t>((ticks(kernel) + ticks(user)) * 100));
  return usage;
}

}  // namespace client_robot::platform
