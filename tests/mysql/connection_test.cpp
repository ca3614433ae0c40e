// The connection against a scripted server: greeting checks, the handshake response,
// authentication plug-ins and switches, packet sequence faults, local file requests,
// buffered leftovers and the rule for new attempts.
#include "mysql/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "mysql/database.h"
#include "mysql/protocol/packet_codec.h"
#include "mysql/tls_session.h"
#include "platform/socket.h"
#include "support/bytes.h"
#include "support/fake_mysql_server.h"
#include "support/keep_alive_probe.h"

namespace client_robot::mysql {
namespace {

using testing::FakeMysqlServer;
using testing::FakeRsaKey;
using testing::FakeSession;
using testing::GreetingOptions;
using testing::HandshakeResponse;

// Distinctive, so that any leak of it into a text or a line is found.
constexpr std::string_view kPassword = "Pw!d1st1nct@ive:xyz/42";

// Goes straight to Connection::Open, so a test that uses this sees one connection without the
// pool, the version query and the ping of a Database. A description that does not parse comes back
// as the same kind of error as a failed login.
Result<std::unique_ptr<Connection>> Connect(const FakeMysqlServer& server,
                                            std::string_view password = kPassword) {
  auto parsed = ParseDescription(server.Description(password));
  if (!parsed) return std::unexpected(parsed.error());
  return Connection::Open(*parsed);
}

// The scripts note what they saw with Fail, and this turns each noted text into a failure of the
// running test. Where a script waits for the client to quit or close, the client's handle has to
// be dropped before this call, or the script has nothing to end on.
void ExpectNoFailures(FakeMysqlServer& server) {
  for (const auto& f : server.Finish()) ADD_FAILURE() << "fake server: " << f;
}

// Runs `f` with standard error captured.
template <class F>
std::string WithStderr(F&& f) {
  ::testing::internal::CaptureStderr();
  // A fatal assertion inside `f` returns only from `f`, so the capture is still ended here and the
  // next test can start its own. Results have to leave `f` through captured variables.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Builds an authentication switch request: the byte 0xFE, the plug-in name with a NUL, then the
// new scramble with a NUL. An empty scramble still leaves its NUL, so "mysql_clear_password" with
// "" ends in two NUL bytes. The bare 0xFE without a name is a different request and is written out
// where it is needed.
std::string AuthSwitch(std::string_view plugin, std::string_view scramble) {
  std::string p(1, '\xFE');
  p.append(plugin);
  p.push_back('\0');
  p.append(scramble);
  p.push_back('\0');
  return p;
}

// Prefixes the byte 0x01, which marks extra authentication data from the server. For
// caching_sha2_password the data 0x03 means that the fast check succeeded and 0x04 asks for full
// authentication; otherwise it carries the public key.
std::string MoreData(std::string_view data) { return "\x01" + std::string(data); }

// --- TLS ---------------------------------------------------------------------------

Result<std::unique_ptr<Connection>> ConnectTls(const FakeMysqlServer& server) {
  // The context is created once and then shared by later calls. Connections get only a raw pointer
  // to it, so it must outlive them; a function-local static does. No CA is given, because the
  // REQUIRED mode encrypts without checking the certificate against one.
  static const auto tls = TlsContext::Create(TlsMode::kRequired, "");
  if (!tls) return std::unexpected(tls.error());
  auto parsed = ParseDescription(server.Description(kPassword) + "&ssl-mode=REQUIRED");
  if (!parsed) return std::unexpected(parsed.error());
  return Connection::Open(*parsed, tls->get());
}

// The refusal has to fall between the greeting and the handshake response, since that response
// already carries the user name and an answer made from the password. ClientClosed must therefore
// see the connection end with nothing sent.
TEST(ConnectionTlsTest, ServerWithoutTlsGetsNoCredentials) {
  FakeMysqlServer server([](FakeSession& s) {
    s.SendGreeting();  // no TLS capability
    if (!s.ClientClosed()) s.Fail("the client sent something");
  });
  std::string err = WithStderr([&] {
    auto db = Database::Open(server.Description(kPassword) + "&ssl-mode=REQUIRED");
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().text(), "server does not support TLS");
  });
  EXPECT_EQ(server.accepted(), 1) << "a refused login is not tried again";
  EXPECT_EQ(err.find(kPassword), std::string::npos);
  ExpectNoFailures(server);
}

// Runs the same login with and without TLS and checks what each plug-in may send inside it. Over
// TLS, sha256_password and the full form of caching_sha2_password send the password itself instead
// of encrypting it with the server's RSA key. The native and fast forms still send only a
// scramble.
TEST(ConnectionTlsTest, LoginOverTlsSendsThePasswordOnlyThere) {
  struct Case {
    std::string name;
    std::string plugin;
    bool tls;
    bool full;  // caching_sha2_password's full authentication
  } cases[] = {
      {"native", "mysql_native_password", true, false},
      {"caching_sha2_password fast", "caching_sha2_password", true, false},
      {"caching_sha2_password full", "caching_sha2_password", true, true},
      {"sha256_password", "sha256_password", true, false},
      // A plain client does not ask for TLS when the server offers it.
      {"plain, TLS offered", "mysql_native_password", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      GreetingOptions g;
      g.plugin = c.plugin;
      g.capabilities = FakeSession::TlsCapabilities();
      s.SendGreeting(g);
      std::optional<uint32_t> requested;
      // The client announces its capabilities twice, first in the short TLS request and then
      // inside TLS in the full response. Both have to be equal, and the TLS bit in them must match
      // whether TLS was used.
      if (c.tls && !(requested = s.AcceptTls())) return;
      auto h = s.ReceiveHandshakeResponse(c.tls ? 2 : 1);
      if (!h) return;
      if (((h->capabilities & kClientSsl) != 0) != c.tls) s.Fail("TLS capability in the response");
      if (requested && *requested != h->capabilities) s.Fail("capabilities differ");
      // The TLS request takes one packet number of its own. Plain: greeting 0, response 1, server
      // goes on at 2. With TLS: greeting 0, TLS request 1, response 2, server goes on at 3.
      uint8_t seq = c.tls ? 3 : 2;
      const std::string clear = std::string(kPassword) + '\0';
      if (c.plugin == "sha256_password") {
        if (h->auth_response != clear) s.Fail("sha256_password over TLS: no clear password");
      } else if (c.plugin == "caching_sha2_password") {
        if (!testing::VerifyCachingSha2Password(g.scramble, kPassword, h->auth_response)) {
          s.Fail("bad caching_sha2 scramble");
        }
        // In the full case over TLS this packet has number 3, the client's clear password 4 and
        // the OK 5; in the fast case the OK follows at 4. A client that asked for the public key
        // would send "\x02" here and fail the comparison below.
        s.Send(MoreData(c.full ? "\x04" : "\x03"), seq++);
        if (c.full) {
          // No request for the public key: the password itself, NUL-terminated.
          auto answer = s.Receive();
          if (!answer || answer->sequence != seq || answer->payload != clear) {
            s.Fail("full authentication over TLS: no clear password");
            return;
          }
          ++seq;
        }
      } else if (!testing::VerifyNativePassword(g.scramble, kPassword, h->auth_response)) {
        s.Fail("bad native scramble");
      }
      s.SendOk(seq);
      if (s.ExpectCommand(0x03, "SET NAMES utf8mb4")) s.SendOk(1);
      if (s.ExpectCommand(0x0E)) s.SendOk(1);  // the ping, still over TLS
      if (s.tls() != c.tls) s.Fail("TLS state of the session");
    });
    auto conn = c.tls ? ConnectTls(server) : Connect(server);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    EXPECT_TRUE((*conn)->Ping().has_value());
    conn->reset();
    ExpectNoFailures(server);
  }
}

// Encryption does not lift the ban on mysql_clear_password: the switch asks for it inside TLS, and
// the client must close without an answer. The switch has number 3 because the TLS request has
// used up 1.
TEST(ConnectionTlsTest, ClearPasswordPluginStaysRefusedOverTls) {
  FakeMysqlServer server([](FakeSession& s) {
    GreetingOptions g;
    g.capabilities = FakeSession::TlsCapabilities();
    s.SendGreeting(g);
    if (!s.AcceptTls()) return;
    auto h = s.ReceiveHandshakeResponse(2);
    if (!h) return;
    s.Send(AuthSwitch("mysql_clear_password", ""), 3);
    if (!s.ClientClosed()) s.Fail("the client answered the switch");
  });
  std::string err = WithStderr([&] {
    auto conn = ConnectTls(server);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().text(),
              "this user requires clear text authentication. If you still want to use it, "
              "please add 'allowCleartextPasswords=1' to your DSN");
  });
  EXPECT_EQ(err.find(kPassword), std::string::npos);
  ExpectNoFailures(server);
}

// --- greeting ----------------------------------------------------------------------

TEST(ConnectionGreetingTest, RefusedGreetingsCloseWithoutSendingAnything) {
  // Each greeting makes the client give up before it answers. The script checks that the
  // connection just closes, so neither the user name nor an authentication response goes to a
  // server that the client cannot talk to.
  struct Case {
    std::string name;
    std::function<void(FakeSession&)> greet;
    std::string want;
  } cases[] = {
      {"protocol version 9",
       [](FakeSession& s) {
         GreetingOptions g;
         g.protocol_version = 9;
         s.SendGreeting(g);
       },
       "unsupported protocol version 9. Version 10 or higher is required"},
      {"no protocol 4.1",
       [](FakeSession& s) {
         GreetingOptions g;
         // Offers other capabilities but leaves out kClientProtocol41, so that this missing bit
         // alone causes the refusal.
         g.capabilities = kClientLongPassword | kClientSecureConnection | kClientPluginAuth;
         s.SendGreeting(g);
       },
       "MySQL server does not support required protocol 41+"},
      {"error packet",
       [](FakeSession& s) { s.SendError(0, 1040, "08004", "Too many connections"); },
       "Error 1040 (08004): Too many connections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      // The error case puts an error packet where the greeting belongs, with number 0 as the first
      // packet of the connection. Its text has to reach the caller unchanged instead of being read
      // as a protocol version.
      c.greet(s);
      if (!s.ClientClosed()) s.Fail("client sent something after the greeting");
    });
    auto conn = Connect(server);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().text(), c.want);
    ExpectNoFailures(server);
  }
}

// The response is checked on the test's side, because the script only records it. The run without
// the long flag proves that this bit is copied from the offer, while most other bits are sent
// regardless of it.
TEST(ConnectionGreetingTest, HandshakeResponseCarriesTheChosenCapabilitiesAndNames) {
  for (const bool offer_long_flag : {true, false}) {
    SCOPED_TRACE(offer_long_flag ? "long flag offered" : "long flag not offered");
    // Declared before the server, so it is destroyed after it and the script can still use it. The
    // script sets the value before it sends the OK; once Connect has succeeded, the future is
    // ready and get() does not block.
    std::promise<HandshakeResponse> seen;
    FakeMysqlServer server([&](FakeSession& s) {
      GreetingOptions g;
      g.capabilities = kClientProtocol41 | kClientSecureConnection | kClientPluginAuth |
                       kClientConnectWithDb | kClientMultiStatements | kClientSsl |
                       (offer_long_flag ? kClientLongFlag : 0);
      s.SendGreeting(g);
      auto h = s.ReceiveHandshakeResponse();
      if (!h) return;
      seen.set_value(*h);
      s.SendOk(2);
      if (s.ExpectCommand(0x03, "SET NAMES utf8mb4")) s.SendOk(1);
    });
    auto conn = Connect(server);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    const HandshakeResponse h = seen.get_future().get();
    // LongPassword, LocalFiles, Transactions and MultiResults are expected although this greeting
    // does not offer them. MultiStatements and Ssl are offered and must not be taken up:
    // multi-statement text stays off, and a plain connection asks for no TLS. Comparing for
    // equality catches an added bit as well as a lost one.
    const uint32_t wanted = kClientLongPassword | kClientConnectWithDb | kClientLocalFiles |
                            kClientProtocol41 | kClientTransactions | kClientSecureConnection |
                            kClientMultiResults | kClientPluginAuth |
                            (offer_long_flag ? kClientLongFlag : 0);
    EXPECT_EQ(h.capabilities, wanted);
    EXPECT_EQ(h.max_packet, 0u);
    EXPECT_EQ(h.collation, 45);
    EXPECT_EQ(h.user, "robot");
    EXPECT_EQ(h.database, "pexaro_db");
    EXPECT_EQ(h.plugin, "mysql_native_password");
    // The script leaves the scramble of its greeting at the default, so this literal has to stay
    // equal to that default.
    EXPECT_TRUE(testing::VerifyNativePassword("abcdefghij0123456789", kPassword, h.auth_response));
    ExpectNoFailures(server);
  }
}

// --- authentication ------------------------------------------------------------------

TEST(ConnectionAuthTest, RefusedGreetingPluginFallsBackToNativePassword) {
  // A plug-in named in the greeting is only the server's suggestion. If the client will not use
  // it, it reports why and answers with mysql_native_password, using the scramble of the same
  // greeting; the login then succeeds. A refused switch request later on ends the login instead.
  struct Case {
    std::string plugin;
    std::vector<std::string> lines;
  } cases[] = {
      {"mysql_clear_password",
       {"could not use requested auth plugin 'mysql_clear_password': this user requires clear "
        "text authentication. If you still want to use it, please add "
        "'allowCleartextPasswords=1' to your DSN"}},
      {"mysql_old_password",
       {"could not use requested auth plugin 'mysql_old_password': this user requires old "
        "password authentication. If you still want to use it, please add "
        "'allowOldPasswords=1' to your DSN. See also "}},
      {"auth_gssapi_client",
       {"unknown auth plugin:auth_gssapi_client",
        "could not use requested auth plugin 'auth_gssapi_client': this authentication plugin "
        "is not supported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    FakeMysqlServer server([&](FakeSession& s) {
      GreetingOptions g;
      g.plugin = c.plugin;
      s.SendGreeting(g);
      auto h = s.ReceiveHandshakeResponse();
      if (!h) return;
      if (h->plugin != "mysql_native_password") s.Fail("plugin " + h->plugin);
      if (!testing::VerifyNativePassword(g.scramble, kPassword, h->auth_response)) {
        s.Fail("bad native response");
      }
      s.SendOk(2);
      if (s.ExpectCommand(0x03, "SET NAMES utf8mb4")) s.SendOk(1);
    });
    Result<std::unique_ptr<Connection>> conn;
    // The connection is assigned from inside the capture, because the lines appear during the
    // login and WithStderr returns only the text.
    const std::string err = WithStderr([&] { conn = Connect(server); });
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the previous line was found, so the expected lines have to appear
      // in this order. Together with the newline count below, an extra line fails the test too.
      at = err.find(line, at);
      ASSERT_NE(at, std::string::npos) << "missing: " << line << "\nin: " << err;
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(c.lines.size()));
    EXPECT_EQ(err.find(kPassword), std::string::npos);
    ExpectNoFailures(server);
  }
}

// Over a plain connection the password travels only encrypted with the server's RSA key. Packet
// numbers in full caching_sha2: 0x04 at 2, key request 3, key 4, encrypted password 5, OK 6. For
// sha256_password the key request is already the handshake response, so the key comes at 2, the
// password at 3 and the OK at 4. The fast form needs no key and gets its OK at 3.
TEST(ConnectionAuthTest, CachingSha2FastAndFullAuthenticationAndSha256) {
  FakeRsaKey key;
  struct Case {
    std::string name;
    std::string plugin;
    bool full;
  } cases[] = {
      {"caching_sha2_password fast", "caching_sha2_password", false},
      {"caching_sha2_password full", "caching_sha2_password", true},
      {"sha256_password", "sha256_password", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      GreetingOptions g;
      g.plugin = c.plugin;
      s.SendGreeting(g);
      auto h = s.ReceiveHandshakeResponse();
      if (!h) return;
      if (h->plugin != c.plugin) s.Fail("plugin " + h->plugin);
      uint8_t seq = 2;
      if (c.plugin == "caching_sha2_password") {
        if (!testing::VerifyCachingSha2Password(g.scramble, kPassword, h->auth_response)) {
          s.Fail("bad caching_sha2 scramble");
        }
        s.Send(MoreData(c.full ? "\x04" : "\x03"), seq++);
        if (c.full) {
          auto request = s.Receive();
          if (!request || request->payload != "\x02" || request->sequence != seq) {
            s.Fail("no public key request");
            return;
          }
          ++seq;
        }
      } else if (h->auth_response != "\x01") {
        s.Fail("sha256_password did not ask for the key");
      }
      if (c.full) {
        s.Send(MoreData(key.public_pem()), seq++);
        auto encrypted = s.Receive();
        if (!encrypted || encrypted->sequence != seq) {
          s.Fail("no encrypted password");
          return;
        }
        ++seq;
        auto plain = key.Decrypt(encrypted->payload);
        std::string want = std::string(kPassword) + '\0';
        // Before encryption the client XORs the password, its final NUL included, with the
        // scramble repeated as often as needed. Here that is 22 characters plus the NUL against 20
        // scramble bytes, so bytes 20 to 22 use the scramble's first three again. Without the wrap
        // a long password would fail.
        for (size_t i = 0; i < want.size(); ++i) want[i] ^= g.scramble[i % g.scramble.size()];
        if (!plain || *plain != want) s.Fail("password did not decrypt");
      }
      s.SendOk(seq);
      if (s.ExpectCommand(0x03, "SET NAMES utf8mb4")) s.SendOk(1);
    });
    auto conn = Connect(server);
    EXPECT_TRUE(conn.has_value()) << conn.error().text();
    ExpectNoFailures(server);
  }
}

// Replaces the public key by something unusable. The client must not send the password in any form
// after that, so the script expects the connection to close. The first reply starts with 0x00 like
// an OK packet instead of 0x01, which only the reply's kind can tell; the other two are proper
// extra data without a key in it.
TEST(ConnectionAuthTest, FullAuthenticationFailures) {
  struct Case {
    std::string name;
    std::string plugin;
    std::string key_reply;  // sent where the public key is expected
    std::string want;
  } cases[] = {
      {"caching_sha2 unexpected reply", "caching_sha2_password",
       std::string("\x00\x00\x00\x02\x00\x00\x00", 7),
       "unexpect resp from server for caching_sha2_password perform full authentication"},
      {"caching_sha2 no PEM", "caching_sha2_password", MoreData("garbage"),
       "No Pem data found, data: garbage"},
      {"sha256 no PEM", "sha256_password", MoreData("garbage"), "no Pem data found, data: garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      GreetingOptions g;
      g.plugin = c.plugin;
      s.SendGreeting(g);
      if (!s.ReceiveHandshakeResponse()) return;
      uint8_t seq = 2;
      // For caching_sha2_password two packets come first, the request for full authentication at 2
      // and the client's key request at 3, so the bad key goes out as 4. For sha256_password it is
      // the direct answer to the handshake response, at 2.
      if (c.plugin == "caching_sha2_password") {
        s.Send(MoreData("\x04"), seq++);
        if (!s.Receive()) return;
        ++seq;
      }
      s.Send(c.key_reply, seq);
      if (!s.ClientClosed()) s.Fail("client went on");
    });
    auto conn = Connect(server);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().text(), c.want);
    ExpectNoFailures(server);
  }
}

TEST(ConnectionAuthTest, AuthSwitchIsFollowedOnce) {
  // Differs from the scramble of the greeting, so an answer still computed from the old one fails
  // the check.
  const std::string new_scramble = "ZYXWVUTSRQPONMLKJIHG";
  struct Case {
    std::string name;
    std::string first_switch;
    bool second_switch;
    std::string want_error;  // empty: login succeeds
  } cases[] = {
      {"to caching_sha2_password", AuthSwitch("caching_sha2_password", new_scramble), false, ""},
      {"second switch", AuthSwitch("mysql_native_password", new_scramble), true,
       "malformed packet"},
      {"switch without plug-in name", std::string(1, '\xFE'), false,
       "this user requires old password authentication. If you still want to use it, please "
       "add 'allowOldPasswords=1' to your DSN. See also "
       "https://dev.mysql.com/doc/refman/5.6/en/password-hashing.html"},
      {"switch to clear password", AuthSwitch("mysql_clear_password", ""), false,
       "this user requires clear text authentication. If you still want to use it, please add "
       "'allowCleartextPasswords=1' to your DSN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      s.SendGreeting();
      if (!s.ReceiveHandshakeResponse()) return;
      s.Send(c.first_switch, 2);
      // These are the two refused switches, which the client must leave unanswered. The
      // second-switch case also ends in an error, but its first switch is a valid one and has to
      // be answered before the script can send another.
      if (!c.want_error.empty() && !c.second_switch) {
        if (!s.ClientClosed()) s.Fail("client answered a refused switch");
        return;
      }
      auto answer = s.Receive();
      if (!answer || answer->sequence != 3) {
        s.Fail("no answer to the switch");
        return;
      }
      // One switch per login is the limit. The second one names a supported plug-in and a good
      // scramble, so its refusal as a malformed packet comes from its position alone.
      if (c.second_switch) {
        s.Send(AuthSwitch("mysql_native_password", new_scramble), 4);
        if (!s.ClientClosed()) s.Fail("client followed a second switch");
        return;
      }
      if (!testing::VerifyCachingSha2Password(new_scramble, kPassword, answer->payload)) {
        s.Fail("switch answer not scrambled with the new scramble");
      }
      // The switch had number 2 and the answer 3, so the fast success goes out as 4 and the OK as
      // 5. The plug-in reached through a switch has to handle these follow-up packets just as it
      // does when the greeting names it.
      s.Send(MoreData("\x03"), 4);
      s.SendOk(5);
      if (s.ExpectCommand(0x03, "SET NAMES utf8mb4")) s.SendOk(1);
    });
    auto conn = Connect(server);
    if (c.want_error.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().text();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().text(), c.want_error);
    }
    ExpectNoFailures(server);
  }
}

// The login itself has succeeded when SET NAMES fails, so the connection is in step and the client
// owes the server a quit command (0x01) before it drops it. The caller gets the server's error,
// not one about the closing.
TEST(ConnectionAuthTest, SetUpStatementFailureSendsQuit) {
  FakeMysqlServer server([](FakeSession& s) {
    s.SendGreeting();
    if (!s.ReceiveHandshakeResponse()) return;
    s.SendOk(2);
    if (!s.ExpectCommand(0x03, "SET NAMES utf8mb4")) return;
    s.SendError(1, 1115, "42000", "Unknown character set: 'utf8mb4'");
    s.ExpectCommand(0x01);
  });
  auto conn = Connect(server);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text(), "Error 1115 (42000): Unknown character set: 'utf8mb4'");
  ExpectNoFailures(server);
}

// --- commands on a logged-in connection -------------------------------------------------

using ::client_robot::testing::Packet;

// An OK packet byte by byte: header 0x00, one affected row, insert id 0, status 0x0002 in
// little-endian order and no warnings. The explicit length is needed because the literal starts
// with a NUL and would otherwise give an empty string.
const std::string kOk = std::string("\x00\x01\x00\x02\x00\x00\x00", 7);

// A column definition (Protocol::ColumnDefinition41).
std::string ColumnDefinition(std::string_view name, uint8_t type) {
  // The six strings are catalog, schema, table, original table, name and original name; only the
  // catalog and the name are filled in. The 0x0C that follows is the length of the fixed part:
  // collation 2, length 4, type 1, flags 2, decimals 1 and filler 2 make 12 bytes. A change to
  // these fields has to keep that sum.
  std::string p;
  for (std::string_view part : {std::string_view("def"), std::string_view(""), std::string_view(""),
                                std::string_view(""), name, std::string_view("")}) {
    AppendLengthEncodedString(p, part);
  }
  AppendLengthEncodedInt(p, 0x0C);
  AppendInt2(p, 45);
  AppendInt4(p, 255);
  AppendInt1(p, type);
  AppendInt2(p, 0);
  AppendInt1(p, 0);
  AppendInt2(p, 0);
  return p;
}

// A command goes out as packet 0, so its reply must start at 1; the first two cases send 5 and 0
// instead. After any of these faults the client can no longer tell where the next reply starts, so
// the connection must be closed. In the case without an end, an OK packet stands where the EOF
// after the definitions belongs.
TEST(ConnectionCommandTest, BrokenRepliesFailTheStatement) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
    bool closes;
    std::string line;  // client error line expected, if any
  } cases[] = {
      {"sequence higher", Packet(kOk, 5),
       "commands out of sync. Did you run multiple statements at once?", true, ""},
      {"sequence lower", Packet(kOk, 0), "commands out of sync. You can't run this command now",
       true, ""},
      {"zero-length packet", Packet("", 1), "invalid connection", true, ": malformed packet\n"},
      {"truncated OK", Packet(std::string("\x00\x01", 2), 1), "malformed packet", true, ""},
      {"column definitions missing their end",
       Packet("\x01", 1) + Packet(ColumnDefinition("c", 0xFD), 2) + Packet(kOk, 3),
       "malformed packet", true, ""},
      {"end of stream", "", "invalid connection", true, ": unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      if (!s.ServeLogin(kPassword)) return;
      if (!s.ExpectCommand(0x03, "DO 1")) return;
      // The cases carry complete packets with their headers, because Send would take a payload and
      // cannot express a wrong number in a run of packets. The empty reply stands for the server
      // hanging up, which the next line does.
      s.SendRaw(c.reply);
      if (c.reply.empty()) s.Close();
      s.ClientClosed();
    });
    auto conn = Connect(server);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    Result<OkPacket> r;
    const std::string err = WithStderr([&] { r = (*conn)->ExecText("DO 1"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ((*conn)->closed(), c.closes);
    // A line on standard error is expected exactly where the returned text is the general "invalid
    // connection": it then holds the cause that the error leaves out. Where the error names the
    // fault itself, nothing may be printed.
    if (c.line.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("[mysql] ", 0), 0u) << err;
      EXPECT_TRUE(err.ends_with(c.line)) << err;
    }
    (*conn)->Close();
    ExpectNoFailures(server);
  }
}

// The server asks for a file with 0xFB and waits for its content. The client has no such file
// registered, but it must still send an empty packet as the end of the file and read the server's
// final reply. Skipping either step would leave that reply to be taken for the answer to "DO 2".
TEST(ConnectionCommandTest, LocalFileRequestIsRefusedAndTheConnectionStaysInStep) {
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPassword)) return;
    if (!s.ExpectCommand(0x03, "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t")) return;
    s.Send("\xFB/etc/passwd", 1);
    auto empty = s.Receive();
    if (!empty || !empty->payload.empty() || empty->sequence != 2) {
      s.Fail("no empty packet after the file request");
      return;
    }
    // The command was 0, the file request 1 and the empty packet 2, so this reply is 3. Its error
    // 1148 is read and dropped: the caller sees the client's own reason, that the file is not
    // registered.
    s.SendError(3, 1148, "42000", "The used command is not allowed");
    if (s.ExpectCommand(0x03, "DO 2")) s.SendOk(1);
  });
  auto conn = Connect(server);
  ASSERT_TRUE(conn.has_value());
  auto r = (*conn)->ExecText("LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "local file '/etc/passwd' is not registered");
  EXPECT_TRUE((*conn)->ExecText("DO 2").has_value());
  ExpectNoFailures(server);
}

// "DO 1" is answered correctly, and its success must not depend on the extra packet behind the OK.
// The surplus is noticed when the next command is about to be written; sent over it, "DO 2" would
// take the stray OK as its own result.
TEST(ConnectionCommandTest, UnreadDataBeforeACommandIsABusyBuffer) {
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPassword)) return;
    if (!s.ExpectCommand(0x03, "DO 1")) return;
    // The OK and a stray packet in one write, so that both arrive together.
    s.SendRaw(Packet(kOk, 1) + Packet(kOk, 2));
    if (!s.ClientClosed()) s.Fail("client sent a command over unread data");
  });
  auto conn = Connect(server);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->ExecText("DO 1").has_value());
  Result<OkPacket> r;
  const std::string err = WithStderr([&] { r = (*conn)->ExecText("DO 2"); });
  ASSERT_FALSE(r.has_value());
  // The kind matters more than the text: kBadConnection says that the command did not go out,
  // which is what lets a Database try it on another connection.
  EXPECT_EQ(r.error().kind(), ErrorKind::kBadConnection);
  EXPECT_TRUE(err.ends_with(": busy buffer\n")) << err;
  EXPECT_TRUE((*conn)->closed());
  // A command on the closed connection reaches nothing either.
  const std::string again = WithStderr([&] { r = (*conn)->ExecText("DO 3"); });
  EXPECT_EQ(r.error().kind(), ErrorKind::kBadConnection);
  EXPECT_TRUE(again.ends_with(": invalid connection\n")) << again;
  ExpectNoFailures(server);
}

// The size is checked before a byte is written, so the connection stays in step and usable. The
// script proves it: the first command it sees after the login is "DO 1", with nothing of the large
// statement before it.
TEST(ConnectionCommandTest, OversizedStatementIsRefusedBeforeSending) {
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPassword)) return;
    if (s.ExpectCommand(0x03, "DO 1")) s.SendOk(1);
  });
  auto conn = Connect(server);
  ASSERT_TRUE(conn.has_value());
  const std::string huge(kMaxSendPayload, 'x');  // with the command byte: one byte too many
  auto r = (*conn)->ExecText(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "packet for query is too large. Try adjusting the 'max_allowed_packet' variable on "
            "the server");
  EXPECT_TRUE((*conn)->ExecText("DO 1").has_value());
  ExpectNoFailures(server);
}

TEST(ConnectionCommandTest, PreparedStatementIsPreparedExecutedAndClosed) {
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPassword)) return;
    if (!s.ExpectCommand(0x16, "INSERT INTO t VALUES (?, ?)")) return;
    // PREPARE_OK: id 9, no columns, two parameters, then their definitions and EOF.
    s.Send(std::string("\x00\x09\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00", 12), 1);
    // Both parameters get the same definition, as packets 2 and 3. The client has to read them and
    // the EOF at 4 although it uses its own parameter types, or they would be left in front of the
    // reply to the execute.
    const std::string param_def = ColumnDefinition("?", 0xFD);
    s.Send(param_def, 2);
    s.Send(param_def, 3);
    s.SendEof(4);
    auto exec = s.Receive();
    // The size is tested first so that the substr below stays in range. An execute is 0x17
    // followed by the statement id as four little-endian bytes, here 09 00 00 00 as given in the
    // prepare reply.
    if (!exec || exec->payload.size() < 5 || exec->payload[0] != '\x17' ||
        exec->payload.substr(1, 4) != std::string("\x09\x00\x00\x00", 4)) {
      s.Fail("no execute of statement 9");
      return;
    }
    s.SendOk(1, 1, 77);
    // The close (0x19) gets no reply, so the script goes directly on to the ping. A client that
    // waited for an answer to the close would hang here.
    if (!s.ExpectCommand(0x19)) return;
    if (s.ExpectCommand(0x0E)) s.SendOk(1);
  });
  auto conn = Connect(server);
  ASSERT_TRUE(conn.has_value());
  const Param params[] = {int64_t{1}, std::string_view("a")};
  auto r = (*conn)->ExecPrepared("INSERT INTO t VALUES (?, ?)", params);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->affected_rows, 1u);
  EXPECT_EQ(r->last_insert_id, 77u);
  EXPECT_TRUE((*conn)->Ping().has_value());
  ExpectNoFailures(server);
}

// A statement kept prepared is executed again without a new prepare and without a
// close. When the server has lost it (error 1243: nothing was executed), it is prepared
// again and executed once more; a second loss in a row is the statement's error.
TEST(ConnectionCommandTest, KeptStatementIsExecutedAgainAndPreparedAnewWhenLost) {
  constexpr char kInsert[] = "INSERT INTO t VALUES (?)";
  FakeMysqlServer server([&](FakeSession& s) {
    if (!s.ServeLogin(kPassword)) return;
    // Answers a prepare with the given id, no columns and one parameter. The reply has 12 bytes:
    // status 0, the id in four bytes, two bytes of column count, 01 00 for the parameters, a
    // filler and two bytes of warnings. Only the lowest id byte varies, so ids must stay below
    // 256. A false result makes the script stop at the first command out of turn.
    const auto prepare = [&](uint8_t id) {
      if (!s.ExpectCommand(0x16, kInsert)) return false;
      s.Send(std::string("\x00", 1) + static_cast<char>(id) +
                 std::string("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 10),
             1);
      s.Send(ColumnDefinition("?", 0xFD), 2);
      s.SendEof(3);
      return true;
    };
    const auto execute = [&](uint8_t id) {
      auto exec = s.Receive();
      if (!exec || exec->payload.size() < 5 || exec->payload[0] != '\x17' ||
          static_cast<uint8_t>(exec->payload[1]) != id) {
        s.Fail("no execute of statement " + std::to_string(id) + " (a prepare or close?)");
        return false;
      }
      return true;
    };
    const auto lost = [&](uint8_t id) {
      s.SendError(1, 1243, "HY000",
                  "Unknown prepared statement handler (" + std::to_string(id) +
                      ") given to mysqld_stmt_execute");
    };
    // How the calls below map to this script: the first prepares 9 and gets 70, the second only
    // executes 9 and gets 71. The third finds 9 lost, prepares 10 and gets 72. The fourth finds 10
    // lost, prepares 11 and loses that as well, so it fails. A repeated execute is harmless here
    // because a lost statement has not run.
    if (!prepare(9) || !execute(9)) return;
    s.SendOk(1, 1, 70);
    if (!execute(9)) return;
    s.SendOk(1, 1, 71);
    if (!execute(9)) return;
    lost(9);
    if (!prepare(10) || !execute(10)) return;
    s.SendOk(1, 1, 72);
    if (!execute(10)) return;
    lost(10);
    if (!prepare(11) || !execute(11)) return;
    lost(11);
    // The plain form prepares and closes as ever, leaving the kept statement alone.
    if (!prepare(12) || !execute(12)) return;
    s.SendOk(1, 1, 73);
    if (!s.ExpectCommand(0x19)) return;
    if (s.ExpectCommand(0x0E)) s.SendOk(1);
  });
  auto conn = Connect(server);
  ASSERT_TRUE(conn.has_value());
  const Param params[] = {int64_t{1}};
  for (uint64_t expected_id : {70, 71, 72}) {
    auto r = (*conn)->ExecPrepared(kInsert, params, Preparation::kKept);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->last_insert_id, expected_id);
  }
  // The fourth call stops after one new prepare; without that limit a server that keeps losing
  // statements would hold the client in a loop. The caller gets the server's own error 1243, and
  // the connection stays open because the exchange itself was in order.
  auto twice_lost = (*conn)->ExecPrepared(kInsert, params, Preparation::kKept);
  ASSERT_FALSE(twice_lost.has_value());
  ASSERT_TRUE(twice_lost.error().server().has_value());
  EXPECT_EQ(twice_lost.error().server()->number, 1243);
  EXPECT_FALSE((*conn)->closed());
  auto plain = (*conn)->ExecPrepared(kInsert, params);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_TRUE((*conn)->Ping().has_value());
  ExpectNoFailures(server);
}

// --- the database handle over the fake server ---------------------------------------

// A handle opened with standard output and standard error captured.
struct CapturedOpen {
  // The order of the fields matters: callers unpack the result with structured bindings as db, out
  // and err.
  Result<std::unique_ptr<Database>> db;
  std::string out;
  std::string err;
};

CapturedOpen OpenCapturingOutput(const std::string& description) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both streams are captured because a failed open can report on each: the trace message goes to
  // standard output and client error lines go to standard error. Both captures are ended before
  // returning, whatever the outcome, so the caller can print and assert freely.
  auto db = Database::Open(description);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(db), std::move(out), std::move(err)};
}

// Serves a login and SELECT VERSION(), as Open begins.
bool ServeLoginAndVersion(FakeSession& s) {
  // The version comes as a text result set in five packets: column count 1, definition 2, EOF 3,
  // the row 4 and EOF 5. In the row, 0x14 is the length of the 20 characters that follow; it
  // stands in a literal of its own because the digits after it would otherwise be read as part of
  // the hex escape. A changed version text needs a changed length.
  if (!s.ServeLogin(kPassword)) return false;
  if (!s.ExpectCommand(0x03, "SELECT VERSION()")) return false;
  s.Send("\x01", 1);
  s.Send(ColumnDefinition("VERSION()", 0xFD), 2);
  s.SendEof(3);
  s.Send(
      "\x14"
      "10.11.6-MariaDB-fake",
      4);
  s.SendEof(5);
  return true;
}

// Serves a login, SELECT VERSION() and the ping of Open.
bool ServeOpen(FakeSession& s) {
  // Only the first connection of a handle is served this way. Connections dialled later get
  // ServeLogin alone, so a version query or ping on one of them would fail its script.
  if (!ServeLoginAndVersion(s)) return false;
  if (!s.ExpectCommand(0x0E)) return false;
  s.SendOk(1);
  return true;
}

// Follows one statement through its three attempts. Two idle connections have been reset by the
// server, so "DO 1" fails on both before it is sent, and a third connection is dialled. That one
// either serves it or turns out busy too, and then the caller gets the error without a fourth
// attempt. Hence three accepted connections in both runs.
TEST(DatabaseAttemptsTest, CommandThatCannotBeWrittenIsTriedOnIdleThenNewConnections) {
  for (const bool third_serves : {false, true}) {
    SCOPED_TRACE(third_serves ? "third connection serves" : "third connection is busy");
    std::promise<void> reset_now;
    std::shared_future<void> reset_signal = reset_now.get_future().share();
    // One promise for each of the sessions 0 and 1, picked by index. Session 2 returns before it
    // gets there, so it must not be made to reach the end of the script.
    std::promise<void> reset_done[2];
    FakeMysqlServer server([&](FakeSession& s) {
      if (s.index() == 2) {
        if (third_serves) {
          if (!s.ServeLogin(kPassword)) return;
          if (s.ExpectCommand(0x03, "DO 1")) s.SendOk(1);
          return;
        }
        // Login whose last reply leaves a stray packet behind.
        s.SendGreeting();
        // The stray packet follows the reply to SET NAMES, the last one of the login. The login
        // therefore succeeds, and the leftover is found only when "DO 1" is about to be written,
        // which makes this attempt fail like the other two without anything sent.
        if (!s.ReceiveHandshakeResponse()) return;
        s.SendOk(2);
        if (!s.ExpectCommand(0x03, "SET NAMES utf8mb4")) return;
        s.SendRaw(Packet(kOk, 1) + Packet(kOk, 2));
        s.ClientClosed();
        return;
      }
      if (s.index() == 0 ? !ServeOpen(s) : !s.ServeLogin(kPassword)) return;
      if (!s.ExpectCommand(0x03, "START TRANSACTION")) return;
      s.SendOk(1);
      if (!s.ExpectCommand(0x03, "COMMIT")) return;
      s.SendOk(1);
      // The reset waits until both transactions are committed and their connections are idle. An
      // earlier one would hit a COMMIT that is still under way and fail the test in the wrong
      // place.
      reset_signal.wait();
      s.Reset();
      reset_done[s.index()].set_value();
    });
    auto db = Database::Open(server.Description(kPassword));
    ASSERT_TRUE(db.has_value()) << db.error().text();
    {
      // Both transactions are open at the same time, which forces the handle to use two
      // connections. Begun one after the other's commit, they would share one, and session 1 would
      // never exist.
      auto tx1 = (*db)->Begin();
      auto tx2 = (*db)->Begin();
      ASSERT_TRUE(tx1.has_value() && tx2.has_value());
      ASSERT_TRUE(tx1->Commit().has_value());
      ASSERT_TRUE(tx2->Commit().has_value());
    }
    reset_now.set_value();
    // The statement may run only after both resets have been made. Otherwise it could still be
    // written to a connection that looks healthy, and such a statement is not tried again.
    reset_done[0].get_future().wait();
    reset_done[1].get_future().wait();
    Result<ExecResult> r;
    const std::string err = WithStderr([&] { r = (*db)->Execute("DO 1"); });
    if (third_serves) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "driver: bad connection");
      EXPECT_TRUE(err.ends_with(": busy buffer\n")) << err;
    }
    EXPECT_EQ(server.accepted(), 3);
    db->reset();
    ExpectNoFailures(server);
  }
}

// Counterpart to the attempts above: here the command was written before the connection ended, and
// the server may have executed it. Running it again could apply it twice, so the error goes to the
// caller after one attempt. It reads "invalid connection" rather than "driver: bad connection".
TEST(DatabaseAttemptsTest, StatementOnAConnectionClosedByTheServerIsNotRepeated) {
  FakeMysqlServer server([](FakeSession& s) {
    if (s.index() == 0) {
      if (!ServeOpen(s)) return;
      if (!s.ExpectCommand(0x03, "START TRANSACTION")) return;
      s.SendOk(1);
      s.ExpectCommand(0x03, "DO 1");
      s.Close();  // the command went out; its reply never comes
      return;
    }
    if (!s.ServeLogin(kPassword)) return;
    if (s.ExpectCommand(0x03, "DO 2")) s.SendOk(1);
  });
  auto db = Database::Open(server.Description(kPassword));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  {
    // The transaction is confined to this block so that its dead connection is given back before
    // the next statement. That one must then find no idle connection and dial the second session,
    // which expects "DO 2" right after its login.
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx.has_value());
    Result<ExecResult> r;
    const std::string err = WithStderr([&] { r = tx->Execute("DO 1"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invalid connection");
    EXPECT_TRUE(err.ends_with(": unexpected EOF\n")) << err;
    // Commit sends nothing on the closed connection.
    auto commit = tx->Commit();
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(commit.error().text(), "invalid connection");
  }
  // The next statement runs on a new connection.
  EXPECT_TRUE((*db)->Execute("DO 2").has_value());
  EXPECT_EQ(server.accepted(), 2);
  db->reset();
  ExpectNoFailures(server);
}

// A server that will not serve a connection any more says so with an SQL state of class 08
// (a Galera node outside the primary component: 1047, 08S01). The statement fails as it
// is, nothing is sent again, and the connection is quit at once instead of kept idle, so
// the next statement dials again (and behind a proxy may reach a healthy node). Other server
// errors leave the connection in use.
TEST(DatabaseAttemptsTest, ConnectionExceptionClosesTheConnectionWithoutRepeatingTheStatement) {
  // The first two cases have states that begin with 08, the others do not; the error number plays
  // no part in the choice. Both kinds are sent as ordinary error packets on a connection that is
  // still in step, so only the state tells the client to let go of it.
  struct Case {
    const char* name;
    uint16_t number;
    const char* state;
    const char* message;
    bool closes;
  } cases[] = {
      {"Galera node outside the primary component", 1047, "08S01",
       "WSREP has not yet prepared node for application use", true},
      {"server shutting down", 1053, "08S01", "Server shutdown in progress", true},
      {"missing table", 1146, "42S02", "Table 'pexaro_db.t' doesn't exist", false},
      {"lock wait timeout", 1205, "HY000", "Lock wait timeout exceeded", false},
  };
  for (const Case& c : cases) {
    for (const bool in_transaction : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (in_transaction ? ", in a transaction" : ""));
      FakeMysqlServer server([&](FakeSession& s) {
        if (s.index() == 0) {
          if (!ServeOpen(s)) return;
          if (in_transaction) {
            if (!s.ExpectCommand(0x03, "START TRANSACTION")) return;
            s.SendOk(1);
          }
          if (!s.ExpectCommand(0x03, "DO 1")) return;
          s.SendError(1, c.number, c.state, c.message);
          if (in_transaction) {
            // The rollback still goes out, as on any failed statement.
            if (!s.ExpectCommand(0x03, "ROLLBACK")) return;
            // The rollback is refused with the same error, and that must reach the caller too. The
            // connection stays with the transaction until then; a quit sent right after the failed
            // "DO 1" would appear here in place of ROLLBACK.
            s.SendError(1, c.number, c.state, c.message);
          }
          if (c.closes) {
            // Let go at once with the quit command; nothing is sent again.
            if (s.ExpectCommand(0x01) && !s.ClientClosed()) s.Fail("client went on after quit");
            return;
          }
        } else if (!s.ServeLogin(kPassword)) {
          return;
        }
        // Two ways lead here: the first session, if its connection was kept, and the second one
        // after its login, if the first was quit. In each run exactly one of them serves "DO 2".
        if (s.ExpectCommand(0x03, "DO 2")) s.SendOk(1);
      });
      auto db = Database::Open(server.Description(kPassword));
      ASSERT_TRUE(db.has_value()) << db.error().text();
      const std::string text = fmt::format("Error {} ({}): {}", c.number, c.state, c.message);
      const std::string err = WithStderr([&] {
        if (in_transaction) {
          // The transaction ends with the enclosing lambda, before "DO 2" is executed. If it still
          // held its connection at that point, a second one would be dialled in the cases that
          // keep the first, and the count of accepted connections would be 2 instead of 1.
          auto tx = (*db)->Begin();
          ASSERT_TRUE(tx.has_value()) << tx.error().text();
          auto r = tx->Execute("DO 1");
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().text(), text);
          auto rollback = tx->Rollback();
          ASSERT_FALSE(rollback.has_value());
          EXPECT_EQ(rollback.error().text(), text);
        } else {
          auto r = (*db)->Execute("DO 1");
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().text(), text);
        }
      });
      EXPECT_EQ(err, "") << "a server's answer is no client error";
      auto next = (*db)->Execute("DO 2");
      EXPECT_TRUE(next.has_value()) << next.error().text();
      EXPECT_EQ(server.accepted(), c.closes ? 2 : 1);
      db->reset();
      ExpectNoFailures(server);
    }
  }
}

// Answers the prepare of a one-value statement with `id`, then its execute with OK.
bool ServeOneValueInsert(FakeSession& s, uint8_t id) {
  // Stops after the execute and leaves the close of the statement unread, so that each caller can
  // check for itself when the close arrives.
  if (!s.ExpectCommand(0x16, "INSERT INTO t VALUES (?)")) return false;
  s.Send(std::string("\x00", 1) + static_cast<char>(id) +
             std::string("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 10),
         1);
  s.Send(ColumnDefinition("?", 0xFD), 2);
  s.SendEof(3);
  auto exec = s.Receive();
  if (!exec || exec->payload.size() < 5 || exec->payload[0] != '\x17' ||
      static_cast<uint8_t>(exec->payload[1]) != id) {
    s.Fail("no execute of statement " + std::to_string(id));
    return false;
  }
  s.SendOk(1, 1, 77);
  return true;
}

// The close of a prepared statement gets no reply, so nothing waits for it; it must
// still reach the server before its connection goes idle, and before the transaction's
// COMMIT, or every statement would stay open on the server.
TEST(DatabaseStatementCloseTest, CloseReachesTheServerBeforeIdlingAndBeforeCommit) {
  // The promise is what makes the first half of the test strict. The main thread sends nothing
  // between its first statement and this signal, so a close held back until the next command would
  // not arrive and the wait of ten seconds would run out.
  std::promise<void> closed_before_idle;
  auto closed_signal = closed_before_idle.get_future();
  FakeMysqlServer server([&](FakeSession& s) {
    if (!ServeOpen(s)) return;
    if (!ServeOneValueInsert(s, 9)) return;
    auto close = s.Receive();
    // A close is 0x19 and the statement id in four little-endian bytes: 09 for the first
    // statement, 0x0A for statement 10 below. Comparing the whole payload shows that the right
    // statement is closed, not just any.
    if (!close || close->payload != std::string("\x19\x09\x00\x00\x00", 5)) {
      s.Fail("no close of statement 9 after the handle's statement");
      return;
    }
    closed_before_idle.set_value();
    if (!s.ExpectCommand(0x03, "START TRANSACTION")) return;
    s.SendOk(1);
    if (!ServeOneValueInsert(s, 10)) return;
    // Inside a transaction the connection does not go idle after the statement, so another point
    // applies: the close has to come before COMMIT. The script reads strictly in order and would
    // report a COMMIT found here.
    close = s.Receive();
    if (!close || close->payload != std::string("\x19\x0A\x00\x00\x00", 5)) {
      s.Fail("no close of statement 10 before COMMIT");
      return;
    }
    if (s.ExpectCommand(0x03, "COMMIT")) s.SendOk(1);
  });
  auto db = Database::Open(server.Description(kPassword));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  const Param params[] = {int64_t{1}};
  auto r = (*db)->Execute("INSERT INTO t VALUES (?)", params);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Nothing else is sent now: the close must already be on its way.
  ASSERT_EQ(closed_signal.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the idle connection still owes the server the statement's close";
  {
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    auto in_tx = tx->Execute("INSERT INTO t VALUES (?)", params);
    ASSERT_TRUE(in_tx.has_value()) << in_tx.error().text();
    auto commit = tx->Commit();
    EXPECT_TRUE(commit.has_value()) << commit.error().text();
  }
  db->reset();
  ExpectNoFailures(server);
}

// A reply of several packets, numbered on from sequence 1, to be sent in one write so
// that all of it arrives together.
class Reply {
 public:
  // Zero affected rows and insert id 0, then the status, then no warnings. The status decides
  // whether the reply ends here or another result set follows.
  Reply& Ok(uint16_t status) {
    std::string p(1, '\0');
    AppendLengthEncodedInt(p, 0);
    AppendLengthEncodedInt(p, 0);
    AppendInt2(p, status);
    AppendInt2(p, 0);
    return Add(p);
  }
  // A text result set of one column; `end_status` goes into its closing EOF.
  Reply& TextRows(uint8_t type, const std::vector<std::string>& values, uint16_t end_status) {
    // Order within a set: column count, definition, EOF, rows, closing EOF. The first EOF has the
    // plain status; only the closing one says whether more follows. Packet numbers run on into a
    // following set, because no new command comes in between, so chained calls must use the same
    // object.
    Add("\x01");
    Add(ColumnDefinition("v", type));
    Eof(0x0002);
    for (const std::string& value : values) {
      std::string row;
      AppendLengthEncodedString(row, value);
      Add(row);
    }
    return Eof(end_status);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  Reply& Eof(uint16_t status) {
    // Here the warnings stand before the status, the reverse of the order in an OK packet.
    std::string p(1, '\xFE');
    AppendInt2(p, 0);
    AppendInt2(p, status);
    return Add(p);
  }
  Reply& Add(std::string_view payload) {
    bytes_ += Packet(payload, sequence_++);
    return *this;
  }

  std::string bytes_;
  // Wraps after 255 to 0, as packet numbers do in the protocol. The reply with 3000 rows has 3004
  // packets, so it passes through the wrap 11 times and its last packet has number 188.
  uint8_t sequence_ = 1;
};

constexpr uint16_t kMoreResults = 0x0008 | 0x0002;  // more results, autocommit

std::vector<std::string> Numbers(int count) {
  std::vector<std::string> numbers;
  for (int i = 1; i <= count; ++i) numbers.push_back(std::to_string(i));
  return numbers;
}

// Whatever remains of a reply when its reader stops (rows closed early, a value that
// cannot be read, result sets announced after the first) is read and dropped, so the
// next statement runs on the same connection.
TEST(DatabaseRowsTest, WhatRemainsOfAReplyIsReadBeforeTheNextStatement) {
  // Three ways to leave a reply unfinished: Execute, which ignores rows, reading until Next ends
  // or fails, and closing after one row. In each case the connection has to be at the end of the
  // reply before it is used again.
  enum class Reading { kExecute, kToTheEnd, kCloseAfterOneRow };
  struct Case {
    std::string name;
    std::string reply;
    Reading reading;
    // Only rows of the first result set count. With two further sets after {"1", "2"}, reading to
    // the end still gives 2, and the "x" is dropped. In the date case the first row is read and
    // the second fails, so this is 1.
    int rows_read;
    std::string error;  // of the reading, if any
  } cases[] = {
      {"rows closed after the first of many",
       Reply().TextRows(kTypeLongLong, Numbers(3000), 0x0002).bytes(), Reading::kCloseAfterOneRow,
       1, ""},
      {"rows closed before a date that cannot be read",
       Reply().TextRows(kTypeDate, {"2024-03-05", "not a date", "2024-03-07"}, 0x0002).bytes(),
       Reading::kCloseAfterOneRow, 1, ""},
      {"rows read on into dates that cannot be read",
       Reply()
           .TextRows(kTypeDate,
                     {"2024-03-05", "not a date", "2024-03-07", "nor this", "2024-03-09"}, 0x0002)
           .bytes(),
       Reading::kToTheEnd, 1, "invalid time string: not a date"},
      {"further result sets after the rows",
       Reply()
           .TextRows(kTypeLongLong, {"1", "2"}, kMoreResults)
           .TextRows(kTypeVarString, {"x"}, kMoreResults)
           .Ok(0x0002)
           .bytes(),
       Reading::kToTheEnd, 2, ""},
      {"further result sets after rows closed early",
       Reply()
           .TextRows(kTypeLongLong, {"1", "2"}, kMoreResults)
           .TextRows(kTypeVarString, {"x"}, 0x0002)
           .bytes(),
       Reading::kCloseAfterOneRow, 1, ""},
      {"further result sets after an OK",
       Reply().Ok(kMoreResults).TextRows(kTypeVarString, {"x"}, kMoreResults).Ok(0x0002).bytes(),
       Reading::kExecute, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      if (!ServeOpen(s) || !s.ExpectCommand(0x03, "CALL p()")) return;
      s.SendRaw(c.reply);
      // Served by the same session, directly after the reply. If anything of it were left unread,
      // the client would find a busy buffer, give up this connection and dial another, and the
      // session would not see "DO 1".
      if (s.ExpectCommand(0x03, "DO 1")) s.SendOk(1);
    });
    auto db = Database::Open(server.Description(kPassword));
    ASSERT_TRUE(db.has_value()) << db.error().text();
    const std::string err = WithStderr([&] {
      if (c.reading == Reading::kExecute) {
        auto r = (*db)->Execute("CALL p()");
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return;
      }
      auto rows = (*db)->Query("CALL p()");
      ASSERT_TRUE(rows.has_value()) << rows.error().text();
      int read = 0;
      std::string error;
      // Next has three outcomes: an error, a row, or false at the end of the set. When closing
      // early, the loop stops after one row without asking for the next, so a bad date in the
      // second row is never decoded here.
      while (c.reading == Reading::kToTheEnd || read < 1) {
        auto next = rows->Next();
        if (!next) {
          error = next.error().text();
          break;
        }
        if (!*next) break;
        ++read;
      }
      EXPECT_EQ(read, c.rows_read);
      EXPECT_EQ(error, c.error);
      // Closing has to succeed even after a failed row and with more bad dates ahead ("nor this"):
      // the remaining rows are dropped without decoding them, so they cannot produce an error.
      auto closed = rows->Close();
      EXPECT_TRUE(closed.has_value()) << closed.error().text();
    });
    auto next = (*db)->Execute("DO 1");
    EXPECT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(err, "");
    EXPECT_EQ(server.accepted(), 1);
    db->reset();
    ExpectNoFailures(server);
  }
}

// The idle limit is seen from the server's side: sessions 0 and 1 get a second transaction, and
// session 2 gets a quit after its first. All three end with a quit, the first two only when the
// handle is released.
TEST(DatabasePoolTest, KeepsTwoIdleConnectionsAndQuitsTheThird) {
  FakeMysqlServer server([](FakeSession& s) {
    if (s.index() == 0 ? !ServeOpen(s) : !s.ServeLogin(kPassword)) return;
    // Connections 0 and 1 stay idle and serve a second transaction; 2 is quit.
    const int transactions = s.index() == 2 ? 1 : 2;
    for (int i = 0; i < transactions; ++i) {
      if (!s.ExpectCommand(0x03, "START TRANSACTION")) return;
      s.SendOk(1);
      if (!s.ExpectCommand(0x03, "COMMIT")) return;
      s.SendOk(1);
    }
    if (s.ExpectCommand(0x01) && !s.ClientClosed()) s.Fail("client went on after quit");
  });
  auto db = Database::Open(server.Description(kPassword));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  std::vector<Transaction> txs;
  // Three transactions held open at once need three connections, so the limit applies to idle
  // connections and not to those in use.
  for (int i = 0; i < 3; ++i) {
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    txs.push_back(std::move(*tx));
  }
  EXPECT_EQ(server.accepted(), 3);
#ifndef _WIN32
  // Every connection carries keep-alive probes after 15 s of silence, every 15 s. (Winsock
  // sets them but has no way to read them back.)
  EXPECT_EQ(testing::KeepAliveOfConnectionsTo(server.port()),
            std::vector<testing::KeepAliveSettings>(
                3, {.on = true, .idle_seconds = 15, .interval_seconds = 15}));
#endif
  // Committed in the order they were opened, so connections 0 and 1 are back first and fill the
  // idle places. In another order a different connection would be quit, and the script for session
  // 2 would not fit.
  for (auto& tx : txs) ASSERT_TRUE(tx.Commit().has_value());
  txs.clear();
  // The two idle connections serve two transactions at once; nothing new is opened.
  for (int i = 0; i < 2; ++i) {
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    txs.push_back(std::move(*tx));
  }
  for (auto& tx : txs) ASSERT_TRUE(tx.Commit().has_value());
  EXPECT_EQ(server.accepted(), 3);
  txs.clear();  // transactions never outlive their handle
  // Releasing the handle sends the quit that sessions 0 and 1 are waiting for; it has to come
  // before the server is finished.
  db->reset();
  ExpectNoFailures(server);
}

TEST(DatabaseOpenTest, UnreachableServerIsOneConnectAndOneTraceMessage) {
  uint16_t port;
  {
    // The server is created only to obtain a port and is gone at the end of the block, so nothing
    // listens there any more and the connect is refused at once instead of running into a timeout.
    FakeMysqlServer closed([](FakeSession&) {});
    port = closed.port();
  }
  const std::string description = "robot:" + std::string(kPassword) +
                                  "@tcp(127.0.0.1:" + std::to_string(port) +
                                  ")/pexaro_db?parseTime=True";
  ::testing::internal::CaptureStdout();
  auto db = Database::Open(description);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(db.has_value());
#ifdef _WIN32
  // Windows names its connect call ConnectEx; 10061 is WSAECONNREFUSED.
  const std::string reason = "connectex: " + platform::TcpSocket::ErrorText(10061);
#else
  const std::string reason = "connect: Connection refused";
#endif
  const std::string want = "dial tcp 127.0.0.1:" + std::to_string(port) + ": " + reason;
  EXPECT_EQ(db.error().text(), want);
  // The trace repeats the returned error in full. The description given to Open contains the
  // password, and so the output is also searched for it.
  EXPECT_NE(out.find("failed to initialize database, got error " + want), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

// The login and the version query succeed, so the ping is the only step left that can fail. The
// same text must come back as the error and end the trace message. One accepted connection shows
// that a ping which reached the server is not repeated.
TEST(DatabaseOpenTest, FailedPingIsTracedAndReturned) {
  struct Case {
    std::string name;
    std::function<void(FakeSession&)> answer_ping;
    std::string want;
    std::string line;  // client error line expected, if any
  } cases[] = {
      // The connection stays usable, so releasing the failed handle quits it.
      {"error reply",
       [](FakeSession& s) {
         s.SendError(1, 1053, "08S01", "Server shutdown in progress");
         if (s.ExpectCommand(0x01)) s.ClientClosed();
       },
       "Error 1053 (08S01): Server shutdown in progress", ""},
      // The ping reached the server: no new attempt.
      {"connection closed instead of a reply", [](FakeSession& s) { s.Close(); },
       "invalid connection", ": unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server([&](FakeSession& s) {
      if (ServeLoginAndVersion(s) && s.ExpectCommand(0x0E)) c.answer_ping(s);
    });
    auto [db, out, err] = OpenCapturingOutput(server.Description(kPassword));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().text(), c.want);
    // The trace names the source file that called Database::Open, here through
    // OpenCapturingOutput. Moving that helper to another file changes the expected name.
    EXPECT_NE(out.find("connection_test.cpp:"), std::string::npos) << out;
    EXPECT_TRUE(
        out.ends_with("[error] \33[0mfailed to initialize database, got error " + c.want + "\n"))
        << out;
    if (c.line.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.ends_with(c.line)) << err;
    }
    ExpectNoFailures(server);
    EXPECT_EQ(server.accepted(), 1);
  }
}

// Covers the three places where a text can get out: the returned error, the trace on standard
// output and the client error lines. The scripts fail the login in different ways, and the second
// also makes the client report a refused plug-in. The search is for the whole password, so a part
// of it would not be noticed.
TEST(DatabaseOpenTest, PasswordAppearsInNoErrorTextOrLine) {
  struct Case {
    std::string name;
    std::function<void(FakeSession&)> script;
  } cases[] = {
      {"access denied",
       [](FakeSession& s) {
         s.SendGreeting();
         if (s.ReceiveHandshakeResponse()) {
           s.SendError(2, 1045, "28000", "Access denied for user 'robot'@'localhost'");
         }
       }},
      {"refused plug-in then denied",
       [](FakeSession& s) {
         GreetingOptions g;
         g.plugin = "mysql_clear_password";
         s.SendGreeting(g);
         if (s.ReceiveHandshakeResponse()) s.SendError(2, 1045, "28000", "Access denied");
       }},
      {"zero-length packet after login",
       [](FakeSession& s) {
         s.SendGreeting();
         if (s.ReceiveHandshakeResponse()) s.Send("", 2);
         s.ClientClosed();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMysqlServer server(c.script);
    auto [db, out, err] = OpenCapturingOutput(server.Description(kPassword));
    ASSERT_FALSE(db.has_value());
    // An empty error text would pass the searches below without proving anything, so there has to
    // be one.
    EXPECT_FALSE(db.error().text().empty());
    EXPECT_EQ(db.error().text().find(kPassword), std::string::npos) << db.error().text();
    EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
    EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
    ExpectNoFailures(server);
  }
}

}  // namespace
}  // namespace client_robot::mysql
