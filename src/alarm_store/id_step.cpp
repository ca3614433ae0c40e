/*
 * Reads the session's auto-increment step with one query and returns it as a number that is at
 * least 1, so callers can use it as a divisor or stride.
 */
#include "alarm_store/id_step.h"

#include <algorithm>

#include "alarm_store/record_mapping.h"

namespace client_robot::alarm_store {

const std::string& IdStepSql() {
  static const std::string sql = "SELECT @@auto_increment_increment";
  return sql;
}

mysql::Result<int64_t> ReadIdStep(mysql::Database& db) {
  auto rows = db.Query(IdStepSql());
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto next = rows->Next();
  if (!next) return std::unexpected(std::move(next.error()));
  // Stays 1, meaning consecutive keys, when no single-cell row comes back.
  int64_t step = 1;
  if (*next && rows->Row().size() == 1) {
    auto value = ToInteger(rows->Row()[0]);
    if (!value) return std::unexpected(std::move(value.error()));
    step = std::max<int64_t>(*value, 1);
  }
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  return step;
}

}  // namespace client_robot::alarm_store
