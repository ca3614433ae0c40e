// Placeholder until the statement trace lands: plain messages on standard output.
#include "database/sql_trace.h"

#include <cstdio>

namespace client_robot::db {

MonoTime SqlTracer::Now() const { return std::chrono::steady_clock::now(); }

// Nanoseconds since `begin`, which has to come from Now: both readings are then of the steady
// clock, so setting the system time cannot distort the difference. 1.5 ms gives 1500000.
int64_t SqlTracer::ElapsedSince(MonoTime begin) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - begin).count();
}

void SqlTracer::ErrorMessage(const std::source_location&, std::string_view message) {
  // Written by length, because a string_view need not end in a null character.
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void SqlTracer::WriteStatementEntry(int64_t, const TracedStatement& statement, const Error* error,
                                    const std::source_location&) {
  // A null `error` marks an entry written without a failure; it starts with "slow" in place of the
  // error text.
  std::string line = (error ? error->text() : std::string("slow")) + " " + statement.sql + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

SqlTracer& Tracer() {
  static SqlTracer tracer;
  return tracer;
}

std::string RenderTraceSql(std::string_view sql, std::span<const Param>) { return std::string(sql); }

std::string FindCallSite(const std::source_location& site) {
  return std::string(site.file_name()) + ":" + std::to_string(site.line());
}

}  // namespace client_robot::db
