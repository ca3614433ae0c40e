/*
 * Reads the resident set from procfs and the CPU time from getrusage; if either source fails, the
 * caller gets nothing rather than a half-filled result.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process_usage.h"

namespace client_robot::platform {

std::optional<ProcessUsage> ReadProcessUsage() {
  ProcessUsage usage;
  // The second field of statm is the resident set in pages.
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return std::nullopt;
  unsigned long long size_pages = 0, resident_pages = 0;
  const int fields = std::fscanf(statm, "%llu %llu", &size_pages, &resident_pages);
  std::fclose(statm);
  if (fields != 2) return std::nullopt;
  // With 4096-byte pages, 2560 resident pages give 10485760 bytes.
  usage.resident_bytes = resident_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

  rusage self{};
  if (getrusage(RUSAGE_SELF, &self) != 0) return std::nullopt;
  // A timeval of 2 s and 500000 us becomes 2.5 s.
  const auto seconds = [](const timeval& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
  };
  usage.cpu_time = seconds(self.ru_utime) + seconds(self.ru_stime);
  return usage;
}

}  // namespace client_robot::platform
