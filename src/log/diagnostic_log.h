#pragma once
// The diagnostic log: the one process-wide logger through which the program reports
// its failures. Lines look like
//   2024/03/05 09:07:02 [ERROR]loader.cpp:41: message
// and go to standard error until a line sink (the log file writer) is attached.

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace client_robot {

enum class LogLevel : int8_t { Debug = 0, Info = 1, Warn = 2, Error = 3, Panic = 4, Fatal = 5 };

// "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]".
std::string_view LevelTag(LogLevel level);

// Receives finished lines, header and line feed included.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// A printf-style format together with the position of the call that passed it.
struct FormatAt {
  template <class T>
  requires std::convertible_to<const T&, std::string_view> FormatAt(
      const T& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  std::string_view format;
  std::source_location location;
};

class DiagnosticLog {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error, reading the system clock, unless told otherwise.
  explicit DiagnosticLog(LineSink* output = nullptr, WallClock clock = {});

  // Lines below this level are not written. 0 writes every level.
  void SetIsolationLevel(int64_t level);
  int64_t IsolationLevel() const;

  // Replaces the output (standard error) by `sink`, under the log's lock.
  void AttachOutput(LineSink* sink);
  // Runs `change` under the log's lock: settings of the attached output change there.
  void WithLock(const std::function<void()>& change);

  template <class... Args>
  void Write(LogLevel level, const FormatAt& format, const Args&... args) {
    if (static_cast<int64_t>(level) < isolation_level_.load(std::memory_order_relaxed)) return;
    WriteFormatted(level, format.location, fmt::sprintf(format.format, args...));
  }

  // Builds the line for an already formatted message and hands it to the output.
  void WriteFormatted(LogLevel level, const std::source_location& caller, std::string_view message);

 private:
  std::mutex mutex_;
  std::atomic<int64_t> isolation_level_{0};
  std::string line_;  // reused for every line
  LineSink* output_;
  WallClock clock_;
};

// The process-wide log, made on first use.
DiagnosticLog& Log();

template <class... Args>
void LogErrorF(const FormatAt& format, const Args&... args) {
  Log().Write(LogLevel::Error, format, args...);
}
template <class... Args>
void LogWarnF(const FormatAt& format, const Args&... args) {
  Log().Write(LogLevel::Warn, format, args...);
}
template <class... Args>
void LogInfoF(const FormatAt& format, const Args&... args) {
  Log().Write(LogLevel::Info, format, args...);
}
template <class... Args>
void LogDebugF(const FormatAt& format, const Args&... args) {
  Log().Write(LogLevel::Debug, format, args...);
}

inline void SetIsolationLevel(int64_t level) { Log().SetIsolationLevel(level); }

}  // namespace client_robot
