// The server's greeting and the client's handshake response, byte for byte.
#include "mysql/protocol/handshake.h"

#include <gtest/gtest.h>

#include "mysql/protocol/packet_codec.h"
#include "support/bytes.h"

namespace client_robot::mysql {
namespace {

using ::client_robot::testing::Bytes;

// A MariaDB 10.11 greeting: capabilities 0xa0fff7fe... as such a server sends them.
std::string MariaDbGreeting() {
  // The scramble is split in two: eight bytes after the connection id and twelve more after the
  // ten bytes that follow the length 0x15, which is 21 for 20 bytes and a closing zero. The
  // capabilities are split as well, with the low half F7FE before the collation and the high half
  // 81FF after the status.
  return Bytes({0x0A}) + "5.5.5-10.11.6-MariaDB" + Bytes({0x00}) + Bytes({0x2A, 0x00, 0x00, 0x00}) +
         "abcdefgh" + Bytes({0x00}) + Bytes({0xFE, 0xF7}) + Bytes({0x2D}) + Bytes({0x02, 0x00}) +
         Bytes({0xFF, 0x81}) + Bytes({0x15}) + std::string(6, '\0') +
         Bytes({0x1D, 0x00, 0x00, 0x00}) + "ij0123456789" + Bytes({0x00}) +
         "mysql_native_password" + Bytes({0x00});
}

TEST(HandshakeTest, ParsesAGreeting) {
  const std::string g = MariaDbGreeting();
  auto greeting = ParseGreeting(AsBytes(g));
  ASSERT_TRUE(greeting.has_value()) << greeting.error().text();
  EXPECT_EQ(greeting->protocol_version, 10);
  EXPECT_EQ(greeting->server_version, "5.5.5-10.11.6-MariaDB");
  EXPECT_EQ(greeting->connection_id, 42u);
  // Both parts are joined, and the zero byte that ends the second part is not included.
  EXPECT_EQ(greeting->scramble, "abcdefghij0123456789");
  EXPECT_EQ(greeting->capabilities, 0x81FFF7FEu);
  EXPECT_EQ(greeting->collation, 45);
  EXPECT_EQ(greeting->auth_plugin, "mysql_native_password");
}

// Each case changes one thing in a greeting that otherwise parses, or replaces it, and pins the
// text the user would see.
TEST(HandshakeTest, RefusedGreetings) {
  std::string old = MariaDbGreeting();
  old[0] = 9;
  std::string no41 = MariaDbGreeting();
  // The offset adds the protocol byte, the 21 characters of the version with their zero byte, the
  // connection id, the first scramble part and its zero byte, giving 36. The next byte holds bits
  // 8 to 15, so bit 9 is 0x02 there.
  const size_t caps_at = 1 + 22 + 4 + 8 + 1;
  no41[caps_at + 1] = static_cast<char>(0xF7 & ~0x02);  // clear bit 9
  // The error number is low byte first: 10 04 is 0x0410, or 1040. The five characters after the #
  // are the SQL state. The truncated case below stops at 20 bytes, inside the version string and
  // before its zero byte.
  const std::string error = Bytes({0xFF, 0x10, 0x04}) + "#08004Too many connections";
  struct Case {
    std::string name;
    std::string payload;
    std::string text;
  } cases[] = {
      {"old protocol", old, "unsupported protocol version 9. Version 10 or higher is required"},
      {"no protocol 4.1", no41, "MySQL server does not support required protocol 41+"},
      {"error packet", error, "Error 1040 (08004): Too many connections"},
      {"truncated", MariaDbGreeting().substr(0, 20), "malformed packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto greeting = ParseGreeting(AsBytes(c.payload));
    ASSERT_FALSE(greeting.has_value());
    EXPECT_EQ(greeting.error().text(), c.text);
  }
}

// The server offers every bit here, so the flags that come out are the client's own choice.
TEST(HandshakeTest, ResponseLayout) {
  const std::string auth(20, 'A');
  std::string out;
  AppendHandshakeResponse(out, 0xFFFFFFFF, "root", AsBytes(auth), "pexaro_db",
                          "mysql_native_password");
  const uint32_t flags = kClientLongPassword | kClientLongFlag | kClientConnectWithDb |
                         kClientLocalFiles | kClientProtocol41 | kClientTransactions |
                         kClientSecureConnection | kClientMultiResults | kClientPluginAuth;
  std::string want;
  AppendInt4(want, flags);
  // After the capabilities come four zero bytes for the maximum packet size, the collation 45 and
  // 23 zero bytes. The 0 in front of 20 ends the user name, and 20 is the one-byte length of the
  // authentication data.
  want += Bytes({0, 0, 0, 0, 45}) + std::string(23, '\0') + "root" + Bytes({0, 20}) + auth +
          "pexaro_db" + Bytes({0}) + "mysql_native_password" + Bytes({0});
  EXPECT_EQ(out, want);
}

TEST(HandshakeTest, TlsRequestIsTheResponsesFirst32BytesWithTheTlsCapability) {
  const std::string auth(20, 'A');
  std::string response;
  AppendHandshakeResponse(response, 0xFFFFFFFF, "root", AsBytes(auth), "pexaro_db",
                          "mysql_native_password", /*tls=*/true);
  // The request carries the flags it is given, so they must be computed from the same database,
  // response size and TLS choice as the response. Otherwise the first four bytes of the two would
  // differ.
  const uint32_t flags = ClientCapabilities(0xFFFFFFFF, "pexaro_db", auth.size(), true);
  EXPECT_EQ(flags & kClientSsl, kClientSsl);
  std::string request;
  AppendTlsRequest(request, flags);
  // 4 bytes of flags, 4 of packet size, 1 of collation and 23 of filler make 32; the user name
  // starts right after them.
  ASSERT_EQ(request.size(), 32u);
  EXPECT_EQ(request, response.substr(0, 32));
  std::string want;
  AppendInt4(want, flags);
  EXPECT_EQ(request, want + Bytes({0, 0, 0, 0, 45}) + std::string(23, '\0'));
}

TEST(HandshakeTest, CapabilitiesFollowTheServerTheDatabaseAndTheResponseSize) {
  struct Case {
    std::string name;
    uint32_t server;
    std::string database;
    size_t auth_size;
    // Bits that must be set and bits that must be clear. A bit in neither is not checked, and a 0
    // checks nothing on that side.
    uint32_t on, off;
  } cases[] = {
      {"long flag offered", kClientLongFlag, "db", 20, kClientLongFlag | kClientConnectWithDb,
       kClientPluginAuthLenencClientData},
      {"long flag not offered", 0, "db", 20, kClientConnectWithDb, kClientLongFlag},
      {"no database", 0, "", 20, 0, kClientConnectWithDb},
      {"long response", 0, "db", 251, kClientPluginAuthLenencClientData, 0},
      {"never asked for", 0xFFFFFFFF, "db", 20, 0,
       kClientSsl | kClientMultiStatements | 2u /*found rows*/ | 32u /*compress*/ |
           (1u << 20) /*attributes*/ | (1u << 24) /*no EOF*/},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t flags = ClientCapabilities(c.server, c.database, c.auth_size);
    EXPECT_EQ(flags & c.on, c.on);
    EXPECT_EQ(flags & c.off, 0u);
  }
  // Over 250 bytes the length is length-encoded.
  const std::string auth(300, 'x');
  std::string out;
  AppendHandshakeResponse(out, 0, "u", AsBytes(auth), "", "p");
  // The fixed part is 32 bytes and the user name with its zero byte is 2. The length 300 is
  // 0x012C, written as the marker FC and two bytes, low byte first.
  EXPECT_EQ(out.substr(32 + 2, 3), Bytes({0xFC, 0x2C, 0x01}));
}

}  // namespace
}  // namespace client_robot::mysql
