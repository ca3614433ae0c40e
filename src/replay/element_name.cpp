#include "replay/element_name.h"

#include <fmt/format.h>

#include <iterator>

namespace client_robot::replay {

std::string ShownName(const Element& element) {
  std::string shown;
  for (const char c : element.type + "/" + element.id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      fmt::format_to(std::back_inserter(shown), "\\x{:02x}", byte);
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace client_robot::replay
