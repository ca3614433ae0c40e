#pragma once
// What the table holds of one element's sequence numbers above a bound: how many rows,
// how many distinct numbers and the highest. The read that lets a run see another
// process using the numbers it hands out; it is not traced, as it copies nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "alarm_store/alarm_reads.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

struct ElementNumbers {
  int64_t rows = 0;
  int64_t distinct = 0;
  std::optional<int64_t> highest;  // none when no row is above the bound
};

// The statement: served by the element's index on (ne_type, ne_id, alarm_seq), a range
// of the numbers above the bound.
const std::string& ElementNumbersSql();

// Reads the rows of `element` whose alarm_seq is above `above`.
mysql::Result<ElementNumbers> ReadElementNumbers(mysql::Database& db, ElementFilter element,
                                                 int64_t above);

}  // namespace client_robot::alarm_store
