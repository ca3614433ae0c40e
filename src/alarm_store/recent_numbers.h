#pragma once
// What the rows added to the table lately hold, element by element: for the rows whose id
// is above a bound, grouped by element (as the columns' collation groups names), each
// group's comparison form, its rows, distinct alarm_seq numbers and highest number, and
// the highest id read. One statement however many elements the table holds, read along
// the primary key: the watch of many elements asks it once a check. Not traced.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarm_store/element_comparison.h"
#include "alarm_store/element_numbers.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

struct RecentElementNumbers {
  std::string form;
  ElementNumbers numbers;
};

struct RecentNumbers {
  std::vector<RecentElementNumbers> elements;
  std::optional<int64_t> highest_id;  // none when no row is above the bound
};

mysql::Result<RecentNumbers> ReadNumbersSince(mysql::Database& db,
                                              const ElementComparison& comparison,
                                              int64_t above_id);

// The table's highest id, 0 when it is empty.
mysql::Result<int64_t> ReadHighestId(mysql::Database& db);

}  // namespace client_robot::alarm_store
