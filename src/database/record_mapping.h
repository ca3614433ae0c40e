#pragma once
// Maps the `Alarm` record onto table `alarm`: the field table, the statements read
// and written on the table, reading result rows into records, and the traced
// operations that run those statements.

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/database.h"
#include "database/error.h"
#include "database/value.h"
#include "model/alarm.h"

namespace client_robot::db {

// The table of the `Alarm` record; fixed by the record, not derived from its name.
inline constexpr std::string_view kAlarmTable = "alarm";

// One field of `Alarm`: its name, its column (derived by ColumnName) and where the
// value lives in the record.
struct AlarmField {
  using Member = std::variant<int64_t Alarm::*, std::string Alarm::*, DateTime Alarm::*>;

  std::string_view field_name;
  std::string column_name;
  Member member;
};

// The 23 fields in declaration order.
std::span<const AlarmField> AlarmFields();
// The primary key: the field whose column is `id`.
const AlarmField& AlarmKeyField();

// Sets every field of `alarm` to its zero value; texts keep their storage, so a
// record reused this way does not allocate again for texts that fit.
void ZeroFields(Alarm& alarm);

// The template limit of the replay unless told otherwise.
inline constexpr int kDefaultTemplateLimit = 5;

// The template query: all columns of rows of one element with a sequence number of at
// least a lower bound, lowest first, at most `limit` (1 to 1000).
const std::string& TemplateQuerySql();
std::string TemplateQuerySql(int limit);
// The latest query: the row of one element with the highest sequence number.
const std::string& LatestQuerySql();
// The insert of one record, the key left to the server. `returning` appends
// RETURNING of the key; `with_key` names the key as the last column (a record whose
// `Id` is already set).
const std::string& InsertSql(bool returning, bool with_key = false);

// For each result column, the field it is read into, or null when it matches none:
// first by column name, then by field name, both exact.
std::vector<const AlarmField*> MatchColumns(std::span<const std::string> columns);

// Reads one result row into `alarm`, which the caller has made fresh. NULL leaves a
// field at its zero value. Fails when a value cannot be converted to its field's kind.
Result<void> ReadRow(std::span<const AlarmField* const> matches, std::span<const Cell> row,
                     std::span<const std::string> columns, Alarm& alarm);

// The element filters of the template and latest queries.
struct ElementFilter {
  std::string_view ne_type;
  std::string_view ne_id;
};

// Runs the template query (at most `limit` rows). No row is not an error.
Result<std::vector<Alarm>> FindAlarms(Database& db, ElementFilter element, int64_t lowest_seq,
                                      std::source_location site = std::source_location::current());
Result<std::vector<Alarm>> FindAlarms(Database& db, ElementFilter element, int64_t lowest_seq,
                                      int limit,
                                      std::source_location site = std::source_location::current());

// Runs the latest query and reads its first row; RecordNotFound when there is none.
Result<Alarm> FindLatestAlarm(Database& db, ElementFilter element,
                              std::source_location site = std::source_location::current());

// Inserts `alarm` in a transaction of its own and stores the key the server assigned
// into `alarm.Id` when that is still 0. Errors of the commit or rollback are added to
// the outcome. `preparation` says whether the insert stays prepared on its connection.
Result<void> InsertAlarm(Database& db, Alarm& alarm,
                         std::source_location site = std::source_location::current());
Result<void> InsertAlarm(Database& db, Alarm& alarm, Preparation preparation,
                         std::source_location site = std::source_location::current());

}  // namespace client_robot::db
