#pragma once
// Maps the `Alarm` record onto table `alarm`: the field table and reading result rows
// into records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/alarm.h"
#include "mysql/error.h"
#include "mysql/value.h"

namespace client_robot::alarm_store {

// The table of the `Alarm` record; fixed by the record, not derived from its name.
inline constexpr std::string_view kAlarmTable = "alarm";

// One field of `Alarm`: its name, its column (derived by ColumnName), where the value
// lives in the record and its place there (which also names its bit in `Alarm::Nulls`).
struct AlarmField {
  using Member = std::variant<int64_t Alarm::*, std::string Alarm::*, DateTime Alarm::*>;

  std::string_view field_name;
  std::string column_name;
  Member member;
  AlarmPlace place;
};

// The number of fields of `Alarm`.
inline constexpr size_t kAlarmFieldCount = 23;

// The 23 fields in declaration order.
std::span<const AlarmField> AlarmFields();
// The primary key: the field whose column is `id`.
const AlarmField& AlarmKeyField();

// Sets every field of `alarm` to its zero value, none NULL; texts keep their storage, so
// a record reused this way does not allocate again for texts that fit.
void ZeroFields(Alarm& alarm);

// For each result column, the field it is read into, or null when it matches none:
// first by column name, then by field name, both exact.
std::vector<const AlarmField*> MatchColumns(std::span<const std::string> columns);

// Reads one result row into `alarm`, which the caller has made fresh. A NULL marks its
// field NULL in `alarm.Nulls` and leaves it at its zero value; a field that no column
// matches keeps its zero value and is not NULL. Fails when a value cannot be converted
// to its field's kind.
mysql::Result<void> ReadRow(std::span<const AlarmField* const> matches,
                            std::span<const mysql::Cell> row, std::span<const std::string> columns,
                            Alarm& alarm);

// The value of an integer field (and of the key an insert returns): an integer, or
// text that is a decimal integer.
mysql::Result<int64_t> ToInteger(const mysql::Cell& cell);

}  // namespace client_robot::alarm_store
