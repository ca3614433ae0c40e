#pragma once
// What tests need from the system that POSIX and Windows spell differently.

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

namespace client_robot::testing {

// Sets (or, with nullptr, removes) an environment variable of this process, and makes the
// C library read TZ again.
inline void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
  _tzset();
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
  tzset();
#endif
}

// A new, empty directory under the system's temporary directory.
inline std::filesystem::path MakeTemporaryDirectory(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (;;) {
    const std::filesystem::path candidate =
        std::filesystem::temp_directory_path() /
        (prefix + std::to_string(random()) + "_" + std::to_string(counter++));
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
}

// Sets a file's modification time to `t`.
inline bool SetModificationTime(const std::filesystem::path& path, std::time_t t) {
  std::error_code error;
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)), error);
  return !error;
}

}  // namespace client_robot::testing
