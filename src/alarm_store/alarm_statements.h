#pragma once
// The statements read and written on table `alarm`, and how they appear in the
// statement trace.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "alarm_store/record_mapping.h"
#include "alarm_store/template_limit.h"
#include "model/alarm.h"
#include "mysql/sql_trace.h"
#include "mysql/value.h"

namespace client_robot::alarm_store {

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
// The fields whose columns InsertSql names, in its order: every field but the key, in the
// field table's order, then the key when `with_key`.
std::span<const AlarmField* const> InsertFields(bool with_key);

// The values an insert of `alarm` binds, in the order of InsertFields: NULL for a field
// the record holds as NULL; texts are views into `alarm`, which must outlive them.
struct InsertValues {
  std::array<mysql::Param, kAlarmFieldCount> params;
  size_t count = 0;

  std::span<const mysql::Param> Span() const { return {params.data(), count}; }
};
InsertValues BindInsertValues(const Alarm& alarm, bool with_key);

// The trace entry of `sql` run with `params`, which read or wrote `rows` rows.
mysql::TracedStatement Traced(const std::string& sql, std::span<const mysql::Param> params,
                              int64_t rows);

}  // namespace client_robot::alarm_store
