#include "startup/connection_environment.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "platform/files.h"

namespace client_robot {
namespace {

// Far above any real password, far below what would hurt to hold.
constexpr size_t kMaxPasswordFileSize = 4096;
// Room for a bundle of many certificates.
constexpr size_t kMaxCaFileSize = 1 << 20;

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

// True when `settings` come back field for field from their own description, read by
// the parser that opening the database uses.
bool ReadsBackUnchanged(const mysql::ConnectionSettings& settings, std::string* parser_failure) {
  mysql::Result<mysql::ParsedDescription> parsed = mysql::ParseDescription(settings.Description());
  if (!parsed) {
    *parser_failure = parsed.error().text();
    return false;
  }
  return parsed->user == settings.user && parsed->password == settings.password &&
         parsed->network == settings.network &&
         parsed->address == fmt::format("{}:{}", settings.address, settings.port) &&
         parsed->database == settings.database;
}

// Why the value that `variable` gave to `settings` cannot go into the description, or
// nothing when it can. `hint` says which characters the description reads as separators
// there. The password is never shown.
std::optional<std::string> NotCarried(std::string_view variable,
                                      const mysql::ConnectionSettings& settings,
                                      std::string_view shown_value, std::string_view hint = "") {
  std::string parser_failure;
  if (ReadsBackUnchanged(settings, &parser_failure)) return std::nullopt;
  std::string text =
      shown_value.empty()
          ? fmt::format("{} cannot be carried by the connection description", variable)
          : fmt::format("{} \"{}\" cannot be carried by the connection description", variable,
                        shown_value);
  text += ": it would not read back unchanged";
  if (!hint.empty()) {
    text += fmt::format(" ({})", hint);
  } else if (!parser_failure.empty()) {
    text += fmt::format(" ({})", parser_failure);
  }
  return text;
}

// Checks the value of one variable alone: the other fields hold plain values, so the
// message names the variable at fault.
template <class Set>
std::optional<std::string> CheckAlone(std::string_view variable, std::string_view shown_value,
                                      std::string_view hint, Set set) {
  mysql::ConnectionSettings alone;
  alone.address = "127.0.0.1";
  alone.password = "password";
  set(alone);
  return NotCarried(variable, alone, shown_value, hint);
}

}  // namespace

std::expected<mysql::ConnectionSettings, std::string> ReadConnectionEnvironment(
    const EnvironmentLookup& lookup, const FileReader& read_file) {
  mysql::ConnectionSettings settings;
  settings.address = NonEmpty(lookup, "ROBOT_DB_HOST").value_or("127.0.0.1");
  if (auto user = NonEmpty(lookup, "ROBOT_DB_USER")) settings.user = *user;
  if (auto name = NonEmpty(lookup, "ROBOT_DB_NAME")) settings.database = *name;
  if (auto fault = CheckAlone(
          "ROBOT_DB_HOST", settings.address, "an \"@\" ends the user name and password there",
          [&](mysql::ConnectionSettings& s) { s.address = settings.address; })) {
    return std::unexpected(*fault);
  }
  if (auto fault = CheckAlone("ROBOT_DB_USER", settings.user, "a \":\" ends the user name there",
                              [&](mysql::ConnectionSettings& s) { s.user = settings.user; })) {
    return std::unexpected(*fault);
  }
  if (auto fault =
          CheckAlone("ROBOT_DB_NAME", settings.database,
                     "a \"/\" ends the server address there and a \"?\" begins the options",
                     [&](mysql::ConnectionSettings& s) { s.database = settings.database; })) {
    return std::unexpected(*fault);
  }
  if (auto port = NonEmpty(lookup, "ROBOT_DB_PORT")) {
    std::optional<uint16_t> number = ParsePort(*port);
    if (!number) {
      return std::unexpected(
          fmt::format("ROBOT_DB_PORT must be a port number from 1 to 65535, not \"{}\"", *port));
    }
    settings.port = *number;
  }
  if (auto mode_text = NonEmpty(lookup, "ROBOT_DB_SSL_MODE")) {
    std::optional<mysql::TlsMode> mode = mysql::ParseTlsMode(*mode_text);
    if (!mode) {
      return std::unexpected(fmt::format(
          "ROBOT_DB_SSL_MODE must be DISABLED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY, not \"{}\"",
          *mode_text));
    }
    settings.tls_mode = *mode;
  }
  if (mysql::VerifiesCertificate(settings.tls_mode)) {
    std::optional<std::string> ca = NonEmpty(lookup, "ROBOT_DB_SSL_CA");
    if (!ca) {
      return std::unexpected(fmt::format("ROBOT_DB_SSL_MODE={} needs ROBOT_DB_SSL_CA, a CA file",
                                         mysql::TlsModeName(settings.tls_mode)));
    }
    // Only whether it can be read: the TLS library reads the certificates when the
    // database opens.
    if (auto contents = read_file(*ca, kMaxCaFileSize); !contents) {
      return std::unexpected(
          fmt::format("ROBOT_DB_SSL_CA: cannot read \"{}\": {}", *ca, contents.error()));
    }
    settings.tls_ca = *ca;
  }
  // An empty ROBOT_DB_PASSWORD counts as unset; an empty password comes from an empty
  // password file.
  std::string_view password_variable = "ROBOT_DB_PASSWORD";
  if (auto password = NonEmpty(lookup, "ROBOT_DB_PASSWORD")) {
    settings.password = *password;
  } else if (auto path = NonEmpty(lookup, "ROBOT_DB_PASSWORD_FILE")) {
    password_variable = "ROBOT_DB_PASSWORD_FILE";
    std::expected<std::string, std::string> contents = read_file(*path, kMaxPasswordFileSize);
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
  if (auto fault = CheckAlone(password_variable, "", "", [&](mysql::ConnectionSettings& s) {
        s.password = settings.password;
      })) {
    return std::unexpected(*fault);
  }
  // Each value reads back alone; together they must too.
  if (auto fault = NotCarried("ROBOT_DB_HOST, ROBOT_DB_USER, ROBOT_DB_NAME and the password",
                              settings, "")) {
    return std::unexpected(*fault);
  }
  return settings;
}

std::expected<mysql::ConnectionSettings, std::string> ReadConnectionEnvironment() {
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return ReadConnectionEnvironment(lookup, platform::ReadRegularFile);
}

}  // namespace client_robot
