/*
 * Converts between TLS modes and their names through one table, which serves both directions.
 */
#include "mysql/tls_mode.h"

#include <array>
#include <utility>

namespace client_robot::mysql {

namespace {

constexpr std::array<std::pair<std::string_view, TlsMode>, 4> kModes = {{
    {"DISABLED", TlsMode::kDisabled},
    {"REQUIRED", TlsMode::kRequired},
    {"VERIFY_CA", TlsMode::kVerifyCa},
    {"VERIFY_IDENTITY", TlsMode::kVerifyIdentity},
}};

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    // Only `a` is raised to upper case, so `b` must already be: "verify_ca" matches VERIFY_CA, but
    // swapped arguments would not match.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<TlsMode> ParseTlsMode(std::string_view text) {
  for (const auto& [name, mode] : kModes) {
    if (EqualIgnoringAsciiCase(text, name)) return mode;
  }
  return std::nullopt;
}

std::string_view TlsModeName(TlsMode mode) {
  for (const auto& [name, m] : kModes) {
    if (m == mode) return name;
  }
  // Reached only for a value outside the table, so a new mode needs an entry there.
  return "DISABLED";
}

}  // namespace client_robot::mysql
