// The connection settings from the environment. The input is a byte saying which
// variables are set (bit i for variable i below, bit 6: the password file can be read),
// then the values of ROBOT_DB_HOST, _PORT, _USER, _NAME, _PASSWORD and _PASSWORD_FILE,
// each ended by a NUL; the rest is the password file's content.
//
// Settings that are accepted must read back unchanged from their connection
// description. Whether the settings are accepted, and the refusal's text, must not
// depend on the password: the same input with every byte of the password (variable and
// file) changed gives the same outcome.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mysql/connection_settings.h"
#include "startup/connection_environment.h"

using namespace client_robot;

namespace {

constexpr std::array<std::string_view, 6> kVariables = {
    "ROBOT_DB_HOST", "ROBOT_DB_PORT",     "ROBOT_DB_USER",
    "ROBOT_DB_NAME", "ROBOT_DB_PASSWORD", "ROBOT_DB_PASSWORD_FILE"};
constexpr size_t kPassword = 4;

using Values = std::array<std::string, kVariables.size()>;

std::expected<mysql::ConnectionSettings, std::string> Read(uint8_t set, const Values& values,
                                                           const std::string& file_content) {
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    for (size_t i = 0; i < kVariables.size(); ++i) {
      if (name == kVariables[i] && (set & (1u << i)) != 0) return values[i];
    }
    return std::nullopt;
  };
  auto read_file = [&](const std::string&, size_t) -> std::expected<std::string, std::string> {
    if ((set & 0x40) == 0) return std::unexpected(std::string("Permission denied"));
    return file_content;
  };
  return ReadConnectionEnvironment(lookup, read_file);
}

// Another password of the same length; line ends stay, so the file gives one as well.
std::string OtherPassword(std::string text) {
  for (char& c : text) {
    if (c != '\r' && c != '\n') c = static_cast<char>(c ^ 0x20);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  if (input.empty()) return 0;
  const auto set = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  Values values;
  for (std::string& value : values) {
    const size_t end = input.find('\0');
    if (end == std::string_view::npos) return 0;
    value = std::string(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  const std::string file_content(input);

  const auto settings = Read(set, values, file_content);
  Values changed = values;
  changed[kPassword] = OtherPassword(values[kPassword]);
  const auto other = Read(set, changed, OtherPassword(file_content));
  if (settings.has_value() != other.has_value()) __builtin_trap();
  if (!settings) {
    fuzz::Touch(settings.error());
    if (settings.error() != other.error()) __builtin_trap();  // the password shows
    return 0;
  }
  auto parsed = mysql::ParseDescription(settings->Description());
  if (!parsed || parsed->user != settings->user || parsed->password != settings->password ||
      parsed->network != settings->network ||
      parsed->address != settings->address + ":" + std::to_string(settings->port) ||
      parsed->database != settings->database) {
    __builtin_trap();  // accepted, but the description would change it
  }
  return 0;
}
