// Which servers take inserts that return their new key.

#include <cstddef>
#include <string_view>

#include "mysql/database.h"

namespace client_robot::mysql {
namespace {

// The leading decimal digits of a version part, without leading zeros ("" stands for 0).
std::string_view LeadingNumber(std::string_view part) {
  size_t digits = 0;
  while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
  part = part.substr(0, digits);
  while (!part.empty() && part.front() == '0') part.remove_prefix(1);
  return part;
}

// Compares two leading numbers of any length: negative, zero or positive.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// Takes the part up to the next "." off `rest`; false when nothing is left.
bool NextPart(std::string_view& rest, bool& exhausted, std::string_view& part) {
  if (exhausted) return false;
  size_t dot = rest.find('.');
  part = rest.substr(0, dot);
  if (dot == std::string_view::npos) {
    exhausted = true;
  } else {
    rest.remove_prefix(dot + 1);
  }
  return true;
}

// Part-wise comparison of `version` with `minimum`: true when `version` has a part
// that `minimum` lacks before any difference, or is greater at the first difference.
bool VersionAtLeastByParts(std::string_view version, std::string_view minimum) {
  bool version_done = false;
  bool minimum_done = false;
  std::string_view version_part;
  std::string_view minimum_part;
  while (NextPart(version, version_done, version_part)) {
    if (!NextPart(minimum, minimum_done, minimum_part)) return true;
    int order = CompareNumbers(LeadingNumber(version_part), LeadingNumber(minimum_part));
    if (order != 0) return order > 0;
  }
  return false;
}

}  // namespace

bool SupportsKeyReturningInserts(std::string_view server_version) {
  return server_version.find("MariaDB") != std::string_view::npos &&
         VersionAtLeastByParts(server_version, "10.5");
}

}  // namespace client_robot::mysql
