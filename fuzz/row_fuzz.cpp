// Text and binary result rows. The input starts with the column count and, for each
// column, its type and flags; the rest is the row payload, decoded both ways.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mysql/protocol/reply.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] % 24;
  size_t pos = 1;
  if (size < pos + 2 * count) return 0;
  std::vector<mysql::ColumnDef> columns(count);
  for (auto& column : columns) {
    column.type = data[pos];
    column.flags = (data[pos + 1] & 1) ? mysql::kUnsignedFlag : 0;
    column.name = "c";
    pos += 2;
  }
  const auto payload = fuzz::Bytes(data + pos, size - pos);

  // Start from cells of a previous row, as a row set does.
  std::vector<mysql::Cell> cells(3, mysql::Cell{std::string_view("stale")});
  std::string scratch = "previous scratch text";
  if (mysql::DecodeTextRow(payload, columns, cells, scratch)) {
    for (const auto& cell : cells) fuzz::TouchCell(cell);
  }
  if (mysql::DecodeBinaryRow(payload, columns, cells, scratch)) {
    for (const auto& cell : cells) fuzz::TouchCell(cell);
  }
  return 0;
}
