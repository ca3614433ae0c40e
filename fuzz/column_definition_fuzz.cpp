// A column definition of a result set or a prepared statement.

#include <cstddef>
#include <cstdint>

#include "alarm_store/column_naming.h"
#include "fuzz_support.h"
#include "mysql/protocol/reply.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The definition is read into storage that held a previous column, as the row set
  // reuses its columns.
  mysql::ColumnDef column{.name = "previous_column_name", .type = mysql::kTypeLong};
  if (!mysql::ParseColumnDefinition(fuzz::Bytes(data, size), column)) return 0;
  fuzz::Touch(column.name);
  fuzz::Touch(alarm_store::ColumnName(column.name));
  return 0;
}
