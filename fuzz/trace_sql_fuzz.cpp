// The trace's rendering of a statement with its values. The input starts with the
// values, each a kind byte and its content; the rest is the statement.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "mysql/sql_trace.h"

using namespace client_robot;

namespace {

// Reads `n` bytes at `pos` into an integer, or fails when the input is too short.
template <class T>
bool Take(std::string_view input, size_t& pos, T& out) {
  if (input.size() - pos < sizeof(T)) return false;
  std::memcpy(&out, input.data() + pos, sizeof(T));
  pos += sizeof(T);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  size_t pos = 0;
  uint8_t count = 0;
  if (!Take(input, pos, count)) return 0;
  std::vector<mysql::Param> params;
  for (uint8_t i = 0; i < count % 16; ++i) {
    uint8_t kind = 0;
    if (!Take(input, pos, kind)) return 0;
    switch (kind % 4) {
      case 0: params.emplace_back(mysql::Null{}); break;
      case 1: {
        int64_t v = 0;
        if (!Take(input, pos, v)) return 0;
        params.emplace_back(v);
        break;
      }
      case 2: {
        uint8_t length = 0;
        if (!Take(input, pos, length) || input.size() - pos < length) return 0;
        params.emplace_back(input.substr(pos, length));
        pos += length;
        break;
      }
      default: {
        mysql::DateTime t;
        int16_t year = 0;
        if (!Take(input, pos, year) || !Take(input, pos, t.month) || !Take(input, pos, t.day) ||
            !Take(input, pos, t.hour) || !Take(input, pos, t.minute) ||
            !Take(input, pos, t.second) || !Take(input, pos, t.nanosecond)) {
          return 0;
        }
        t.year = year;
        params.emplace_back(t);
        break;
      }
    }
  }
  fuzz::Touch(mysql::RenderTraceSql(input.substr(pos), params));
  return 0;
}
