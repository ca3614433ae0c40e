/*
 * Summarises the alarm rows above an id with one grouped query and hands each named group to a
 * callback while the rows are still being read. ReadHighestId gives a bound to start from, and the
 * id ReadNumbersSince returns can serve as the next one. Both report failures of the query, of
 * fetching and of closing through their Result.
 */
#include "alarm_store/recent_numbers.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <variant>

namespace client_robot::alarm_store {

mysql::Result<std::optional<int64_t>> ReadNumbersSince(mysql::Database& db,
                                                       const ElementComparison& comparison,
                                                       int64_t above_id,
                                                       const EachRecentElement& each) {
  // The loop below reads these five columns by position, so the two must change together.
  const std::string sql = fmt::format(
      "SELECT {}, COUNT(*), COUNT(DISTINCT alarm_seq), MAX(alarm_seq), MAX(`id`) FROM `alarm` "
      "WHERE `id` > ? GROUP BY ne_type, ne_id",
      comparison.FormSql("ne_type", "ne_id"));
  const std::array<mysql::Param, 1> params = {above_id};
  auto rows = db.Query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::optional<int64_t> highest_read;
  while (true) {
    auto next = rows->Next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const auto row = rows->Row();
    if (row.size() != 5) return std::unexpected(mysql::Error("recent numbers: a short row"));
    const auto highest_id = mysql::WholeNumber(row[4]);
    // Taken before the name check, so that groups without a name still count towards the highest
    // id.
    if (highest_id && (!highest_read || *highest_id > *highest_read)) highest_read = highest_id;
    const auto* form = std::get_if<std::string_view>(&row[0]);
    if (form == nullptr) continue;  // rows without a name
    // A group whose alarm_seq values are all NULL has rows above 0, distinct 0 and no highest
    // number.
    each(*form, ElementNumbers{.rows = mysql::WholeNumber(row[1]).value_or(0),
                               .distinct = mysql::WholeNumber(row[2]).value_or(0),
                               .highest = mysql::WholeNumber(row[3])});
  }
  // Groups already given to `each` count as complete only once this succeeds.
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  return highest_read;
}

mysql::Result<int64_t> ReadHighestId(mysql::Database& db) {
  // COALESCE makes an empty table answer 0, so a missing number below is an error and not
  // emptiness.
  auto rows = db.Query("SELECT COALESCE(MAX(`id`), 0) FROM `alarm`");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto next = rows->Next();
  if (!next) return std::unexpected(std::move(next.error()));
  std::optional<int64_t> highest;
  if (*next && rows->Row().size() == 1) highest = mysql::WholeNumber(rows->Row()[0]);
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  if (!highest) return std::unexpected(mysql::Error("the table's highest id: no number"));
  return *highest;
}

}  // namespace client_robot::alarm_store
