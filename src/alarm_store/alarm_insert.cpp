/*
 * Runs one insert in a transaction of its own, then commits or rolls back, and writes the trace
 * last. Where the database's inserts return the key, it is read from the result row; otherwise it
 * is the execute's last insert id. The first failure is held in one local, which decides between
 * commit and rollback, goes to the trace and becomes the result.
 */
#include "alarm_store/alarm_insert.h"

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "alarm_store/alarm_statements.h"
#include "alarm_store/record_mapping.h"
#include "mysql/sql_trace.h"

namespace client_robot::alarm_store {

using mysql::Cell;
using mysql::Database;
using mysql::Error;
using mysql::ExecResult;
using mysql::MonoTime;
using mysql::Null;
using mysql::Param;
using mysql::Preparation;
using mysql::Result;
using mysql::Rows;
using mysql::Tracer;
using mysql::Transaction;

Result<void> InsertAlarm(Database& db, Alarm& alarm, std::source_location site) {
  return InsertAlarm(db, alarm, Preparation::kPerStatement, site);
}

Result<void> InsertAlarm(Database& db, Alarm& alarm, Preparation preparation,
                         std::source_location site) {
  // Taken before Begin, so the traced time covers opening the transaction as well as ending it.
  const MonoTime begin = Tracer().Now();
  Result<Transaction> tx = db.Begin();
  // Nothing was sent for this record: no statement to report.
  if (!tx) return std::unexpected(tx.error());

  const bool returning = db.KeyReturningInserts();
  const bool with_key = alarm.Id != 0;
  const std::string& sql = InsertSql(returning, with_key);
  const InsertValues bound = BindInsertValues(alarm, with_key);
  const std::span<const Param> values = bound.Span();

  std::optional<Error> error;
  int64_t rows = 0;
  int64_t new_id = 0;
  if (returning) {
    Result<Rows> returned = tx->Query(sql, values, preparation);
    if (!returned) {
      error = returned.error();
    } else {
      while (true) {
        Result<bool> next = returned->Next();
        if (!next) {
          error = next.error();
          break;
        }
        if (!*next) break;
        // Only the first row's first cell can give the key; later rows are just counted. A NULL
        // there leaves new_id at 0, and alarm.Id stays as it was.
        if (++rows == 1 && !returned->Row().empty()) {
          const Cell& cell = returned->Row().front();
          if (std::holds_alternative<Null>(cell)) continue;
          Result<int64_t> id = ToInteger(cell);
          if (!id) {
            error = Error("reading the returned key: " + id.error().text());
            break;
          }
          new_id = *id;
        }
      }
      // Reached after a failed read too; the close's error is kept only when reading gave none, so
      // the first cause is reported.
      if (Result<void> closed = returned->Close(); !closed && !error) error = closed.error();
    }
  } else {
    Result<ExecResult> executed = tx->Execute(sql, values, preparation);
    if (!executed) {
      error = executed.error();
    } else {
      rows = executed->rows_affected;
      if (rows > 0) new_id = executed->last_insert_id;
    }
  }
  if (!error && new_id > 0 && alarm.Id == 0) alarm.Id = new_id;

  if (error) {
    if (Result<void> undone = tx->Rollback(); !undone) error->Append(undone.error());
  } else if (Result<void> done = tx->Commit(); !done) {
    error = done.error();
  }
  // Traced once the transaction has ended, so the entry includes a commit's failure or an appended
  // rollback error.
  Tracer().TraceStatement(
      begin, [&] { return Traced(sql, values, rows); }, error ? &*error : nullptr, site);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace client_robot::alarm_store
