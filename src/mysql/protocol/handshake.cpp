/*
 * Reads the server's greeting and builds the client's answer. The capabilities found by
 * ParseGreeting go into ClientCapabilities, whose flags open the response and tell the server
 * which fields follow. Flags and fields therefore have to change together. AppendTlsRequest also
 * writes the head of the full response, which keeps the two the same for equal flags.
 */
#include "mysql/protocol/handshake.h"

#include <fmt/format.h>

#include <algorithm>

#include "mysql/protocol/packet_codec.h"
#include "mysql/protocol/reply.h"

namespace client_robot::mysql {

Result<Greeting> ParseGreeting(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::unexpected(MalformedPacket());
  // A server may refuse a client before any greeting. The marker has to be tested before the
  // version, since read as a version number it would be high enough to pass.
  if (payload[0] == kErrMarker) return std::unexpected(Error(ParseErrorPacket(payload)));
  PayloadReader r(payload);
  Greeting g;
  g.protocol_version = r.Int1();
  if (g.protocol_version < kMinProtocolVersion) {
    return std::unexpected(
        Error(fmt::format("unsupported protocol version {}. Version {} or higher is required",
                          g.protocol_version, kMinProtocolVersion)));
  }
  g.server_version = r.NulTerminated();
  g.connection_id = r.Int4();
  g.scramble = r.Bytes(8);
  r.Skip(1);  // filler
  // The low 16 bits only; the high half is added further down. The protocol 4.1 flag is in this
  // half and can be tested already.
  g.capabilities = r.Int2();
  if (!r.ok()) return std::unexpected(MalformedPacket());
  if ((g.capabilities & kClientProtocol41) == 0) {
    return std::unexpected(Error("MySQL server does not support required protocol 41+"));
  }
  // A greeting may end here: it is accepted with an 8-byte scramble, no plugin name, and collation
  // and status 0.
  if (r.AtEnd()) return g;
  g.collation = r.Int1();
  g.status = r.Int2();
  g.capabilities |= static_cast<uint32_t>(r.Int2()) << 16;
  const uint8_t auth_data_length = r.Int1();
  r.Skip(10);  // reserved
  if (!r.ok()) return std::unexpected(MalformedPacket());
  if ((g.capabilities & kClientSecureConnection) != 0) {
    // The second part is at least 13 bytes and ends with a NUL that is not part of
    // the scramble.
    const size_t part2 = std::max<int>(13, auth_data_length - 8);
    // The announced length counts both parts: 21 gives 13 bytes here, 12 without the NUL, and a
    // 20-byte scramble in all. A length of 0 makes the difference -8, which the signed comparison
    // raises to 13. A shorter packet gives what it has.
    std::string_view data = r.Bytes(std::min(part2, r.remaining()));
    if (!data.empty() && data.back() == '\0') data.remove_suffix(1);
    g.scramble.append(data);
  }
  if ((g.capabilities & kClientPluginAuth) != 0 && !r.AtEnd()) {
    g.auth_plugin = r.NulTerminated();
  }
  if (!r.ok()) return std::unexpected(MalformedPacket());
  return g;
}

uint32_t ClientCapabilities(uint32_t server_capabilities, std::string_view database,
                            size_t auth_response_size, bool tls) {
  uint32_t flags = kClientProtocol41 | kClientSecureConnection | kClientLongPassword |
                   kClientTransactions | kClientLocalFiles | kClientPluginAuth |
                   kClientMultiResults;
  // This is the one flag that depends on the server's; the others are asked for whatever it
  // offers.
  flags |= server_capabilities & kClientLongFlag;
  if (!database.empty()) flags |= kClientConnectWithDb;
  // One byte states a length only up to 250 in the length-encoded form; higher values mark longer
  // forms. AppendHandshakeResponse picks its encoding by this flag.
  if (auth_response_size > 250) flags |= kClientPluginAuthLenencClientData;
  if (tls) flags |= kClientSsl;
  return flags;
}

void AppendTlsRequest(std::string& out, uint32_t capabilities) {
  AppendInt4(out, capabilities);
  AppendInt4(out, 0);  // max packet size: left to the server
  AppendInt1(out, kHandshakeCollation);
  // The filler brings the payload to 4 + 4 + 1 + 23 = 32 bytes.
  out.append(23, '\0');
}

void AppendHandshakeResponse(std::string& out, uint32_t server_capabilities, std::string_view user,
                             std::span<const uint8_t> auth_response, std::string_view database,
                             std::string_view auth_plugin, bool tls) {
  const uint32_t flags =
      ClientCapabilities(server_capabilities, database, auth_response.size(), tls);
  AppendTlsRequest(out, flags);
  AppendNulTerminated(out, user);
  if ((flags & kClientPluginAuthLenencClientData) != 0) {
    AppendLengthEncodedString(out, AsText(auth_response));
  } else {
    // At most 250 here, so the cast loses nothing.
    AppendInt1(out, static_cast<uint8_t>(auth_response.size()));
    out.append(AsText(auth_response));
  }
  // The same condition sets kClientConnectWithDb. If they differed, the server would misread the
  // fields from here on.
  if (!database.empty()) AppendNulTerminated(out, database);
  AppendNulTerminated(out, auth_plugin);
}

}  // namespace client_robot::mysql
