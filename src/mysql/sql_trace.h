#pragma once
// The SQL statement trace: failed and slow statements, and error messages of the
// database layer, written to standard output.
//
// Interface used by the database layer and the record mapping. Call sites are
// captured where the application calls the database (std::source_location passed
// down), never by walking the stack.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "mysql/error.h"
#include "mysql/value.h"

namespace client_robot::mysql {

using MonoTime = std::chrono::steady_clock::time_point;

// What the producer of a statement entry returns.
struct TracedStatement {
  std::string sql;   // RenderTraceSql of the statement and its values
  int64_t rows = 0;  // -1 when the operation has no count
};

class SqlTracer {
 public:
  using MonoClock = std::function<MonoTime()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // Receives each finished entry in one piece; a failed write is ignored.
  using Output = std::function<void(std::string_view entry)>;

  // Empty arguments mean the steady clock, the system clock and standard output.
  explicit SqlTracer(MonoClock mono_clock = {}, WallClock wall_clock = {}, Output output = {});

  // Reads the monotonic clock for an operation's begin time.
  MonoTime Now() const { return mono_clock_ ? mono_clock_() : std::chrono::steady_clock::now(); }

  // Reports one finished operation. `producer` is called at most once, and only
  // when an entry is written; `error` is null for a successful operation.
  template <class Producer>
  void TraceStatement(MonoTime begin, Producer&& producer, const Error* error,
                      const std::source_location& site) {
    const int64_t elapsed_ns = ElapsedSince(begin);
    if (error == nullptr && elapsed_ns <= kSlowThresholdNs) return;
    WriteStatementEntry(elapsed_ns, std::forward<Producer>(producer)(), error, site);
  }

  // A free-text error message of the database layer, such as the failed open.
  void ErrorMessage(const std::source_location& site, std::string_view message);

  // Strictly longer operations are slow.
  static constexpr int64_t kSlowThresholdNs = 200'000'000;

 private:
  int64_t ElapsedSince(MonoTime begin) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - begin).count();
  }
  void WriteStatementEntry(int64_t elapsed_ns, const TracedStatement& statement, const Error* error,
                           const std::source_location& site);
  // Frames `message` with the local date and time and writes it in one piece.
  void WriteEntry(std::string_view message);

  MonoClock mono_clock_;
  WallClock wall_clock_;
  Output output_;
  std::mutex output_mutex_;
};

// The process-wide tracer.
SqlTracer& Tracer();

// The statement with its values written in place of its "?" placeholders, for display.
// Texts are quoted; their control characters (C0 but tab, and DEL) show as \n, \r or \xHH.
std::string RenderTraceSql(std::string_view sql, std::span<const Param> params);

// "path:line" of the application's call that started the current operation, the path
// relative to the project root; empty when the position is unknown.
std::string FindCallSite(const std::source_location& site);

}  // namespace client_robot::mysql
