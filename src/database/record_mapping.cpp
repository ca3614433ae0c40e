/*
 * Moves alarm records to and from the database by way of one static field table, which ties each
 * record member to its column. The statement texts are built from that table, and result columns
 * are matched against it once per result set, after which rows are converted cell by cell
 * according to the type of the member. The Find functions run a select through RunSelect, which
 * closes the row set before returning. InsertAlarm opens a transaction, sends the insert, picks up
 * the new key and then commits or rolls back. Each operation that got as far as a statement
 * reports it to the tracer with its outcome.
 */
#include "database/record_mapping.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <type_traits>

#include "database/column_naming.h"
#include "database/protocol/datetime_codec.h"
#include "database/sql_trace.h"

namespace client_robot::db {
namespace {

// Sizes both the field table and the parameter array of InsertAlarm. A new record field needs this
// number, a table entry and a parameter. An array with too few entries still compiles, its rest
// filled with empty values.
constexpr size_t kFieldCount = 23;

// The field name is kept as a view, so it must outlive the table, as the string literals below do.
AlarmField Field(std::string_view name, AlarmField::Member member) {
  return AlarmField{name, ColumnName(name), member};
}

// The order here is the column order of the insert, which InsertAlarm repeats by hand in its
// parameters. The table is built on first use and stays at one address, so pointers and references
// to its entries remain valid.
const std::array<AlarmField, kFieldCount>& FieldTable() {
  static const std::array<AlarmField, kFieldCount> fields = {
      Field("Id", &Alarm::Id),
      Field("AlarmSeq", &Alarm::AlarmSeq),
      Field("AlarmId", &Alarm::AlarmId),
      Field("NeId", &Alarm::NeId),
      Field("AlarmCode", &Alarm::AlarmCode),
      Field("AlarmTitle", &Alarm::AlarmTitle),
      Field("EventTime", &Alarm::EventTime),
      Field("AlarmType", &Alarm::AlarmType),
      Field("OrigSeverity", &Alarm::OrigSeverity),
      Field("PVFlag", &Alarm::PVFlag),
      Field("NeName", &Alarm::NeName),
      Field("NeType", &Alarm::NeType),
      Field("ObjectName", &Alarm::ObjectName),
      Field("ObjectUID", &Alarm::ObjectUID),
      Field("ObjectType", &Alarm::ObjectType),
      Field("LocationInfo", &Alarm::LocationInfo),
      Field("Province", &Alarm::Province),
      Field("AlarmStatus", &Alarm::AlarmStatus),
      Field("SpecificProblem", &Alarm::SpecificProblem),
      Field("SpecificProblemID", &Alarm::SpecificProblemID),
      Field("AddInfo", &Alarm::AddInfo),
      Field("ClearType", &Alarm::ClearType),
      Field("ClearTime", &Alarm::ClearTime),
  };
  return fields;
}

std::string Quoted(std::string_view name) { return fmt::format("`{}`", name); }

// SELECT of all columns; `last_order` completes the ordering (may be empty).
std::string SelectSql(std::string_view where, std::string_view order, std::string_view last_order,
                      int limit) {
  // Nothing is put between `order` and `last_order`, so a caller that passes the latter begins it
  // with its own comma.
  return fmt::format("SELECT * FROM {} WHERE {} ORDER BY {}{} LIMIT {}", Quoted(kAlarmTable), where,
                     order, last_order, limit);
}

// Puts the key last although it is first in the table. The statements with and without it then
// share their first 22 columns, and one parameter array serves both, cut short by one when the key
// is left out.
std::string BuildInsertSql(bool returning, bool with_key) {
  const AlarmField& key = AlarmKeyField();
  std::string columns;
  std::string marks;
  auto add = [&](const AlarmField& field) {
    if (!columns.empty()) {
      columns += ',';
      marks += ',';
    }
    columns += Quoted(field.column_name);
    marks += '?';
  };
  for (const AlarmField& field : AlarmFields()) {
    // Comparing addresses works because both references lead into the same static table.
    if (&field != &key) add(field);
  }
  if (with_key) add(key);
  std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", Quoted(kAlarmTable), columns, marks);
  if (returning) sql += " RETURNING " + Quoted(key.column_name);
  return sql;
}

// Integer fields take integers and text that is a decimal integer.
Result<int64_t> ToInteger(const Cell& cell) {
  if (const auto* value = std::get_if<int64_t>(&cell)) return *value;
  if (const auto* text = std::get_if<std::string_view>(&cell)) {
    std::string_view digits = *text;
    // from_chars takes a minus sign but not a plus, so "+42" needs its sign removed to read as 42.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, value);
    // The number must use up the whole text: "12a" stops at the "a" and is refused, as are an
    // empty text and a value beyond 64 bits.
    if (digits.empty() || ec != std::errc() || stop != end) {
      return std::unexpected(
          Error(fmt::format("converting text \"{}\" to a 64-bit integer: invalid syntax", *text)));
    }
    return value;
  }
  return std::unexpected(Error("converting a date-time to a 64-bit integer is not supported"));
}

// The cell must not be NULL: what is neither text nor integer is taken as a date-time, and
// std::get throws on another kind. ReadRow skips NULL cells before it comes here.
Result<std::string> ToText(const Cell& cell) {
  if (const auto* text = std::get_if<std::string_view>(&cell)) return std::string(*text);
  if (const auto* value = std::get_if<int64_t>(&cell)) return std::to_string(*value);
  return DateTimeToRfc3339(std::get<DateTime>(cell));
}

Result<DateTime> ToDateTime(const Cell& cell) {
  if (const auto* value = std::get_if<DateTime>(&cell)) return *value;
  if (const auto* text = std::get_if<std::string_view>(&cell)) {
    return std::unexpected(
        Error(fmt::format("converting text \"{}\" to a date-time is not supported", *text)));
  }
  return std::unexpected(Error(fmt::format(
      "converting the integer {} to a date-time is not supported", std::get<int64_t>(cell))));
}

// The type of the member pointer chooses the conversion at compile time, so a text field accepts
// an integer cell while a date-time field takes nothing but a date-time. The record is changed
// only once the conversion has succeeded.
Result<void> Store(const AlarmField& field, const Cell& cell, Alarm& alarm) {
  return std::visit(
      [&](auto member) -> Result<void> {
        using Value = std::remove_reference_t<decltype(alarm.*member)>;
        Result<Value> value;
        if constexpr (std::is_same_v<Value, int64_t>) {
          value = ToInteger(cell);
        } else if constexpr (std::is_same_v<Value, std::string>) {
          value = ToText(cell);
        } else {
          value = ToDateTime(cell);
        }
        if (!value) return std::unexpected(value.error());
        alarm.*member = std::move(*value);
        return {};
      },
      field.member);
}

template <size_t N>
TracedStatement Traced(const std::string& sql, const std::array<Param, N>& params, size_t count,
                       int64_t rows) {
  // Only the first `count` parameters belong to the statement; an insert without a key leaves the
  // trailing Id out of the traced text.
  return TracedStatement{RenderTraceSql(sql, std::span<const Param>(params.data(), count)), rows};
}

}  // namespace

std::span<const AlarmField> AlarmFields() { return FieldTable(); }

const AlarmField& AlarmKeyField() {
  // Searched for once; later calls return the same table entry, whose address BuildInsertSql
  // compares.
  static const AlarmField& key = []() -> const AlarmField& {
    for (const AlarmField& field : FieldTable()) {
      if (field.column_name == "id") return field;
    }
    std::abort();  // the record always has its key
  }();
  return key;
}

void ZeroFields(Alarm& alarm) {
  for (const AlarmField& field : AlarmFields()) {
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), std::string Alarm::*>) {
            (alarm.*member).clear();
          } else {
            alarm.*member = {};
          }
        },
        field.member);
  }
}

// The limit becomes part of the SQL text, so the parameters stay the same three for any limit:
// type, element id and lowest sequence number, in that order.
std::string TemplateQuerySql(int limit) {
  return SelectSql("ne_type = ? and ne_id = ? and alarm_seq >= ?", "alarm_seq asc", "", limit);
}

const std::string& TemplateQuerySql() {
  static const std::string sql = TemplateQuerySql(kDefaultTemplateLimit);
  return sql;
}

const std::string& LatestQuerySql() {
  // A single-record read: the ordering is completed by the key, ascending.
  static const std::string sql =
      SelectSql("ne_type = ? and ne_id = ?", "alarm_seq desc",
                "," + Quoted(kAlarmTable) + "." + Quoted(AlarmKeyField().column_name), 1);
  return sql;
}

const std::string& InsertSql(bool returning, bool with_key) {
  // The order must fit the index computed below, where `returning` counts 1 and `with_key` 2:
  // returning without a key is entry 1, a key without returning is entry 2.
  static const std::array<std::string, 4> statements = {
      BuildInsertSql(false, false), BuildInsertSql(true, false), BuildInsertSql(false, true),
      BuildInsertSql(true, true)};
  return statements[(with_key ? 2 : 0) + (returning ? 1 : 0)];
}

// Tries the column names of the whole table before any field name, so a field name cannot take a
// column that another field owns. Two result columns of the same name both lead to one field, and
// ReadRow then keeps the later value that is not NULL.
std::vector<const AlarmField*> MatchColumns(std::span<const std::string> columns) {
  std::vector<const AlarmField*> matches(columns.size(), nullptr);
  for (size_t i = 0; i < columns.size(); ++i) {
    for (const AlarmField& field : AlarmFields()) {
      if (field.column_name == columns[i]) {
        matches[i] = &field;
        break;
      }
    }
    if (matches[i] != nullptr) continue;
    for (const AlarmField& field : AlarmFields()) {
      if (field.field_name == columns[i]) {
        matches[i] = &field;
        break;
      }
    }
  }
  return matches;
}

Result<void> ReadRow(std::span<const AlarmField* const> matches, std::span<const Cell> row,
                     std::span<const std::string> columns, Alarm& alarm) {
  // Stops at the shorter of the two lists. When a cell fails to convert, the fields stored before
  // it keep their new values, so the record is then partly filled.
  for (size_t i = 0; i < matches.size() && i < row.size(); ++i) {
    if (matches[i] == nullptr || std::holds_alternative<Null>(row[i])) continue;
    if (auto stored = Store(*matches[i], row[i], alarm); !stored) {
      return std::unexpected(Error(fmt::format("reading column {} (\"{}\") into field {}: {}", i,
                                               i < columns.size() ? columns[i] : std::string(),
                                               matches[i]->field_name, stored.error().text())));
    }
  }
  return {};
}

namespace {

// Reads rows into fresh records until the end, or only the first when `first_only`.
// `read` counts the rows read into records.
Result<void> ReadAlarms(Rows& rows, bool first_only, std::vector<Alarm>& out, int64_t& read) {
  // Matching by name is done once here, so that the rows need no string comparisons to find their
  // fields.
  const std::vector<const AlarmField*> matches = MatchColumns(rows.Columns());
  // `read` must be 0 on entry, since with `first_only` it is also what ends the loop after one
  // record.
  while (!first_only || read == 0) {
    Result<bool> next = rows.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    // A new record for each row, because NULL cells write nothing and would otherwise show the
    // value of the row before.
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
  // The outcome is held back rather than returned at once, so that the row set is closed after a
  // failed read too.
  Result<void> outcome = ReadAlarms(*rows, first_only, alarms, read);
  // Closing drops the rest of the row set and gives the connection back.
  Result<void> closed = rows->Close();
  // A reading error takes precedence over one from closing. `read` keeps its count in both cases,
  // which lets the caller trace how many rows had arrived.
  if (!outcome) return std::unexpected(outcome.error());
  if (!closed) return std::unexpected(closed.error());
  return alarms;
}

}  // namespace

Result<std::vector<Alarm>> FindAlarms(Database& db, ElementFilter element, int64_t lowest_seq,
                                      std::source_location site) {
  // Passing `site` on keeps the trace pointing at the outer caller instead of this line.
  return FindAlarms(db, element, lowest_seq, kDefaultTemplateLimit, site);
}

Result<std::vector<Alarm>> FindAlarms(Database& db, ElementFilter element, int64_t lowest_seq,
                                      int limit, std::source_location site) {
  const MonoTime begin = Tracer().Now();
  // The limit is a checked number written into the text, as the default's 5 is.
  const std::string sql =
      limit == kDefaultTemplateLimit ? TemplateQuerySql() : TemplateQuerySql(limit);
  // In the order of the question marks in the template query.
  const std::array<Param, 3> params = {element.ne_type, element.ne_id, lowest_seq};
  int64_t read = 0;
  Result<std::vector<Alarm>> alarms = RunSelect(db, sql, params, false, read);
  // The statement is handed over as a callable, so its text is not rendered until the tracer calls
  // it. It uses references to locals and must be called before this function returns.
  Tracer().TraceStatement(
      begin, [&] { return Traced(sql, params, params.size(), read); },
      alarms ? nullptr : &alarms.error(), site);
  return alarms;
}

Result<Alarm> FindLatestAlarm(Database& db, ElementFilter element, std::source_location site) {
  const MonoTime begin = Tracer().Now();
  const std::string& sql = LatestQuerySql();
  const std::array<Param, 2> params = {element.ne_type, element.ne_id};
  int64_t read = 0;
  Result<std::vector<Alarm>> alarms = RunSelect(db, sql, params, true, read);
  // Starts as "not found" and is replaced by either the query's error or the record. An empty
  // result is therefore traced as an error as well, unlike in FindAlarms.
  Result<Alarm> latest = std::unexpected(RecordNotFound());
  if (!alarms) {
    latest = std::unexpected(alarms.error());
  } else if (!alarms->empty()) {
    latest = std::move(alarms->front());
  }
  Tracer().TraceStatement(
      begin, [&] { return Traced(sql, params, params.size(), read); },
      latest ? nullptr : &latest.error(), site);
  return latest;
}

Result<void> InsertAlarm(Database& db, Alarm& alarm, std::source_location site) {
  return InsertAlarm(db, alarm, Preparation::kPerStatement, site);
}

Result<void> InsertAlarm(Database& db, Alarm& alarm, Preparation preparation,
                         std::source_location site) {
  // Taken before the transaction opens, so the begin time given to the tracer comes ahead of the
  // opening, the insert and the commit.
  const MonoTime begin = Tracer().Now();
  Result<Transaction> tx = db.Begin();
  // Nothing was sent for this record: no statement to report.
  if (!tx) return std::unexpected(tx.error());

  const bool returning = db.KeyReturningInserts();
  // A record that already has an Id is inserted under it; 0 leaves the key to the server.
  const bool with_key = alarm.Id != 0;
  const std::string& sql = InsertSql(returning, with_key);
  // Must follow the column order of InsertSql: the field table without its key, then the key. The
  // compiler cannot notice two swapped fields of the same type.
  const std::array<Param, kFieldCount> params = {alarm.AlarmSeq,
                                                 alarm.AlarmId,
                                                 alarm.NeId,
                                                 alarm.AlarmCode,
                                                 alarm.AlarmTitle,
                                                 alarm.EventTime,
                                                 alarm.AlarmType,
                                                 alarm.OrigSeverity,
                                                 alarm.PVFlag,
                                                 alarm.NeName,
                                                 alarm.NeType,
                                                 alarm.ObjectName,
                                                 alarm.ObjectUID,
                                                 alarm.ObjectType,
                                                 alarm.LocationInfo,
                                                 alarm.Province,
                                                 alarm.AlarmStatus,
                                                 alarm.SpecificProblem,
                                                 alarm.SpecificProblemID,
                                                 alarm.AddInfo,
                                                 alarm.ClearType,
                                                 alarm.ClearTime,
                                                 alarm.Id};
  // 23 values with the key and 22 without, matching the question marks in the statement.
  const size_t param_count = with_key ? kFieldCount : kFieldCount - 1;
  const std::span<const Param> values(params.data(), param_count);

  std::optional<Error> error;
  int64_t rows = 0;
  int64_t new_id = 0;
  // The new key arrives in one of two ways: as a row of the RETURNING clause, read like a select,
  // or in the result of a plain execute.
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
        // The key is the first cell of the first row. Further rows are merely counted, and reading
        // goes on to the end so that a late error from the server is still seen.
        if (++rows == 1 && !returned->Row().empty()) {
          const Cell& cell = returned->Row().front();
          // A NULL key leaves new_id at 0, which below means that no key was reported.
          if (std::holds_alternative<Null>(cell)) continue;
          Result<int64_t> id = ToInteger(cell);
          if (!id) {
            error = Error("reading the returned key: " + id.error().text());
            break;
          }
          new_id = *id;
        }
      }
      // The row set is closed before the transaction ends, and a closing error counts only when
      // nothing failed earlier.
      if (Result<void> closed = returned->Close(); !closed && !error) error = closed.error();
    }
  } else {
    Result<ExecResult> executed = tx->Execute(sql, values, preparation);
    if (!executed) {
      error = executed.error();
    } else {
      rows = executed->rows_affected;
      // Without an inserted row, the reported id does not belong to this record.
      if (rows > 0) new_id = executed->last_insert_id;
    }
  }
  // A key that the caller set is kept, whatever the server reports.
  if (!error && new_id > 0 && alarm.Id == 0) alarm.Id = new_id;

  // An error so far leads to a rollback, whose own failure is appended so that the first cause
  // stays in front. Otherwise the commit decides, and its failure becomes the result of the
  // insert.
  if (error) {
    if (Result<void> undone = tx->Rollback(); !undone) error->Append(undone.error());
  } else if (Result<void> done = tx->Commit(); !done) {
    error = done.error();
  }
  // Traced after the transaction has ended, so that a failed commit or rollback appears with the
  // statement.
  Tracer().TraceStatement(
      begin, [&] { return Traced(sql, params, param_count, rows); }, error ? &*error : nullptr,
      site);
  // Moved out only now, as the tracer was given a pointer to this error.
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace client_robot::db
