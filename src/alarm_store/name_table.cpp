/*
 * Lets one SQL statement take many texts through a single `?`. The Json functions write a slice of
 * a vector as the parameter's text, and the Sql functions give the table expression that reads it
 * back. NamePairsJson belongs with NamePairsTableSql and TextsJson with OneColumnTableSql, because
 * the paths in the SQL must fit the array's nesting.
 */
#include "alarm_store/name_table.h"

#include <fmt/format.h>

namespace client_robot::alarm_store {
namespace {

// `text` as a JSON string: quotes, backslashes and control characters escaped; other
// bytes as they are (UTF-8, as the connection's character set takes them).
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // UTF-8 bytes from 0x80 up are negative where char is signed; without the unsigned cast below
    // they would pass for control characters.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string NamePairsJson(const std::vector<ElementFilter>& elements, size_t first, size_t end) {
  std::string json = "[";
  for (size_t e = first; e < end; ++e) {
    // Compared with `first`, not 0, so a slice 2 to 4 does not open with a comma.
    if (e != first) json += ',';
    json += '[';
    AppendJsonString(json, elements[e].ne_type);
    json += ',';
    AppendJsonString(json, elements[e].ne_id);
    json += ']';
  }
  json += ']';
  return json;
}

std::string TextsJson(const std::vector<std::string>& values, size_t first, size_t end) {
  std::string json = "[";
  for (size_t e = first; e < end; ++e) {
    if (e != first) json += ',';
    AppendJsonString(json, values[e]);
  }
  json += ']';
  return json;
}

std::string NamePairsTableSql(std::string_view alias) {
  // Row n of this table is elements[first + n - 1].
  return fmt::format(
      "JSON_TABLE(?, '$[*]' COLUMNS (n FOR ORDINALITY, t VARCHAR(4096) PATH '$[0]', i "
      "VARCHAR(4096) PATH '$[1]')) AS {}",
      alias);
}

std::string OneColumnTableSql(std::string_view alias) {
  return fmt::format(
      "JSON_TABLE(?, '$[*]' COLUMNS (n FOR ORDINALITY, v VARCHAR(4096) PATH '$')) AS {}", alias);
}

}  // namespace client_robot::alarm_store
