/*
 * Holds the one table that ties each record field to its column and its member pointer, and uses
 * it to fill records from result rows. MatchColumns resolves the columns of a row set to table
 * entries once; ReadRow then walks a row beside those matches and calls Store, which picks the
 * conversion from the member's type. The table is static, so pointers and spans into it stay valid
 * between calls and can be compared by address.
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

// The name is kept as a view, so it has to be a literal or other text that lives as long as the
// table.
AlarmField Field(std::string_view name, AlarmField::Member member) {
  return AlarmField{name, ColumnName(name), member};
}

const std::array<AlarmField, kAlarmFieldCount>& FieldTable() {
  // The order here is also the column order of the insert. The array takes its size from
  // kAlarmFieldCount: an entry too many does not compile, but one too few does and leaves an empty
  // entry at the end, so the two change together.
  static const std::array<AlarmField, kAlarmFieldCount> fields = {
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

// Expects a cell that is not NULL: std::get at the end would throw for one. ReadRow skips NULL
// cells before it calls Store.
Result<std::string> ToText(const Cell& cell) {
  if (const auto* text = std::get_if<std::string_view>(&cell)) return std::string(*text);
  if (const auto* value = std::get_if<int64_t>(&cell)) return std::to_string(*value);
  return mysql::DateTimeToRfc3339(std::get<DateTime>(cell));
}

// Only a date-time cell is accepted; text is not parsed, even if it reads as a date. As in ToText,
// NULL must be ruled out beforehand.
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
  return std::visit(
      [&](auto member) -> Result<void> {
        using Value = std::remove_reference_t<decltype(alarm.*member)>;
        // Converted into a local first, so a failed conversion leaves the record's field as it
        // was.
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

}  // namespace

std::span<const AlarmField> AlarmFields() { return FieldTable(); }

const AlarmField& AlarmKeyField() {
  static const AlarmField& key = []() -> const AlarmField& {
    for (const AlarmField& field : FieldTable()) {
      // "Id" becomes "id" through ColumnName, so the search depends on that naming rule as well as
      // on the table. It runs once, as the static reference keeps its result.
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

// All column names are tried before any field name, so a field name match cannot take a column
// that belongs to another field. Case counts: "id" and "Id" both match the key, "ID" matches
// nothing. Two columns may lead to the same field; ReadRow then keeps the later value that is not
// NULL.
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
  for (size_t i = 0; i < matches.size() && i < row.size(); ++i) {
    // Columns without a field are passed over, so the table may have more columns than the record.
    // A skipped NULL keeps what the field already holds, which is why the record has to come in
    // fresh.
    if (matches[i] == nullptr || std::holds_alternative<Null>(row[i])) continue;
    // Stops at the first value that fails, with the earlier fields already stored; the record is
    // then only partly filled, and ReadAlarms drops it.
    if (auto stored = Store(*matches[i], row[i], alarm); !stored) {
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
    // std::from_chars takes a minus sign but no plus, so the plus is removed first: "+42" gives
    // 42.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, value);
    // Empty text, a lone "+", trailing characters as in "12a" and values beyond 64 bits all end
    // here, with the original text in the message.
    if (digits.empty() || ec != std::errc() || stop != end) {
      return std::unexpected(
          Error(fmt::format("converting text \"{}\" to a 64-bit integer: invalid syntax", *text)));
    }
    return value;
  }
  return std::unexpected(Error("converting a date-time to a 64-bit integer is not supported"));
}

}  // namespace client_robot::alarm_store
