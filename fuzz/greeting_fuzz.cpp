// The server's greeting, and the handshake response this client builds from it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "database/auth.h"
#include "database/protocol/handshake.h"
#include "database/protocol/packet_codec.h"
#include "fuzz_support.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto greeting = db::ParseGreeting(fuzz::Bytes(data, size));
  if (!greeting) return 0;
  fuzz::Touch(greeting->server_version);
  fuzz::Touch(greeting->scramble);
  fuzz::Touch(greeting->auth_plugin);
  const std::string plugin = greeting->auth_plugin.empty() ? std::string(db::kNativePasswordPlugin)
                                                           : greeting->auth_plugin;
  auto response = db::AuthResponse(plugin, greeting->scramble, "fuzz-password");
  if (!response) return 0;
  std::string out;
  db::AppendHandshakeResponse(out, greeting->capabilities, "root", db::AsBytes(*response),
                              "pexaro_db", plugin);
  return 0;
}
