#pragma once
// How much a text column of table `alarm` holds, as the server describes it: read once at
// start by the options that lengthen a copy's text, so that they can keep within it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

struct ColumnWidth {
  int64_t limit = 0;
  bool in_bytes = false;  // a binary column counts bytes; the others count characters
};

// The statement: the column's maximum length in the current database's `alarm` table.
const std::string& ColumnWidthSql();

// The width of `column`; none when the table has no such column or it has no maximum
// length (not a text column).
mysql::Result<std::optional<ColumnWidth>> ReadColumnWidth(mysql::Database& db,
                                                          std::string_view column);

}  // namespace client_robot::alarm_store
