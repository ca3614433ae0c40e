/*
 * Runs the two alarm selects and turns their rows into records. Both reads take the start time,
 * bind the element's filters in the order of the statement's marks and go through RunSelect, which
 * queries, reads the rows with ReadAlarms and closes them. The row count travels by reference
 * through both helpers, so the trace entry written at the end has it even when the read failed.
 */
#include "alarm_store/alarm_reads.h"

#include <array>
#include <span>
#include <string>

#include "alarm_store/alarm_statements.h"
#include "alarm_store/record_mapping.h"
#include "mysql/sql_trace.h"

namespace client_robot::alarm_store {

using mysql::Database;
using mysql::MonoTime;
using mysql::Param;
using mysql::Result;
using mysql::Rows;
using mysql::Tracer;

namespace {

// Reads rows into fresh records until the end, or only the first when `first_only`.
// `read` counts the rows read into records.
Result<void> ReadAlarms(Rows& rows, bool first_only, std::vector<Alarm>& out, int64_t& read) {
  // Columns are matched once for the whole row set; the pointers lead into the static field table,
  // so they hold for every row.
  const std::vector<const AlarmField*> matches = MatchColumns(rows.Columns());
  // With `first_only` the loop relies on `read` arriving as 0; with another value it would read
  // nothing.
  while (!first_only || read == 0) {
    Result<bool> next = rows.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    Alarm alarm;
    if (auto mapped = ReadRow(matches, rows.Row(), rows.Columns(), alarm); !mapped) return mapped;
    out.push_back(std::move(alarm));
    ++read;
  }
  return {};
}

Result<std::vector<Alarm>> RunSelect(Database& db, const std::string& sql,
                                     std::span<const Param> params, bool first_only,
                                     int64_t& read) {
  Result<Rows> rows = db.Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Alarm> alarms;
  Result<void> outcome = ReadAlarms(*rows, first_only, alarms, read);
  // Closing drops the rest of the row set and gives the connection back.
  Result<void> closed = rows->Close();
  // The rows are closed even after a failed read, and the read's error, which came first, wins
  // over one from closing.
  if (!outcome) return std::unexpected(outcome.error());
  if (!closed) return std::unexpected(closed.error());
  return alarms;
}

}  // namespace

Result<std::vector<Alarm>> FindAlarms(Database& db, ElementFilter element, int64_t lowest_seq,
                                      std::source_location site) {
  // Passes `site` on so that the trace gets the caller's place; left out, the default argument
  // would name this line.
  return FindAlarms(db, element, lowest_seq, kDefaultTemplateLimit, site);
}

Result<std::vector<Alarm>> FindAlarms(Database& db, ElementFilter element, int64_t lowest_seq,
                                      int limit, std::source_location site) {
  const MonoTime begin = Tracer().Now();
  // The limit is a checked number written into the text, as the default's 5 is.
  const std::string sql =
      limit == kDefaultTemplateLimit ? TemplateQuerySql() : TemplateQuerySql(limit);
  const std::array<Param, 3> params = {element.ne_type, element.ne_id, lowest_seq};
  int64_t read = 0;
  Result<std::vector<Alarm>> alarms = RunSelect(db, sql, params, false, read);
  // Failed reads are traced as well. The lambda holds `read` by reference and so sees the final
  // count.
  Tracer().TraceStatement(
      begin, [&] { return Traced(sql, params, read); }, alarms ? nullptr : &alarms.error(), site);
  return alarms;
}

Result<Alarm> FindLatestAlarm(Database& db, ElementFilter element, std::source_location site) {
  const MonoTime begin = Tracer().Now();
  const std::string& sql = LatestQuerySql();
  const std::array<Param, 2> params = {element.ne_type, element.ne_id};
  int64_t read = 0;
  Result<std::vector<Alarm>> alarms = RunSelect(db, sql, params, true, read);
  // Starts as not found, which stands when the read succeeds without a row; that outcome is then
  // traced as an error too.
  Result<Alarm> latest = std::unexpected(mysql::RecordNotFound());
  if (!alarms) {
    latest = std::unexpected(alarms.error());
  } else if (!alarms->empty()) {
    latest = std::move(alarms->front());
  }
  Tracer().TraceStatement(
      begin, [&] { return Traced(sql, params, read); }, latest ? nullptr : &latest.error(), site);
  return latest;
}

}  // namespace client_robot::alarm_store
