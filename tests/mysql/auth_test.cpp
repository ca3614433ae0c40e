// Authentication responses: scrambles checked against independently computed values,
// refusals, and the RSA encryption of the password.
#include "mysql/auth.h"

#include <gtest/gtest.h>

#include "mysql/protocol/packet_codec.h"
#include "support/fake_mysql_server.h"

namespace client_robot::mysql {
namespace {

// Reading the bytes as unsigned char matters: a negative char would give a negative index into the
// digits. The byte 0x99 becomes "99".
std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

constexpr std::string_view kScramble = "abcdefghij0123456789";

// Fixed values catch an error that the client code and the fake server's check might share; the
// check then covers a password with bytes beyond ASCII.
TEST(AuthTest, ScramblesMatchKnownValuesAndServerChecks) {
  EXPECT_EQ(Hex(ScrambleNativePassword(kScramble, "secret")),
            "99db25ccb2a625f0e7cf4ce2e895ef9609dfe5e4");
  EXPECT_EQ(Hex(ScrambleCachingSha2Password(kScramble, "secret")),
            "bd7d89fc1c297010da753d08822e9e48d3eafbb6e68e1f9b403be12dc5687a40");
  // A scramble with a trailing NUL, as some greetings carry it, uses its 20 bytes.
  const std::string with_nul = std::string(kScramble) + '\0';
  EXPECT_EQ(ScrambleNativePassword(with_nul, "secret"),
            ScrambleNativePassword(kScramble, "secret"));
  EXPECT_TRUE(testing::VerifyNativePassword(kScramble, "p@ss:wörd",
                                            ScrambleNativePassword(kScramble, "p@ss:wörd")));
  // An empty password is answered with an empty response, not with the hash of an empty string.
  EXPECT_EQ(ScrambleNativePassword(kScramble, ""), "");
  EXPECT_EQ(ScrambleCachingSha2Password(kScramble, ""), "");
}

// Compared to the letter below, and the same with and without TLS.
constexpr const char* kClearRefusal =
    "this user requires clear text authentication. If you still want to use it, please add "
    "'allowCleartextPasswords=1' to your DSN";

TEST(AuthTest, FirstResponsesAndRefusals) {
  // An empty error marks a case as accepted, even when the response is empty too, as for
  // mysql_native_password without a password. The single NUL is built with a count because a
  // string made from the literal "\0" would be empty.
  struct Case {
    std::string plugin;
    std::string password;
    std::string response;  // when accepted
    std::string error;     // when refused
    bool over_tls = false;
  } cases[] = {
      {"sha256_password", "pw", "\x01", "", false},
      {"sha256_password", "", std::string(1, '\0'), "", false},
      // Over TLS the password itself, NUL-terminated, instead of asking for the key.
      {"sha256_password", "p@ss", std::string("p@ss") + '\0', "", true},
      {"sha256_password", "", std::string(1, '\0'), "", true},
      {"mysql_native_password", "", "", "", false},
      {"mysql_clear_password", "pw", "", kClearRefusal, false},
      {"mysql_clear_password", "pw", "", kClearRefusal, true},
      {"mysql_old_password", "pw", "",
       "this user requires old password authentication. If you still want to use it, please "
       "add 'allowOldPasswords=1' to your DSN. See also "
       "https://dev.mysql.com/doc/refman/5.6/en/password-hashing.html",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    // The last argument decides the sha256_password case: without TLS a non-empty password yields
    // the byte 0x01, over TLS the password and a NUL. An empty password gives a lone NUL either
    // way.
    auto r = AuthResponse(c.plugin, kScramble, c.password, c.over_tls);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.response);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(AuthTest, UnknownPluginWritesOneClientErrorLine) {
  ::testing::internal::CaptureStderr();
  auto r = AuthResponse("dialog", kScramble, "pw");
  // Ends the capture before the first assertion, since a failing ASSERT returns at once and would
  // leave stderr captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "this authentication plugin is not supported");
  // Searching backwards from position 0 can match at the very start alone, so this tests the
  // prefix.
  EXPECT_EQ(err.rfind("[mysql] ", 0), 0u);
  EXPECT_TRUE(err.ends_with(": unknown auth plugin:dialog\n")) << err;
}

TEST(AuthTest, PasswordEncryptedForTheServersKey) {
  testing::FakeRsaKey key;
  // More than twice as long as the 20-byte scramble, so the mask has to be repeated to cover it.
  const std::string password = "Zq7@dist:inct/ive-and-rather-long-password-0123456789";
  auto encrypted = EncryptPassword(password, kScramble, key.public_pem(), "No Pem: ");
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error().text();
  // The result of RSA encryption is as long as the modulus: 256 bytes for a key of 2048 bits.
  EXPECT_EQ(encrypted->size(), 256u);
  auto plain = key.Decrypt(*encrypted);
  ASSERT_TRUE(plain.has_value());
  std::string want = password + '\0';
  // The NUL is masked along with the password, and the scramble starts again after 20 bytes: the
  // NUL at index 53 meets scramble byte 13, which is '3'.
  for (size_t i = 0; i < want.size(); ++i) want[i] ^= kScramble[i % kScramble.size()];
  EXPECT_EQ(*plain, want);
}

TEST(AuthTest, ReplyWithoutAKeyIsReportedWithTheReply) {
  // The caller passes the start of the message, and the server's reply is appended to it
  // unchanged.
  auto r = EncryptPassword("pw", kScramble, "not a key", "No Pem data found, data: ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "No Pem data found, data: not a key");
  // The frame is that of a PEM key but the content is not a key, so the failure comes at a later
  // step than above. That error must not contain the password.
  auto broken = EncryptPassword("pw", kScramble,
                                "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                                "no Pem data found, data: ");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text().find("pw"), std::string::npos);
}

}  // namespace
}  // namespace client_robot::mysql
