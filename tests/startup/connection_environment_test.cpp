/*
 * Gives ReadConnectionEnvironment a made-up environment and made-up files, and checks the
 * connection settings or the fault text it returns. ReadFrom turns two maps into the two callbacks
 * the function takes, so a case is written as plain data and needs no variable or file of the
 * machine. The tests cover defaults, the sources of the password, the TLS modes and the port
 * range. Those for faults also check that the password does not appear in the message.
 */
#include "startup/connection_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace client_robot {
namespace {

using Environment = std::map<std::string, std::string, std::less<>>;

// Both maps have the same shape: name to value for env, path to content for files. With files left
// out, every read fails.
std::expected<mysql::ConnectionSettings, std::string> ReadFrom(const Environment& env,
                                                               const Environment& files = {}) {
  // A missing name gives nullopt and a variable set to nothing gives an empty string. The code
  // under test sees the difference, and the cases below require it to treat both as unset.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    // Finding by string_view without building a std::string works because the map's comparator is
    // std::less<>.
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // The second argument is ignored here, so a file comes back whole whatever number is passed.
  auto read_file = [&](const std::string& path, size_t) -> std::expected<std::string, std::string> {
    auto it = files.find(path);
    // A path that is not in the map plays the part of a file that cannot be read.
    if (it == files.end()) return std::unexpected(std::string("No such file or directory"));
    return it->second;
  };
  return ReadConnectionEnvironment(lookup, read_file);
}

// The password is the one setting without a default; every other one may be left out.
TEST(ConnectionEnvironmentTest, DefaultsWithOnlyAPassword) {
  auto settings = ReadFrom({{"ROBOT_DB_PASSWORD", "s3cret"}});
  // Ends the test on a fault, because reading a setting through an expected that holds an error is
  // undefined behaviour.
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->address, "127.0.0.1");
  EXPECT_EQ(settings->port, 33066);
  EXPECT_EQ(settings->user, "root");
  EXPECT_EQ(settings->database, "pexaro_db");
  EXPECT_EQ(settings->password, "s3cret");
  EXPECT_EQ(settings->network, "tcp");
}

// The password holds the characters that separate the parts of a connection description, and must
// still come back unchanged. The TLS variables have their own test.
TEST(ConnectionEnvironmentTest, EveryVariableApplies) {
  auto settings = ReadFrom({{"ROBOT_DB_HOST", "db.example"},
                            {"ROBOT_DB_PORT", "3307"},
                            {"ROBOT_DB_USER", "robot"},
                            {"ROBOT_DB_NAME", "alarms_1"},
                            {"ROBOT_DB_PASSWORD", "p@ss:w/rd?&="}});
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->address, "db.example");
  EXPECT_EQ(settings->port, 3307);
  EXPECT_EQ(settings->user, "robot");
  EXPECT_EQ(settings->database, "alarms_1");
  EXPECT_EQ(settings->password, "p@ss:w/rd?&=");
}

// One line end, LF or CR LF, is dropped from the end of a password file and nothing else:
// "abc\n\n" gives "abc\n", and blanks at either end stay. ROBOT_DB_PASSWORD comes before the file
// if it is not empty.
TEST(ConnectionEnvironmentTest, PasswordSources) {
  struct Case {
    // Labels the case in the failure output.
    const char* name;
    Environment env;
    Environment files;
    std::string password;
  };
  const Case cases[] = {
      {"file, line feed dropped", {{"ROBOT_DB_PASSWORD_FILE", "/pw"}}, {{"/pw", "abc\n"}}, "abc"},
      {"file, CR LF dropped", {{"ROBOT_DB_PASSWORD_FILE", "/pw"}}, {{"/pw", "abc\r\n"}}, "abc"},
      {"file, only one line end dropped",
       {{"ROBOT_DB_PASSWORD_FILE", "/pw"}},
       {{"/pw", "abc\n\n"}},
       "abc\n"},
      {"file without line end", {{"ROBOT_DB_PASSWORD_FILE", "/pw"}}, {{"/pw", " a b "}}, " a b "},
      {"variable wins over file",
       {{"ROBOT_DB_PASSWORD", "direct"}, {"ROBOT_DB_PASSWORD_FILE", "/pw"}},
       {{"/pw", "from-file"}},
       "direct"},
      // Empty counts as unset, as for every other variable; an empty file gives an
      // empty password.
      {"empty variable leaves the file",
       {{"ROBOT_DB_PASSWORD", ""}, {"ROBOT_DB_PASSWORD_FILE", "/pw"}},
       {{"/pw", "from-file"}},
       "from-file"},
      {"empty file is an empty password", {{"ROBOT_DB_PASSWORD_FILE", "/pw"}}, {{"/pw", ""}}, ""},
      {"file of one line end is an empty password",
       {{"ROBOT_DB_PASSWORD", ""}, {"ROBOT_DB_PASSWORD_FILE", "/pw"}},
       {{"/pw", "\n"}},
       ""},
      // Every character reads back from the description's credentials.
      {"password of separators", {{"ROBOT_DB_PASSWORD", "a:b@c/d?e&f=(g)"}}, {}, "a:b@c/d?e&f=(g)"},
  };
  for (const Case& c : cases) {
    auto settings = ReadFrom(c.env, c.files);
    ASSERT_TRUE(settings) << c.name << ": " << settings.error();
    EXPECT_EQ(settings->password, c.password) << c.name;
  }
}

// A fault has to say which variable to correct, but must not repeat the password, as such messages
// may end up in logs or on a screen.
TEST(ConnectionEnvironmentTest, FaultsNameTheVariableAndHideThePassword) {
  struct Case {
    const char* name;
    Environment env;
    // Must occur somewhere in the message; the rest of the wording is left open.
    std::string variable;
  };
  // Ports 0 and 65536 lie just outside the range, and 33066x shows that the number must fill the
  // whole value. A verifying TLS mode without a usable CA file is blamed on ROBOT_DB_SSL_CA and
  // not on the mode, which is valid in itself.
  const Case cases[] = {
      {"no password", {{"ROBOT_DB_HOST", "h"}}, "ROBOT_DB_PASSWORD_FILE"},
      {"empty password file name", {{"ROBOT_DB_PASSWORD_FILE", ""}}, "ROBOT_DB_PASSWORD"},
      {"unreadable file", {{"ROBOT_DB_PASSWORD_FILE", "/missing"}}, "ROBOT_DB_PASSWORD_FILE"},
      {"port 0", {{"ROBOT_DB_PORT", "0"}, {"ROBOT_DB_PASSWORD", "hunter2"}}, "ROBOT_DB_PORT"},
      {"port 65536",
       {{"ROBOT_DB_PORT", "65536"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_PORT"},
      {"negative port",
       {{"ROBOT_DB_PORT", "-1"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_PORT"},
      {"port with text",
       {{"ROBOT_DB_PORT", "33066x"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_PORT"},
      {"empty password variable without a file", {{"ROBOT_DB_PASSWORD", ""}}, "ROBOT_DB_PASSWORD"},
      // Values that would not read back unchanged from the connection description.
      {"database name cut at ?",
       {{"ROBOT_DB_NAME", "pexaro_db?copy"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_NAME"},
      {"slash in the database name",
       {{"ROBOT_DB_NAME", "pexaro_db/x"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_NAME"},
      {"colon in the user name",
       {{"ROBOT_DB_USER", "ro:ot"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_USER"},
      {"at sign in the host",
       {{"ROBOT_DB_HOST", "a@b"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_HOST"},
      {"user name written into the host",
       {{"ROBOT_DB_HOST", "robot@db.example"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_HOST"},
      {"host at fault, password from a file",
       {{"ROBOT_DB_HOST", "a@b"}, {"ROBOT_DB_PASSWORD_FILE", "/pw"}},
       "ROBOT_DB_HOST"},
      // TLS settings.
      {"unknown TLS mode",
       {{"ROBOT_DB_SSL_MODE", "PREFERRED"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_SSL_MODE"},
      {"TLS mode with a blank",
       {{"ROBOT_DB_SSL_MODE", "REQUIRED "}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_SSL_MODE"},
      {"verify without a CA",
       {{"ROBOT_DB_SSL_MODE", "VERIFY_CA"}, {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_SSL_CA"},
      {"verify with an unreadable CA",
       {{"ROBOT_DB_SSL_MODE", "verify_identity"},
        {"ROBOT_DB_SSL_CA", "/missing.pem"},
        {"ROBOT_DB_PASSWORD", "hunter2"}},
       "ROBOT_DB_SSL_CA"},
  };
  for (const Case& c : cases) {
    // The file is there for every case, but only the one that names /pw reads it. That case checks
    // that a password from a file is kept out of the message too.
    auto settings = ReadFrom(c.env, {{"/pw", "hunter2\n"}});
    // Must hold before error() is called, which is undefined on an expected that holds a value.
    ASSERT_FALSE(settings) << c.name;
    EXPECT_NE(settings.error().find(c.variable), std::string::npos)
        << c.name << ": " << settings.error();
    EXPECT_EQ(settings.error().find("hunter2"), std::string::npos) << c.name;
  }
}

// Mode names are matched without regard to case, and an unset or empty mode means disabled. The CA
// path is kept for the two verifying modes only; in the others it stays empty even when the
// variable is set.
TEST(ConnectionEnvironmentTest, TlsModes) {
  struct Case {
    Environment env;
    mysql::TlsMode mode;
    // The path of the CA file, not its content.
    std::string ca;
  };
  const Case cases[] = {
      {{}, mysql::TlsMode::kDisabled, ""},
      {{{"ROBOT_DB_SSL_MODE", ""}}, mysql::TlsMode::kDisabled, ""},
      {{{"ROBOT_DB_SSL_MODE", "disabled"}, {"ROBOT_DB_SSL_CA", "/ca.pem"}},
       mysql::TlsMode::kDisabled,
       ""},
      // REQUIRED does not check the certificate, so a CA file is not needed nor read.
      {{{"ROBOT_DB_SSL_MODE", "Required"}, {"ROBOT_DB_SSL_CA", "/missing.pem"}},
       mysql::TlsMode::kRequired,
       ""},
      {{{"ROBOT_DB_SSL_MODE", "verify_ca"}, {"ROBOT_DB_SSL_CA", "/ca.pem"}},
       mysql::TlsMode::kVerifyCa,
       "/ca.pem"},
      {{{"ROBOT_DB_SSL_MODE", "VERIFY_IDENTITY"}, {"ROBOT_DB_SSL_CA", "/ca.pem"}},
       mysql::TlsMode::kVerifyIdentity,
       "/ca.pem"},
  };
  for (const Case& c : cases) {
    Environment env = c.env;
    // Added to a copy of the case, since without a password every case would fail before its TLS
    // mode could be compared.
    env.emplace("ROBOT_DB_PASSWORD", "hunter2");
    // Only the opening line of a certificate, and still accepted: reading the settings does not
    // need a complete one. The path /missing.pem is left out, so reading it would fail.
    auto settings = ReadFrom(env, {{"/ca.pem", "-----BEGIN CERTIFICATE-----"}});
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->tls_mode, c.mode);
    EXPECT_EQ(settings->tls_ca, c.ca);
  }
}

// Both ends of the range are accepted, and an empty value gives the default port. The values just
// outside are among the faults above.
TEST(ConnectionEnvironmentTest, PortBounds) {
  for (auto [text, port] : {std::pair{"1", 1}, std::pair{"65535", 65535}, std::pair{"", 33066}}) {
    auto settings = ReadFrom({{"ROBOT_DB_PORT", text}, {"ROBOT_DB_PASSWORD", "x"}});
    ASSERT_TRUE(settings) << text << ": " << settings.error();
    EXPECT_EQ(settings->port, port) << text;
  }
}

}  // namespace
}  // namespace client_robot
