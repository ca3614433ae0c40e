/*
 * Rewrites text byte by byte, so that a newline becomes \x0a, while bytes from 0x80 up, such as
 * UTF-8 sequences, pass unchanged.
 */
#include "common/printable_text.h"

#include <fmt/format.h>

#include <iterator>

namespace client_robot {

std::string PrintableText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      fmt::format_to(std::back_inserter(shown), "\\x{:02x}", byte);
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace client_robot
