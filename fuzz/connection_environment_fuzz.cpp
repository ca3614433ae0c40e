// The connection settings from the environment. The input is a byte saying which
// variables are set (bit i for variable i below, bit 6: the password file can be read),
// then the values of ROBOT_DB_HOST, _PORT, _USER, _NAME, _PASSWORD and _PASSWORD_FILE,
// each ended by a NUL; the rest is the password file's content.
//
// Settings that are accepted must read back unchanged from their connection
// description; a refusal must not show a password that nothing else holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/connection_settings.h"
#include "fuzz_support.h"
#include "startup/connection_environment.h"

using namespace client_robot;

namespace {

constexpr std::array<std::string_view, 6> kVariables = {
    "ROBOT_DB_HOST", "ROBOT_DB_PORT",     "ROBOT_DB_USER",
    "ROBOT_DB_NAME", "ROBOT_DB_PASSWORD", "ROBOT_DB_PASSWORD_FILE"};

// True when `text` holds a byte that no fixed message text holds.
bool HasUnprintable(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  if (input.empty()) return 0;
  const auto set = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  std::array<std::string, kVariables.size()> values;
  for (std::string& value : values) {
    const size_t end = input.find('\0');
    if (end == std::string_view::npos) return 0;
    value = std::string(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  const std::string file_content(input);

  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    for (size_t i = 0; i < kVariables.size(); ++i) {
      if (name == kVariables[i] && (set & (1u << i)) != 0) return values[i];
    }
    return std::nullopt;
  };
  auto read_file = [&](const std::string&) -> std::expected<std::string, std::string> {
    if ((set & 0x40) == 0) return std::unexpected(std::string("Permission denied"));
    return file_content;
  };
  auto settings = ReadConnectionEnvironment(lookup, read_file);

  if (settings) {
    auto parsed = db::ParseDescription(settings->Description());
    if (!parsed || parsed->user != settings->user || parsed->password != settings->password ||
        parsed->network != settings->network ||
        parsed->address != settings->address + ":" + std::to_string(settings->port) ||
        parsed->database != settings->database) {
      __builtin_trap();  // accepted, but the description would change it
    }
    return 0;
  }
  fuzz::Touch(settings.error());
  std::string from_file = file_content;
  if (from_file.ends_with('\n')) from_file.pop_back();
  if (from_file.ends_with('\r')) from_file.pop_back();
  for (const std::string& secret : {values[4], from_file}) {
    if (secret.empty() || !HasUnprintable(secret)) continue;
    bool held_elsewhere = false;
    for (size_t i = 0; i < 4; ++i) held_elsewhere |= values[i].find(secret) != std::string::npos;
    held_elsewhere |= values[5].find(secret) != std::string::npos;
    if (!held_elsewhere && settings.error().find(secret) != std::string::npos) __builtin_trap();
  }
  return 0;
}
