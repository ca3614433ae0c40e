#include "startup/connection_environment.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace client_robot {
namespace {

// A set, non-empty variable, or nothing (the default applies).
std::optional<std::string> NonEmpty(const EnvironmentLookup& lookup, std::string_view name) {
  std::optional<std::string> value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

void DropOneLineEnd(std::string& text) {
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
}

}  // namespace

std::expected<db::ConnectionSettings, std::string> ReadConnectionEnvironment(
    const EnvironmentLookup& lookup, const FileReader& read_file) {
  db::ConnectionSettings settings;
  settings.address = NonEmpty(lookup, "ROBOT_DB_HOST").value_or("127.0.0.1");
  if (auto user = NonEmpty(lookup, "ROBOT_DB_USER")) settings.user = *user;
  if (auto name = NonEmpty(lookup, "ROBOT_DB_NAME")) settings.database = *name;
  if (auto port = NonEmpty(lookup, "ROBOT_DB_PORT")) {
    std::optional<uint16_t> number = ParsePort(*port);
    if (!number) {
      return std::unexpected(
          fmt::format("ROBOT_DB_PORT must be a port number from 1 to 65535, not \"{}\"", *port));
    }
    settings.port = *number;
  }
  if (auto mode_text = NonEmpty(lookup, "ROBOT_DB_SSL_MODE")) {
    std::optional<db::TlsMode> mode = db::ParseTlsMode(*mode_text);
    if (!mode) {
      return std::unexpected(fmt::format(
          "ROBOT_DB_SSL_MODE must be DISABLED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY, not \"{}\"",
          *mode_text));
    }
    settings.tls_mode = *mode;
  }
  if (db::VerifiesCertificate(settings.tls_mode)) {
    std::optional<std::string> ca = NonEmpty(lookup, "ROBOT_DB_SSL_CA");
    if (!ca) {
      return std::unexpected(fmt::format("ROBOT_DB_SSL_MODE={} needs ROBOT_DB_SSL_CA, a CA file",
                                         db::TlsModeName(settings.tls_mode)));
    }
    // Only whether it can be read: the TLS library reads the certificates when the
    // database opens.
    if (auto contents = read_file(*ca); !contents) {
      return std::unexpected(
          fmt::format("ROBOT_DB_SSL_CA: cannot read \"{}\": {}", *ca, contents.error()));
    }
    settings.tls_ca = *ca;
  }
  if (auto password = lookup("ROBOT_DB_PASSWORD")) {
    settings.password = *password;
  } else if (auto path = NonEmpty(lookup, "ROBOT_DB_PASSWORD_FILE")) {
    std::expected<std::string, std::string> contents = read_file(*path);
    if (!contents) {
      return std::unexpected(
          fmt::format("ROBOT_DB_PASSWORD_FILE: cannot read \"{}\": {}", *path, contents.error()));
    }
    settings.password = std::move(*contents);
    DropOneLineEnd(settings.password);
  } else {
    return std::unexpected(
        std::string("no database password: set ROBOT_DB_PASSWORD or ROBOT_DB_PASSWORD_FILE"));
  }
  return settings;
}

std::expected<db::ConnectionSettings, std::string> ReadConnectionEnvironment() {
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  auto read_file = [](const std::string& path) -> std::expected<std::string, std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("read error"));
    return contents;
  };
  return ReadConnectionEnvironment(lookup, read_file);
}

}  // namespace client_robot
