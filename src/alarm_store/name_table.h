#pragma once
// Many element names in one statement: a JSON array of [type, id] pairs bound as one
// parameter, read by the server as a table (JSON_TABLE: MariaDB 10.6, MySQL 8.0.4 on)
// with columns n (1 on), t and i. The statement's text stays the same however many
// names it carries, and no name is ever part of it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "alarm_store/alarm_reads.h"

namespace client_robot::alarm_store {

// The pairs of elements[first, end) as the JSON text the table reads.
std::string NamePairsJson(const std::vector<ElementFilter>& elements, size_t first, size_t end);
// The texts `values[first, end)` as a JSON array, read by OneColumnTableSql.
std::string TextsJson(const std::vector<std::string>& values, size_t first, size_t end);

// "JSON_TABLE(?, ...) AS <alias>" with columns n, t, i.
std::string NamePairsTableSql(std::string_view alias);
// "JSON_TABLE(?, ...) AS <alias>" with columns n and v.
std::string OneColumnTableSql(std::string_view alias);

}  // namespace client_robot::alarm_store
