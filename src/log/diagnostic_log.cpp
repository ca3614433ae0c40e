/*
 * Turns a message into one finished line and passes it to the current output. The templates in the
 * header drop messages below the isolation level and format the rest; WriteFormatted then adds
 * time, level and call position. One mutex guards the shared line buffer and the output pointer,
 * so lines from several threads come out whole and one at a time.
 */
#include "log/diagnostic_log.h"

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/local_time.h"

namespace client_robot {
namespace {

class StderrSink final : public LineSink {
 public:
  void WriteLine(std::string_view line) override { platform::WriteStderr(line); }
};

std::string_view BaseName(std::string_view path) {
  // Both separators count, whatever the platform: "src/log/a.cpp" and "src\log\a.cpp" both give
  // "a.cpp". A path ending in a separator gives an empty name.
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "[DEBUG]";
    case LogLevel::Info: return "[INFO]";
    case LogLevel::Warn: return "[WARN]";
    case LogLevel::Error: return "[ERROR]";
    case LogLevel::Panic: return "[PANIC]";
    case LogLevel::Fatal: return "[FATAL]";
  }
  // Reached only by a value cast to LogLevel from outside the enumeration.
  return "[UNKNOWN]";
}

DiagnosticLog::DiagnosticLog(LineSink* output, WallClock clock)
    : output_(output), clock_(std::move(clock)) {
  if (output_ == nullptr) {
    static StderrSink stderr_sink;
    output_ = &stderr_sink;
  }
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void DiagnosticLog::SetIsolationLevel(int64_t level) {
  std::lock_guard lock(mutex_);
  // Atomic because Write compares against it without taking the lock. With 2, Debug and Info are
  // dropped and Warn still passes.
  isolation_level_.store(level, std::memory_order_relaxed);
}

int64_t DiagnosticLog::IsolationLevel() const {
  return isolation_level_.load(std::memory_order_relaxed);
}

void DiagnosticLog::AttachOutput(LineSink* sink) {
  std::lock_guard lock(mutex_);
  // The pointer is borrowed and used without a null check, so the sink must exist and outlive its
  // use here.
  output_ = sink;
}

void DiagnosticLog::WithLock(const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  // The mutex is not recursive: `change` must not log through this object or call its locking
  // methods.
  change();
}

void DiagnosticLog::WriteFormatted(LogLevel level, const std::source_location& caller,
                                   std::string_view message) {
  const std::tm now = platform::ToLocalTime(std::chrono::system_clock::to_time_t(clock_()));
  // The caller is known before the lock is taken.
  std::string_view file = caller.file_name() ? BaseName(caller.file_name()) : std::string_view{};
  uint_least32_t line = caller.line();
  if (file.empty()) {
    file = "unknown-file";
    line = 0;
  }

  // Held until the sink returns, since the sink gets a view of line_, which the next line
  // overwrites.
  std::lock_guard lock(mutex_);
  line_.clear();
  platform::AppendLocalStamp(line_, now);
  fmt::format_to(std::back_inserter(line_), " {}{}:{}: ", LevelTag(level), file, line);
  line_.append(message);
  if (message.empty() || message.back() != '\n') line_.push_back('\n');
  output_->WriteLine(line_);
}

DiagnosticLog& Log() {
  static DiagnosticLog log;
  return log;
}

}  // namespace client_robot
