#pragma once
// The statements read and written on table `alarm`, and how they appear in the
// statement trace.

#include <cstdint>
#include <span>
#include <string>

#include "mysql/sql_trace.h"
#include "mysql/value.h"

namespace client_robot::alarm_store {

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

// The trace entry of `sql` run with `params`, which read or wrote `rows` rows.
mysql::TracedStatement Traced(const std::string& sql, std::span<const mysql::Param> params,
                              int64_t rows);

}  // namespace client_robot::alarm_store
