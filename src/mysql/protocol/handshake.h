#pragma once
// The initial handshake: the server's greeting (Protocol::HandshakeV10) and the
// client's handshake response (Protocol::HandshakeResponse41).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mysql/error.h"

namespace client_robot::mysql {

inline constexpr uint8_t kMinProtocolVersion = 10;
// utf8mb4_general_ci
inline constexpr uint8_t kHandshakeCollation = 45;

struct Greeting {
  uint8_t protocol_version = 0;
  std::string server_version;
  uint32_t connection_id = 0;
  uint32_t capabilities = 0;
  uint8_t collation = 0;
  uint16_t status = 0;
  std::string scramble;     // the authentication data, 8 or 20 bytes
  std::string auth_plugin;  // empty when the server names none
};

// Reads the greeting. An error packet gives its server error; an old protocol version
// or a server without protocol 4.1 fails with the fixed texts.
Result<Greeting> ParseGreeting(std::span<const uint8_t> payload);

// The capabilities this client asks for, given the server's. `tls` adds the TLS
// capability, which is asked for only when the connection is to be encrypted.
uint32_t ClientCapabilities(uint32_t server_capabilities, std::string_view database,
                            size_t auth_response_size, bool tls = false);

// Appends the handshake response payload to `out`.
void AppendHandshakeResponse(std::string& out, uint32_t server_capabilities, std::string_view user,
                             std::span<const uint8_t> auth_response, std::string_view database,
                             std::string_view auth_plugin, bool tls = false);

// Appends the TLS request (Protocol::SSLRequest) to `out`: the first 32 bytes of the
// handshake response that follows it over TLS, with the same capabilities.
void AppendTlsRequest(std::string& out, uint32_t capabilities);

}  // namespace client_robot::mysql
