/*
 * Asks information_schema for one column's maximum length and whether that length counts bytes.
 * The outcome has three forms: an error, an empty optional when there is no usable length, or a
 * filled ColumnWidth.
 */
#include "alarm_store/column_width.h"

#include <array>
#include <variant>

#include "alarm_store/record_mapping.h"

namespace client_robot::alarm_store {

const std::string& ColumnWidthSql() {
  // A column without a character set (binary, varbinary, blobs) counts bytes.
  static const std::string sql =
      "SELECT CHARACTER_MAXIMUM_LENGTH, CHARACTER_SET_NAME IS NULL FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?";
  return sql;
}

mysql::Result<std::optional<ColumnWidth>> ReadColumnWidth(mysql::Database& db,
                                                          std::string_view column) {
  const std::array<mysql::Param, 2> params = {kAlarmTable, column};
  auto rows = db.Query(ColumnWidthSql(), params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto next = rows->Next();
  if (!next) return std::unexpected(std::move(next.error()));
  std::optional<ColumnWidth> width;
  // A missing column gives no row and a column without a text length gives NULL; both leave
  // `width` empty, which is not an error. The second cell is 1 when there is no character set,
  // hence bytes.
  if (*next && rows->Row().size() == 2 && !std::holds_alternative<mysql::Null>(rows->Row()[0])) {
    auto limit = ToInteger(rows->Row()[0]);
    auto in_bytes = ToInteger(rows->Row()[1]);
    if (!limit) return std::unexpected(std::move(limit.error()));
    if (!in_bytes) return std::unexpected(std::move(in_bytes.error()));
    width = ColumnWidth{.limit = *limit, .in_bytes = *in_bytes != 0};
  }
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  return width;
}

}  // namespace client_robot::alarm_store
