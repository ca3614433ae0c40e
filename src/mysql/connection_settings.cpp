#include "mysql/connection_settings.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/local_time.h"

namespace client_robot::mysql {
namespace {

// Stands for the password in messages; always the same length, whatever the password.
constexpr std::string_view kPasswordMask = "****";

// Escapes every byte but letters, digits and -._~ as %XX; a "/" too, which would
// otherwise be taken for the slash before the database name.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string Compose(const ConnectionSettings& settings, std::string_view password) {
  std::string text =
      fmt::format("{}:{}@{}({}:{})/{}?{}", settings.user, password, settings.network,
                  settings.address, settings.port, settings.database, settings.options);
  if (settings.tls_mode != TlsMode::kDisabled) {
    text += fmt::format("&ssl-mode={}", TlsModeName(settings.tls_mode));
    if (!settings.tls_ca.empty()) text += "&ssl-ca=" + PercentEncode(settings.tls_ca);
  }
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; every other character, "+" included, stands for itself.
Result<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return std::unexpected(Error(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3))));
    }
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

Result<bool> ParseBool(std::string_view value) {
  static constexpr std::array<std::string_view, 4> kOn = {"1", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 4> kOff = {"0", "false", "FALSE", "False"};
  for (std::string_view on : kOn) {
    if (value == on) return true;
  }
  for (std::string_view off : kOff) {
    if (value == off) return false;
  }
  return std::unexpected(Error(fmt::format("invalid bool value: {}", value)));
}

// True when `name` stays inside the zone database directory once appended to it.
bool IsConfinedZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // No parent steps, and nothing Windows reads as a separator or a drive.
  return name.find("..") == std::string_view::npos &&
         name.find_first_of(std::string_view("\0\\:", 3)) == std::string_view::npos;
}

// True when `path` is a regular file in the compiled zone format (it starts with "TZif").
bool IsZoneFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream file(path, std::ios::binary);
  std::array<char, 4> magic{};
  if (!file.read(magic.data(), magic.size())) return false;
  return std::string_view(magic.data(), magic.size()) == "TZif";
}

// Looks a zone up the way the "loc" option names it: "Local" is the machine's zone,
// "UTC" (or nothing) is UTC, anything else a name of the time-zone database. Gives
// the name under which the zone is known.
Result<std::string> LookUpZone(std::string_view name) {
  if (name == "Local" || name == "UTC") return std::string(name);
  if (name.empty()) return std::string("UTC");
  const std::optional<std::filesystem::path> database = platform::ZoneDatabaseDirectory();
  if (!database) {
    return std::unexpected(Error(fmt::format(
        "unknown time zone {}: this system has no time-zone database (set ZONEINFO to one)",
        name)));
  }
  if (IsConfinedZoneName(name) && IsZoneFile(*database / std::filesystem::path(name))) {
    return std::string(name);
  }
  return std::unexpected(Error(fmt::format("unknown time zone {}", name)));
}

Result<void> ApplyOption(std::string_view name, std::string_view value, ParsedDescription& parsed) {
  if (name == "parseTime") {
    Result<bool> on = ParseBool(value);
    if (!on) return std::unexpected(on.error());
    parsed.parse_time = *on;
  } else if (name == "loc") {
    Result<std::string> decoded = PercentDecode(value);
    if (!decoded) return std::unexpected(decoded.error());
    Result<std::string> zone = LookUpZone(*decoded);
    if (!zone) return std::unexpected(zone.error());
    parsed.location = std::move(*zone);
  } else if (name == "charset") {
    parsed.charset = std::string(value);
  } else if (name == "ssl-mode") {
    std::optional<TlsMode> mode = ParseTlsMode(value);
    if (!mode) return std::unexpected(Error(fmt::format("invalid ssl-mode value: {}", value)));
    parsed.tls_mode = *mode;
  } else if (name == "ssl-ca") {
    Result<std::string> decoded = PercentDecode(value);
    if (!decoded) return std::unexpected(decoded.error());
    parsed.tls_ca = std::move(*decoded);
  }
  return {};
}

Result<void> ParseOptions(std::string_view options, ParsedDescription& parsed) {
  while (true) {
    size_t end = options.find('&');
    std::string_view item = options.substr(0, end);
    size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      Result<void> applied = ApplyOption(item.substr(0, equals), item.substr(equals + 1), parsed);
      if (!applied) return applied;
    }
    if (end == std::string_view::npos) return {};
    options.remove_prefix(end + 1);
  }
}

}  // namespace

std::string ConnectionSettings::Description() const { return Compose(*this, password); }

std::string ConnectionSettings::MaskedDescription() const { return Compose(*this, kPasswordMask); }

Result<ParsedDescription> ParseDescription(std::string_view description) {
  ParsedDescription parsed;

  size_t slash = description.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(Error("invalid DSN: missing the slash separating the database name"));
  }

  // Credentials end at the last "@" before the slash, so the password may hold any
  // character; the user name ends at the first ":".
  std::string_view before_slash = description.substr(0, slash);
  size_t at = before_slash.rfind('@');
  size_t network_begin = 0;
  if (at != std::string_view::npos) {
    std::string_view credentials = before_slash.substr(0, at);
    size_t colon = credentials.find(':');
    parsed.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos)
      parsed.password = std::string(credentials.substr(colon + 1));
    network_begin = at + 1;
  }

  std::string_view endpoint = before_slash.substr(network_begin);
  size_t open = endpoint.find('(');
  if (open == std::string_view::npos) {
    parsed.network = std::string(endpoint);
  } else {
    if (!endpoint.ends_with(')')) {
      if (endpoint.find(')', open + 1) != std::string_view::npos) {
        return std::unexpected(Error("invalid DSN: did you forget to escape a param value?"));
      }
      return std::unexpected(
          Error("invalid DSN: network address not terminated (missing closing brace)"));
    }
    parsed.network = std::string(endpoint.substr(0, open));
    parsed.address = std::string(endpoint.substr(open + 1, endpoint.size() - open - 2));
  }
  if (parsed.network.empty()) parsed.network = "tcp";

  std::string_view after_slash = description.substr(slash + 1);
  size_t question = after_slash.find('?');
  parsed.database = std::string(after_slash.substr(0, question));
  if (question != std::string_view::npos) {
    Result<void> options = ParseOptions(after_slash.substr(question + 1), parsed);
    if (!options) return std::unexpected(options.error());
  }
  return parsed;
}

}  // namespace client_robot::mysql
