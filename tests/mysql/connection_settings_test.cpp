/*
 * Checks both directions between connection settings and their one-line text form: settings are
 * written out as a description, with the password clear or masked, and ParseDescription splits
 * such a text into parts or fails with an exact message. Round-trip tests feed the written text
 * straight to the parser, so both sides must agree on separators and escaping. Two parameterized
 * suites hold tables of accepted and refused texts. Zone names are looked up in a zone database;
 * on Windows a global environment builds a small one in a temporary directory and removes it
 * afterwards.
 */
#include "mysql/connection_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

#include "support/portable.h"

namespace client_robot::mysql {
namespace {

#ifdef _WIN32
// Windows has no zone database of its own: these tests name a small one through
// ZONEINFO. The lookup reads only the start of a zone file.
class ZoneDatabaseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The names below are the zones that the tables of this file expect to be found. A name such
    // as Europe/Berlin becomes a file in a subdirectory, so the parent directory has to exist
    // before the stream can create the file.
    directory_ = testing::MakeTemporaryDirectory("zoneinfo_");
    for (const char* zone : {"Europe/Berlin", "Asia/Kolkata", "Etc/GMT+5", "UTC"}) {
      const std::filesystem::path file = directory_ / zone;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << "TZif2";
    }
    // This file exists in the database but does not begin with the "TZif" mark, so the lookup has
    // to refuse it by its content; the case with loc=zone.tab relies on that.
    std::ofstream(directory_ / "zone.tab", std::ios::binary) << "# not a zone\n";
    testing::SetEnvironment("ZONEINFO", directory_.string().c_str());
  }
  void TearDown() override {
    // The variable is cleared before the directory goes, so that it never names a removed
    // directory. The error_code overload keeps a file that cannot be deleted from throwing out of
    // the tear-down.
    testing::SetEnvironment("ZONEINFO", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

 private:
  std::filesystem::path directory_;
};
// The variable exists only for its initializer, which registers the environment before main runs
// the tests. GoogleTest takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kZoneDatabase =
    ::testing::AddGlobalTestEnvironment(new ZoneDatabaseEnvironment);

// Takes the environment's directory away for the length of the test. Local and UTC need no zone
// file and must still parse, while a named zone fails with a text that says how to supply a
// database.
TEST(ParseDescriptionTest, WithoutZoneDatabaseOnlyLocalAndUtcAreKnown) {
  const char* saved = std::getenv("ZONEINFO");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // has been changed.
  const std::string saved_directory = saved ? saved : "";
  testing::SetEnvironment("ZONEINFO", nullptr);
  EXPECT_EQ(ParseDescription("u:p@tcp(h:1)/db?loc=Local")->location, "Local");
  EXPECT_EQ(ParseDescription("u:p@tcp(h:1)/db?loc=UTC")->location, "UTC");
  Result<ParsedDescription> berlin = ParseDescription("u:p@tcp(h:1)/db?loc=Europe%2FBerlin");
  ASSERT_FALSE(berlin.has_value());
  EXPECT_EQ(berlin.error().text(),
            "unknown time zone Europe/Berlin: this system has no time-zone database (set "
            "ZONEINFO to one)");
  // Null removes the variable again if it was not set before; an empty string would not be the
  // same state for a later test.
  testing::SetEnvironment("ZONEINFO", saved ? saved_directory.c_str() : nullptr);
}
#endif

// Sets only the address and the password. The expected texts below therefore also pin the defaults
// of the other fields: user root, port 33066, database pexaro_db and the three fixed options.
ConnectionSettings SettingsWithPassword(std::string password) {
  ConnectionSettings settings;
  settings.address = "db.example";
  settings.password = std::move(password);
  return settings;
}

TEST(ConnectionDescriptionTest, WritesEveryFieldInOrderWithTheDefaults) {
  EXPECT_EQ(SettingsWithPassword("secret").Description(),
            "root:secret@tcp(db.example:33066)/pexaro_db?charset=utf8mb4&parseTime=True&loc=Local");
}

// The two passwords have 1 and 16 characters. Equal masked texts show that the mask has a fixed
// width, so a log line does not reveal how long the password is.
TEST(ConnectionDescriptionTest, MaskShowsNeitherCharactersNorLengthOfThePassword) {
  const std::string masked_short = SettingsWithPassword("x").MaskedDescription();
  const std::string masked_long = SettingsWithPassword("qQ7#zZ9!wW3$vV1%").MaskedDescription();

  EXPECT_EQ(masked_short, masked_long);
  EXPECT_EQ(masked_long,
            "root:****@tcp(db.example:33066)/pexaro_db?charset=utf8mb4&parseTime=True&loc=Local");
}

TEST(ConnectionDescriptionTest, PasswordWithSeparatorsIsReadBackWhole) {
  // The password is written unescaped, so reading it back depends on where the parser cuts. With
  // "a)/b" the text is alarm_writer:a)/b@tcp(db.example:3306)/pexaro_db?...; the last "/" finds
  // the database, the last "@" before it ends the credentials and the first ":" ends the user. The
  // empty password must come back empty too.
  for (std::string password : {"p@ss:w/o?r&d=x", "@@//::", "a)/b", "(x)", ""}) {
    ConnectionSettings settings = SettingsWithPassword(password);
    settings.user = "alarm_writer";
    settings.port = 3306;

    Result<ParsedDescription> parsed = ParseDescription(settings.Description());

    ASSERT_TRUE(parsed.has_value()) << password << ": " << parsed.error().text();
    EXPECT_EQ(parsed->user, "alarm_writer");
    EXPECT_EQ(parsed->password, password);
    EXPECT_EQ(parsed->network, "tcp");
    EXPECT_EQ(parsed->address, "db.example:3306");
    EXPECT_EQ(parsed->database, "pexaro_db");
    EXPECT_EQ(parsed->charset, "utf8mb4");
    EXPECT_TRUE(parsed->parse_time);
    EXPECT_EQ(parsed->location, "Local");
  }
}

TEST(ConnectionDescriptionTest, TlsOptionsFollowTheFixedOnesAndAreReadBack) {
  struct Case {
    TlsMode mode;
    std::string ca;
    std::string_view tail;  // what follows the fixed options
  };
  // The first case sets a CA path with TLS disabled: neither option may be written then. The
  // second has no path, so ssl-ca is left out instead of being written empty.
  const Case cases[] = {
      {TlsMode::kDisabled, "/ignored/ca.pem", ""},
      {TlsMode::kRequired, "", "&ssl-mode=REQUIRED"},
      {TlsMode::kVerifyCa, "/etc/db/ca.pem", "&ssl-mode=VERIFY_CA&ssl-ca=%2Fetc%2Fdb%2Fca.pem"},
      // Separators of the description inside the path are escaped.
      {TlsMode::kVerifyIdentity, "/a b/c&d=e?f@g(h).pem",
       "&ssl-mode=VERIFY_IDENTITY&ssl-ca=%2Fa%20b%2Fc%26d%3De%3Ff%40g%28h%29.pem"},
  };
  for (const Case& c : cases) {
    // The password contains separators as well, so an unescaped "/" in the CA path would move the
    // database slash and break the credentials, not just the option.
    ConnectionSettings settings = SettingsWithPassword("p@ss/w?rd");
    settings.tls_mode = c.mode;
    settings.tls_ca = c.ca;
    const std::string fixed =
        "root:****@tcp(db.example:33066)/pexaro_db?charset=utf8mb4&parseTime=True&loc=Local";
    EXPECT_EQ(settings.MaskedDescription(), fixed + std::string(c.tail));

    Result<ParsedDescription> parsed = ParseDescription(settings.Description());
    ASSERT_TRUE(parsed.has_value()) << c.tail << ": " << parsed.error().text();
    EXPECT_EQ(parsed->tls_mode, c.mode);
    // With TLS disabled the path was not written, so it cannot come back: "/ignored/ca.pem" goes
    // in and an empty string comes out.
    EXPECT_EQ(parsed->tls_ca, c.mode == TlsMode::kDisabled ? "" : c.ca);
    EXPECT_EQ(parsed->password, "p@ss/w?rd");
    EXPECT_EQ(parsed->database, "pexaro_db");
  }
}

TEST(ConnectionDescriptionTest, TlsModeIsReadInAnyLetterCase) {
  for (auto [text, mode] :
       {std::pair{"disabled", TlsMode::kDisabled}, std::pair{"Required", TlsMode::kRequired},
        std::pair{"verify_ca", TlsMode::kVerifyCa},
        std::pair{"VERIFY_Identity", TlsMode::kVerifyIdentity}}) {
    Result<ParsedDescription> parsed =
        ParseDescription(std::string("u:p@tcp(h:1)/db?ssl-mode=") + text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->tls_mode, mode) << text;
  }
}

// One accepted text with the parts it must yield. The suite compares neither the TLS mode nor the
// CA path, so a case that sets them here would not be checked; the TLS tests above do that.
struct ParseCase {
  std::string_view description;
  ParsedDescription expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the description for a
// failing case; without it the parameter would be shown as raw bytes. It has to stay in the
// namespace of the type.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.description; }

class ParseDescriptionTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDescriptionTest, ReadsTheParts) {
  const ParseCase& c = GetParam();
  Result<ParsedDescription> parsed = ParseDescription(c.description);

  ASSERT_TRUE(parsed.has_value()) << c.description << ": " << parsed.error().text();
  EXPECT_EQ(parsed->user, c.expected.user);
  EXPECT_EQ(parsed->password, c.expected.password);
  EXPECT_EQ(parsed->network, c.expected.network);
  EXPECT_EQ(parsed->address, c.expected.address);
  EXPECT_EQ(parsed->database, c.expected.database);
  EXPECT_EQ(parsed->charset, c.expected.charset);
  EXPECT_EQ(parsed->parse_time, c.expected.parse_time);
  EXPECT_EQ(parsed->location, c.expected.location);
}

// The defaulted arguments are what a description without options yields: empty charset, no time
// parsing and an empty location. An option that is given but empty can differ: "loc=" gives UTC,
// not an empty location.
ParsedDescription Expect(std::string user, std::string password, std::string network,
                         std::string address, std::string database, std::string charset = "",
                         bool parse_time = false, std::string location = "") {
  ParsedDescription parsed;
  parsed.user = std::move(user);
  parsed.password = std::move(password);
  parsed.network = std::move(network);
  parsed.address = std::move(address);
  parsed.database = std::move(database);
  parsed.charset = std::move(charset);
  parsed.parse_time = parse_time;
  parsed.location = std::move(location);
  return parsed;
}

// Points to keep when changing the parser: a missing network name means tcp, even for "/db" where
// the address is empty too. Of two parseTime options the later one wins. An unknown option, an
// empty item as in "&&" and an item with an empty name such as "=x" are skipped without an error.
// Escapes are read with either letter case, %2F or %2f.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, ParseDescriptionTest,
    ::testing::Values(
        ParseCase{"u:p@tcp(127.0.0.1:3306)/db", Expect("u", "p", "tcp", "127.0.0.1:3306", "db")},
        // The user name ends at the first ":", the credentials at the last "@".
        ParseCase{"u:a:b@c@tcp(h:1)/db", Expect("u", "a:b@c", "tcp", "h:1", "db")},
        ParseCase{"u@tcp(h:1)/db", Expect("u", "", "tcp", "h:1", "db")},
        ParseCase{"u:p@(h:1)/db", Expect("u", "p", "tcp", "h:1", "db")},
        ParseCase{"u:p@unix(/run/mysqld.sock)/db",
                  Expect("u", "p", "unix", "/run/mysqld.sock", "db")},
        ParseCase{"/db", Expect("", "", "tcp", "", "db")},
        ParseCase{"u:p@tcp(h:1)/", Expect("u", "p", "tcp", "h:1", "")},
        // The database name ends at the first "?"; options split at "&", then at the
        // first "="; an item without "=" is ignored.
        ParseCase{"u:p@tcp(h:1)/db?charset=a=b?c&junk",
                  Expect("u", "p", "tcp", "h:1", "db", "a=b?c", false)},
        ParseCase{"u:p@tcp(h:1)/db?charset=latin1&junk&parseTime=1",
                  Expect("u", "p", "tcp", "h:1", "db", "latin1", true)},
        ParseCase{"u:p@tcp(h:1)/db?parseTime=True&parseTime=false",
                  Expect("u", "p", "tcp", "h:1", "db", "", false)},
        ParseCase{"u:p@tcp(h:1)/db?unknown=1&&=x&loc=UTC",
                  Expect("u", "p", "tcp", "h:1", "db", "", false, "UTC")},
        // An empty zone name is UTC.
        ParseCase{"u:p@tcp(h:1)/db?loc=", Expect("u", "p", "tcp", "h:1", "db", "", false, "UTC")},
        ParseCase{"u:p@tcp(h:1)/db?loc=Europe%2FBerlin",
                  Expect("u", "p", "tcp", "h:1", "db", "", false, "Europe/Berlin")},
        ParseCase{"u:p@tcp(h:1)/db?loc=Asia%2fKolkata",
                  Expect("u", "p", "tcp", "h:1", "db", "", false, "Asia/Kolkata")},
        // Percent-decoding leaves "+" as it is.
        ParseCase{"u:p@tcp(h:1)/db?loc=Etc%2FGMT+5",
                  Expect("u", "p", "tcp", "h:1", "db", "", false, "Etc/GMT+5")},
        ParseCase{"u:p@tcp(h:1)/db?loc=Local&charset=utf8mb4",
                  Expect("u", "p", "tcp", "h:1", "db", "utf8mb4", false, "Local")}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
      // The names come from the index because GoogleTest allows only letters, digits and
      // underscores in them, which rules out the descriptions themselves. Inserting a case in the
      // middle renumbers those after it.
      return "Case" + std::to_string(info.index);
    });

struct BoolCase {
  std::string_view value;
  bool on;
};

// The accepted spellings are exactly these eight, not any letter case: other values such as "yes"
// or an empty one are errors in the failure table. This plain test can share the suite name
// because the parameterized cases run under the prefix "Descriptions/".
TEST(ParseDescriptionTest, ParseTimeTakesTheEightSpellings) {
  for (BoolCase c : {BoolCase{"1", true}, BoolCase{"true", true}, BoolCase{"TRUE", true},
                     BoolCase{"True", true}, BoolCase{"0", false}, BoolCase{"false", false},
                     BoolCase{"FALSE", false}, BoolCase{"False", false}}) {
    std::string description = "u:p@tcp(h:1)/db?parseTime=";
    description += c.value;
    Result<ParsedDescription> parsed = ParseDescription(description);
    ASSERT_TRUE(parsed.has_value()) << c.value;
    EXPECT_EQ(parsed->parse_time, c.on) << c.value;
  }
}

struct FailureCase {
  std::string_view description;
  std::string_view error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.description; }

class ParseDescriptionFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Compares the whole message, so the quoted part of the input is checked along with the wording.
TEST_P(ParseDescriptionFailureTest, FailsWithItsText) {
  Result<ParsedDescription> parsed = ParseDescription(GetParam().description);

  ASSERT_FALSE(parsed.has_value()) << GetParam().description;
  EXPECT_EQ(parsed.error().text(), GetParam().error);
}

// The texts show what is decoded before it is judged. A zone name is reported decoded
// (Nowhere/City), whereas a bool value is taken as written, so "true%20" fails with the escape
// still in it. In loc=Europe/Berlin the last "/" is the one inside the zone, and the part before
// it no longer ends with the ")" of the address. Zone names keep their letter case, unlike
// ssl-mode: "local" is unknown.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseDescriptionFailureTest,
    ::testing::Values(
        FailureCase{"u:p@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
        FailureCase{"", "invalid DSN: missing the slash separating the database name"},
        FailureCase{"u:p@tcp(h:1/db",
                    "invalid DSN: network address not terminated (missing closing brace)"},
        FailureCase{"u:p@tcp(h:1)x/db", "invalid DSN: did you forget to escape a param value?"},
        // An unescaped "/" in an option value moves the database slash.
        FailureCase{"u:p@tcp(h:1)/db?loc=Europe/Berlin",
                    "invalid DSN: did you forget to escape a param value?"},
        FailureCase{"u:p@tcp(h:1)/db?parseTime=yes", "invalid bool value: yes"},
        FailureCase{"u:p@tcp(h:1)/db?parseTime=", "invalid bool value: "},
        FailureCase{"u:p@tcp(h:1)/db?parseTime=true%20", "invalid bool value: true%20"},
        FailureCase{"u:p@tcp(h:1)/db?loc=Nowhere%2FCity", "unknown time zone Nowhere/City"},
        FailureCase{"u:p@tcp(h:1)/db?loc=local", "unknown time zone local"},
        // Names that would leave the zone database are refused.
        FailureCase{"u:p@tcp(h:1)/db?loc=..%2F..%2F..%2Fetc%2Fpasswd",
                    "unknown time zone ../../../etc/passwd"},
        FailureCase{"u:p@tcp(h:1)/db?loc=%2Fusr%2Fshare%2Fzoneinfo%2FUTC",
                    "unknown time zone /usr/share/zoneinfo/UTC"},
        // A directory or a table of the zone database is not a zone.
        FailureCase{"u:p@tcp(h:1)/db?loc=Europe", "unknown time zone Europe"},
        FailureCase{"u:p@tcp(h:1)/db?loc=zone.tab", "unknown time zone zone.tab"},
        FailureCase{"u:p@tcp(h:1)/db?loc=Europe%2", "invalid URL escape \"%2\""},
        FailureCase{"u:p@tcp(h:1)/db?loc=%zz", "invalid URL escape \"%zz\""},
        FailureCase{"u:p@tcp(h:1)/db?ssl-mode=PREFERRED", "invalid ssl-mode value: PREFERRED"},
        FailureCase{"u:p@tcp(h:1)/db?ssl-mode=", "invalid ssl-mode value: "},
        FailureCase{"u:p@tcp(h:1)/db?ssl-ca=%4", "invalid URL escape \"%4\""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      return "Case" + std::to_string(info.index);
    });

}  // namespace
}  // namespace client_robot::mysql
