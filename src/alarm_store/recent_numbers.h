#pragma once
// What the rows added to the table lately hold, element by element: for the rows whose id
// is above a bound, grouped by element (as the columns' collation groups names), each
// group's comparison form, its rows, distinct alarm_seq numbers and highest number, and
// the highest id read. One statement however many elements the table holds, read along
// the primary key: the watch of many elements asks it once a check. Not traced.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "alarm_store/element_comparison.h"
#include "alarm_store/element_numbers.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

// Each group of the rows whose id is above `above_id`: its comparison form and numbers,
// given to `each` as the rows come (nothing is kept of them here, so that a check of
// thousands of elements holds no list of them). The highest id read, none when no row is
// above the bound.
using EachRecentElement = std::function<void(std::string_view form, const ElementNumbers&)>;
mysql::Result<std::optional<int64_t>> ReadNumbersSince(mysql::Database& db,
                                                       const ElementComparison& comparison,
                                                       int64_t above_id,
                                                       const EachRecentElement& each);

// The table's highest id, 0 when it is empty.
mysql::Result<int64_t> ReadHighestId(mysql::Database& db);

}  // namespace client_robot::alarm_store
