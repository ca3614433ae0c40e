/*
 * Turns result rows into Alarm records by way of one static table that ties each field's name,
 * column, member pointer and NULL bit together. MatchColumns resolves a result's columns against
 * that table once, and ReadRow then applies the matches to each row without comparing names again.
 * The kind of the record's member, not of the cell, decides which conversion a value goes through.
 * ZeroFields prepares a record for reuse between rows.
 */
#include "alarm_store/record_mapping.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <type_traits>

#include "alarm_store/column_naming.h"
#include "mysql/protocol/datetime_codec.h"

namespace client_robot::alarm_store {

using mysql::Cell;
using mysql::Error;
using mysql::Null;
using mysql::Result;

namespace {

AlarmField Field(std::string_view name, AlarmField::Member member, AlarmPlace place) {
  return AlarmField{name, ColumnName(name), member, place};
}

const std::array<AlarmField, kAlarmFieldCount>& FieldTable() {
  // Built on first use and never changed, so pointers and references to its entries stay valid for
  // the rest of the program. An initialiser shorter than kAlarmFieldCount still compiles: it
  // leaves entries with empty names and a null member pointer, which ZeroFields would then write
  // through. A new field therefore needs its line here and the count raised together.
  static const std::array<AlarmField, kAlarmFieldCount> fields = {
      Field("Id", &Alarm::Id, AlarmPlace::kId),
      Field("AlarmSeq", &Alarm::AlarmSeq, AlarmPlace::kAlarmSeq),
      Field("AlarmId", &Alarm::AlarmId, AlarmPlace::kAlarmId),
      Field("NeId", &Alarm::NeId, AlarmPlace::kNeId),
      Field("AlarmCode", &Alarm::AlarmCode, AlarmPlace::kAlarmCode),
      Field("AlarmTitle", &Alarm::AlarmTitle, AlarmPlace::kAlarmTitle),
      Field("EventTime", &Alarm::EventTime, AlarmPlace::kEventTime),
      Field("AlarmType", &Alarm::AlarmType, AlarmPlace::kAlarmType),
      Field("OrigSeverity", &Alarm::OrigSeverity, AlarmPlace::kOrigSeverity),
      Field("PVFlag", &Alarm::PVFlag, AlarmPlace::kPVFlag),
      Field("NeName", &Alarm::NeName, AlarmPlace::kNeName),
      Field("NeType", &Alarm::NeType, AlarmPlace::kNeType),
      Field("ObjectName", &Alarm::ObjectName, AlarmPlace::kObjectName),
      Field("ObjectUID", &Alarm::ObjectUID, AlarmPlace::kObjectUID),
      Field("ObjectType", &Alarm::ObjectType, AlarmPlace::kObjectType),
      Field("LocationInfo", &Alarm::LocationInfo, AlarmPlace::kLocationInfo),
      Field("Province", &Alarm::Province, AlarmPlace::kProvince),
      Field("AlarmStatus", &Alarm::AlarmStatus, AlarmPlace::kAlarmStatus),
      Field("SpecificProblem", &Alarm::SpecificProblem, AlarmPlace::kSpecificProblem),
      Field("SpecificProblemID", &Alarm::SpecificProblemID, AlarmPlace::kSpecificProblemID),
      Field("AddInfo", &Alarm::AddInfo, AlarmPlace::kAddInfo),
      Field("ClearType", &Alarm::ClearType, AlarmPlace::kClearType),
      Field("ClearTime", &Alarm::ClearTime, AlarmPlace::kClearTime),
  };
  return fields;
}

// The cell must not be Null: the last line's std::get throws for anything but a DateTime. ReadRow
// handles Null before it gets here. An integer cell 42 becomes the text "42".
Result<std::string> ToText(const Cell& cell) {
  if (const auto* text = std::get_if<std::string_view>(&cell)) return std::string(*text);
  if (const auto* value = std::get_if<int64_t>(&cell)) return std::to_string(*value);
  return mysql::DateTimeToRfc3339(std::get<DateTime>(cell));
}

// Only a cell that already holds a DateTime is accepted; text is not parsed. As in ToText, a Null
// cell would make the final std::get throw.
Result<DateTime> ToDateTime(const Cell& cell) {
  if (const auto* value = std::get_if<DateTime>(&cell)) return *value;
  if (const auto* text = std::get_if<std::string_view>(&cell)) {
    return std::unexpected(
        Error(fmt::format("converting text \"{}\" to a date-time is not supported", *text)));
  }
  return std::unexpected(Error(fmt::format(
      "converting the integer {} to a date-time is not supported", std::get<int64_t>(cell))));
}

Result<void> Store(const AlarmField& field, const Cell& cell, Alarm& alarm) {
  // The lambda is compiled once for each kind of member pointer, and `if constexpr` keeps just the
  // conversion whose result fits that member. A new kind in AlarmField::Member would fall into the
  // date-time branch.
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
        // On failure the member keeps the value it had.
        if (!value) return std::unexpected(value.error());
        alarm.*member = std::move(*value);
        return {};
      },
      field.member);
}

// Texts keep their storage.
void ZeroField(const AlarmField& field, Alarm& alarm) {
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

}  // namespace

std::span<const AlarmField> AlarmFields() { return FieldTable(); }

const AlarmField& AlarmKeyField() {
  // The search runs once, at the first call; later calls return the same entry.
  static const AlarmField& key = []() -> const AlarmField& {
    for (const AlarmField& field : FieldTable()) {
      if (field.column_name == "id") return field;
    }
    std::abort();  // the record always has its key
  }();
  return key;
}

void ZeroFields(Alarm& alarm) {
  for (const AlarmField& field : AlarmFields()) ZeroField(field, alarm);
  // Zeroing the members does not touch the NULL bits, so those of the previous row are dropped
  // here.
  alarm.Nulls = {};
}

// The result runs parallel to `columns`, one entry for each. Two columns can match the same field,
// for example "id" by column name and "Id" by field name; ReadRow then lets the later one win.
std::vector<const AlarmField*> MatchColumns(std::span<const std::string> columns) {
  std::vector<const AlarmField*> matches(columns.size(), nullptr);
  for (size_t i = 0; i < columns.size(); ++i) {
    for (const AlarmField& field : AlarmFields()) {
      if (field.column_name == columns[i]) {
        matches[i] = &field;
        break;
      }
    }
    // Field names are tried only after all column names have failed, so a column name wins even
    // over a field name that stands earlier in the table.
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

// `matches` must come from MatchColumns on this result's columns, since cell i goes to matches[i].
// If the two lengths differ, the surplus is ignored. A failed conversion ends the row at once, and
// the fields of earlier columns stay filled, so the record is then only partly read.
Result<void> ReadRow(std::span<const AlarmField* const> matches, std::span<const Cell> row,
                     std::span<const std::string> columns, Alarm& alarm) {
  for (size_t i = 0; i < matches.size() && i < row.size(); ++i) {
    if (matches[i] == nullptr) continue;
    if (std::holds_alternative<Null>(row[i])) {
      // Zeroed as well: a second column of the same field may have filled it already.
      ZeroField(*matches[i], alarm);
      alarm.Nulls.Set(matches[i]->place);
      continue;
    }
    // An earlier column of the same field may have set the bit; without this the field would hold
    // a value and still be marked NULL.
    alarm.Nulls.Clear(matches[i]->place);
    if (auto stored = Store(*matches[i], row[i], alarm); !stored) {
      // The position counts from 0. `columns` serves this message alone, so a list that is too
      // short costs just the name.
      return std::unexpected(Error(fmt::format("reading column {} (\"{}\") into field {}: {}", i,
                                               i < columns.size() ? columns[i] : std::string(),
                                               matches[i]->field_name, stored.error().text())));
    }
  }
  return {};
}

// Integer fields take integers and text that is a decimal integer.
Result<int64_t> ToInteger(const Cell& cell) {
  if (const auto* value = std::get_if<int64_t>(&cell)) return *value;
  if (const auto* text = std::get_if<std::string_view>(&cell)) {
    std::string_view digits = *text;
    // std::from_chars takes a leading minus but no plus, so "+7" has to lose its sign first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, value);
    // The whole text must be used up: "12a" stops at the "a" and fails, as does " 5" with its
    // leading space. A number beyond 64 bits, such as 9223372036854775808, fails through `ec`.
    if (digits.empty() || ec != std::errc() || stop != end) {
      return std::unexpected(
          Error(fmt::format("converting text \"{}\" to a 64-bit integer: invalid syntax", *text)));
    }
    return value;
  }
  return std::unexpected(Error("converting a date-time to a 64-bit integer is not supported"));
}

}  // namespace client_robot::alarm_store
