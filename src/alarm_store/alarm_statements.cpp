/*
 * Builds the SQL text for table `alarm` and the parameters that go with an insert. The insert's
 * column list and its bound values both walk InsertFields, so the nth marker gets the nth field's
 * value as long as both sides pass the same `with_key`. The fixed texts are built once, on first
 * use, and handed out by reference.
 */
#include "alarm_store/alarm_statements.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <variant>

#include "alarm_store/record_mapping.h"

namespace client_robot::alarm_store {
namespace {

std::string Quoted(std::string_view name) { return fmt::format("`{}`", name); }

// SELECT of all columns; `last_order` completes the ordering (may be empty).
std::string SelectSql(std::string_view where, std::string_view order, std::string_view last_order,
                      int limit) {
  // `last_order` follows `order` with nothing between them, so a non-empty one has to bring its
  // own leading comma.
  return fmt::format("SELECT * FROM {} WHERE {} ORDER BY {}{} LIMIT {}", Quoted(kAlarmTable), where,
                     order, last_order, limit);
}

// Every field but the key in the table's order, then the key.
std::array<const AlarmField*, kAlarmFieldCount> BuildInsertOrder() {
  const AlarmField& key = AlarmKeyField();
  std::array<const AlarmField*, kAlarmFieldCount> order{};
  size_t next = 0;
  for (const AlarmField& field : AlarmFields()) {
    // The key is recognised by address, so AlarmKeyField() has to refer to the element of
    // AlarmFields() itself, not to a copy.
    if (&field != &key) order[next++] = &field;
  }
  order[next] = &key;
  return order;
}

std::string BuildInsertSql(bool returning, bool with_key) {
  std::string columns;
  std::string marks;
  for (const AlarmField* field : InsertFields(with_key)) {
    if (!columns.empty()) {
      columns += ',';
      marks += ',';
    }
    columns += Quoted(field->column_name);
    marks += '?';
  }
  std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", Quoted(kAlarmTable), columns, marks);
  if (returning) sql += " RETURNING " + Quoted(AlarmKeyField().column_name);
  return sql;
}

}  // namespace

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
  static const std::array<std::string, 4> statements = {
      BuildInsertSql(false, false), BuildInsertSql(true, false), BuildInsertSql(false, true),
      BuildInsertSql(true, true)};
  // `with_key` counts 2 and `returning` counts 1, matching the order of the array: with_key
  // without returning gives 2, the third text.
  return statements[(with_key ? 2 : 0) + (returning ? 1 : 0)];
}

std::span<const AlarmField* const> InsertFields(bool with_key) {
  static const std::array<const AlarmField*, kAlarmFieldCount> order = BuildInsertOrder();
  // The key sits last in the order, so leaving it out is a span shorter by one over the same
  // array.
  return {order.data(), with_key ? order.size() : order.size() - 1};
}

InsertValues BindInsertValues(const Alarm& alarm, bool with_key) {
  InsertValues values;
  for (const AlarmField* field : InsertFields(with_key)) {
    // The NULL mark decides first: a marked field binds NULL whatever its member holds.
    values.params[values.count++] =
        alarm.Nulls.Has(field->place)
            ? mysql::Param(mysql::Null{})
            : std::visit([&](auto member) { return mysql::Param(alarm.*member); }, field->member);
  }
  return values;
}

mysql::TracedStatement Traced(const std::string& sql, std::span<const mysql::Param> params,
                              int64_t rows) {
  return mysql::TracedStatement{mysql::RenderTraceSql(sql, params), rows};
}

}  // namespace client_robot::alarm_store
