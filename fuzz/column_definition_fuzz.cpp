// A column definition of a result set or a prepared statement.

#include <cstddef>
#include <cstdint>

#include "database/column_naming.h"
#include "database/protocol/reply.h"
#include "fuzz_support.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The definition is read into storage that held a previous column, as the row set
  // reuses its columns.
  db::ColumnDef column{.name = "previous_column_name", .type = db::kTypeLong};
  if (!db::ParseColumnDefinition(fuzz::Bytes(data, size), column)) return 0;
  fuzz::Touch(column.name);
  fuzz::Touch(db::ColumnName(column.name));
  return 0;
}
