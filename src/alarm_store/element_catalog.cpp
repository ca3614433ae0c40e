/*
 * Turns a `*` pattern into a LIKE pattern and lists the elements whose type and id both match. The
 * patterns travel as bound parameters, while the comparison's form expression is written into the
 * statement text, so each row brings its comparison form along with its names.
 */
#include "alarm_store/element_catalog.h"

#include <fmt/format.h>

#include <array>
#include <variant>

namespace client_robot::alarm_store {

std::string LikePattern(std::string_view text) {
  std::string like;
  like.reserve(text.size());
  for (const char c : text) {
    if (c == '*') {
      like += '%';
      continue;
    }
    // The escape sign itself needs escaping too, or it would swallow the character after it. For
    // example `a_1*` becomes `a!_1%`.
    if (c == '%' || c == '_' || c == '!') like += '!';
    like += c;
  }
  return like;
}

mysql::Result<std::vector<CatalogElement>> FindElementsMatching(mysql::Database& db,
                                                                const ElementComparison& comparison,
                                                                ElementFilter pattern) {
  const std::string sql = fmt::format(
      "SELECT ne_type, ne_id, {} FROM `alarm` WHERE ne_type LIKE ? ESCAPE '!' AND ne_id LIKE ? "
      "ESCAPE '!' AND alarm_seq >= 0 GROUP BY ne_type, ne_id ORDER BY ne_type, ne_id",
      comparison.FormSql("ne_type", "ne_id"));
  // The parameters are views, so both patterns are kept in named strings that live until the rows
  // have been read.
  const std::string type = LikePattern(pattern.ne_type);
  const std::string id = LikePattern(pattern.ne_id);
  const std::array<mysql::Param, 2> params = {std::string_view(type), std::string_view(id)};
  auto rows = db.Query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<CatalogElement> found;
  while (true) {
    auto next = rows->Next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const auto row = rows->Row();
    // The size is tested before a cell is touched; a row of another shape, or a cell that is not
    // text, leaves a null pointer and the row is skipped below.
    const auto* t = row.size() == 3 ? std::get_if<std::string_view>(&row[0]) : nullptr;
    const auto* i = row.size() == 3 ? std::get_if<std::string_view>(&row[1]) : nullptr;
    const auto* f = row.size() == 3 ? std::get_if<std::string_view>(&row[2]) : nullptr;
    if (t == nullptr || i == nullptr || f == nullptr) continue;  // a NULL name is no element
    found.push_back(CatalogElement{std::string(*t), std::string(*i), std::string(*f)});
  }
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  return found;
}

}  // namespace client_robot::alarm_store
