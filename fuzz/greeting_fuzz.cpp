// The server's greeting, and the handshake response this client builds from it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mysql/auth.h"
#include "mysql/protocol/handshake.h"
#include "mysql/protocol/packet_codec.h"

using namespace client_robot;

// Parses the bytes as a greeting, reads its decoded texts, then answers its scramble with a fixed
// password and builds the handshake response from its capabilities; a refused greeting or answer
// ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto greeting = mysql::ParseGreeting(fuzz::Bytes(data, size));
  if (!greeting) return 0;
  fuzz::Touch(greeting->server_version);
  fuzz::Touch(greeting->scramble);
  fuzz::Touch(greeting->auth_plugin);
  // A greeting that names no plug-in is answered as native password, so such input also reaches
  // the steps below.
  const std::string plugin = greeting->auth_plugin.empty()
                                 ? std::string(mysql::kNativePasswordPlugin)
                                 : greeting->auth_plugin;
  auto response = mysql::AuthResponse(plugin, greeting->scramble, "fuzz-password");
  if (!response) return 0;
  std::string out;
  mysql::AppendHandshakeResponse(out, greeting->capabilities, "root", mysql::AsBytes(*response),
                                 "pexaro_db", plugin);
  return 0;
}
