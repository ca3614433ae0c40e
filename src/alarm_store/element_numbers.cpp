/*
 * Reads three aggregates over one element's sequence numbers above a bound, in a single statement.
 * Numbers 5, 5 and 7 above the bound 4 give 3 rows, 2 distinct and a highest of 7; a row count
 * above the distinct count means a number is stored more than once.
 */
#include "alarm_store/element_numbers.h"

#include <array>
#include <variant>

namespace client_robot::alarm_store {
namespace {

// A whole number as the server sends an aggregate; none for NULL.
mysql::Result<std::optional<int64_t>> AggregateNumber(const mysql::Cell& cell) {
  // NULL is a valid answer, kept apart from failure: the result succeeds and holds an empty
  // optional.
  if (std::holds_alternative<mysql::Null>(cell)) return std::nullopt;
  if (const std::optional<int64_t> value = mysql::WholeNumber(cell)) return value;
  return std::unexpected(mysql::Error("element numbers: not a whole number"));
}

}  // namespace

const std::string& ElementNumbersSql() {
  static const std::string sql =
      "SELECT COUNT(*), COUNT(DISTINCT alarm_seq), MAX(alarm_seq) FROM `alarm` "
      "WHERE ne_type = ? and ne_id = ? and alarm_seq > ?";
  return sql;
}

mysql::Result<ElementNumbers> ReadElementNumbers(mysql::Database& db, ElementFilter element,
                                                 int64_t above) {
  const std::array<mysql::Param, 3> params = {element.ne_type, element.ne_id, above};
  auto rows = db.Query(ElementNumbersSql(), params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto next = rows->Next();
  if (!next) return std::unexpected(std::move(next.error()));
  // An aggregate without GROUP BY returns one row even when nothing matches, so a missing row is
  // an error rather than a count of zero.
  if (!*next || rows->Row().size() != 3) {
    return std::unexpected(mysql::Error("element numbers: no row"));
  }
  ElementNumbers numbers;
  const auto row = rows->Row();
  auto count = AggregateNumber(row[0]);
  auto distinct = AggregateNumber(row[1]);
  auto highest = AggregateNumber(row[2]);
  if (!count) return std::unexpected(std::move(count.error()));
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  if (!highest) return std::unexpected(std::move(highest.error()));
  numbers.rows = count->value_or(0);
  numbers.distinct = distinct->value_or(0);
  // MAX over no rows is NULL, so `highest` stays empty while both counts are 0.
  numbers.highest = *highest;
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  return numbers;
}

}  // namespace client_robot::alarm_store
