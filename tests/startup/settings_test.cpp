/*
 * Pins how start-up turns a JSON settings document into a filled settings struct and then into
 * calls on the log. Defaults are built from a working directory, the decoder overwrites only the
 * fields a document names, and the log keys are passed on through an interface that a recording
 * double implements here. Decoding and loading report a failure as optional text, so an empty
 * optional means success. Most tests are tables whose expected result is written as a change to
 * fresh defaults, and the whole struct is compared, so a stray write to another field also fails.
 * The file-based tests share one fixture with a temporary directory, and the last test reaches the
 * process-wide log and has to put its level back.
 */
#include "startup/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "log/diagnostic_log.h"

namespace client_robot {
namespace {

// Nothing is created under this path: it only has to reappear as the prefix of the default log
// directory, "/srv/robot/log".
constexpr char kWorkingDirectory[] = "/srv/robot";

// Records the configuration calls in order.
class RecordingLog final : public LogConfigurator {
 public:
  void AttachLogFile(const std::string& directory, const std::string& file_name) override {
    // The expectations compare these strings literally, so a change of format here has to be
    // repeated in each expected call list.
    calls.push_back("AttachLogFile(" + directory + ", " + file_name + ")");
  }
  void SetConsoleCopy(bool copy) override {
    // The flag is written as a word, because std::to_string would turn a bool into 0 or 1.
    calls.push_back(std::string("SetConsoleCopy(") + (copy ? "true" : "false") + ")");
  }
  void SetRetentionDays(int64_t days) override {
    calls.push_back("SetRetentionDays(" + std::to_string(days) + ")");
  }
  void SetMaxFileSize(int64_t bytes) override {
    calls.push_back("SetMaxFileSize(" + std::to_string(bytes) + ")");
  }
  void SetIsolationLevel(int64_t level) override {
    calls.push_back("SetIsolationLevel(" + std::to_string(level) + ")");
  }
  // Compared as a whole vector, so a missing, additional or reordered call fails a test.
  std::vector<std::string> calls;
};

TEST(DefaultSettings, HoldTheDocumentedValues) {
  const Settings s = DefaultSettings(kWorkingDirectory);
  EXPECT_EQ(s.Host, "0.0.0.0");
  EXPECT_EQ(s.TCPPort, 8999);
  EXPECT_EQ(s.WsPort, 9000);
  EXPECT_EQ(s.Name, "client_robot");
  EXPECT_EQ(s.Version, "V1.0");
  // The u suffix marks the unsigned fields, which keeps the comparison from mixing signed and
  // unsigned operands.
  EXPECT_EQ(s.MaxPacketSize, 4096u);
  EXPECT_EQ(s.MaxConn, 12000);
  EXPECT_EQ(s.WorkerPoolSize, 10u);
  EXPECT_EQ(s.MaxWorkerTaskLen, 1024u);
  EXPECT_EQ(s.MaxMsgChanLen, 1024u);
  EXPECT_EQ(s.IOReadBuffSize, 1024u);
  EXPECT_EQ(s.Mode, "tcp");
  EXPECT_FALSE(s.RouterSlicesMode);
  // Derived from the argument: "/srv/robot" followed by "/log".
  EXPECT_EQ(s.LogDir, "/srv/robot/log");
  EXPECT_EQ(s.LogFile, "");
  EXPECT_EQ(s.LogSaveDays, 0);
  EXPECT_EQ(s.LogFileSize, 0);
  EXPECT_FALSE(s.LogCons);
  EXPECT_EQ(s.LogIsolationLevel, 0);
  EXPECT_EQ(s.HeartbeatMax, 10);
  EXPECT_EQ(s.CertFile, "");
  EXPECT_EQ(s.PrivateKeyFile, "");
}

// The sample configuration shipped with the program holds every key at its default.
TEST(DefaultSettings, SampleFileDecodesToTheDefaults) {
  std::ifstream file(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/conf/client_robot.json");
  // Stops here if the file cannot be opened; otherwise an empty text would reach the decoder and
  // the test would report a parse error in place of the cause.
  ASSERT_TRUE(file) << "conf/client_robot.json";
  // The default-constructed second iterator marks the end of the stream, so the whole file is
  // read, white space included.
  const std::string document{std::istreambuf_iterator<char>(file), {}};
  Settings settings = DefaultSettings(kWorkingDirectory);
  ASSERT_EQ(DecodeSettings(document, settings), std::nullopt);
  Settings expected = DefaultSettings(kWorkingDirectory);
  // The sample gives the log directory as the relative "log", while the default is absolute, so
  // this one field needs adjusting before the comparison.
  expected.LogDir = "log";
  EXPECT_EQ(settings, expected);
}

// One accepted document and its effect. The effect is a function run on fresh defaults, so a case
// states just the fields that differ, and an empty function says that the document changes
// nothing.
struct DecodeCase {
  std::string name;
  std::string document;
  std::function<void(Settings&)> change;  // what the document changes in the defaults
};

TEST(DecodeSettings, ValidDocuments) {
  // Keys match without regard to case, and occurrences are applied in document order:
  // {"LOGFILE":"a","LogFile":"b","logFile":"c"} ends with "c" although the exact spelling came
  // earlier. A null counts as no assignment, so {"LogFile":"a","LogFile":null} keeps "a". Unknown
  // keys are skipped whatever they hold, including numbers beyond the range of a double and lone
  // surrogates, and a known key nested inside an unknown one must not reach the settings.
  const DecodeCase cases[] = {
      {"empty object", "{}", [](Settings&) {}},
      {"top-level null", " null ", [](Settings&) {}},
      {"white space around", " \n\t{ \"Mode\" : \"ws\" }\r\n ", [](Settings& s) { s.Mode = "ws"; }},
      {"every kind",
       R"({"Host":"127.0.0.1","TCPPort":-1,"MaxPacketSize":4294967295,"RouterSlicesMode":true,
           "HeartbeatMax":9223372036854775807,"MaxConn":-9223372036854775808,"IOReadBuffSize":0})",
       [](Settings& s) {
         s.Host = "127.0.0.1";
         s.TCPPort = -1;
         // The largest unsigned 32-bit value, 2^32 - 1; one more is refused in the table of
         // invalid documents.
         s.MaxPacketSize = 4294967295u;
         s.RouterSlicesMode = true;
         // This and the next value are the two ends of the signed 64-bit range, which a decoder
         // going through a double could not keep exactly.
         s.HeartbeatMax = INT64_MAX;
         s.MaxConn = INT64_MIN;
         s.IOReadBuffSize = 0;
       }},
      {"negative zero", R"({"WsPort":-0})", [](Settings& s) { s.WsPort = 0; }},
      {"LogFile without LogDir", R"({"LogFile":"robot.log"})",
       [](Settings& s) { s.LogFile = "robot.log"; }},
      {"LogFile with LogDir", R"({"LogDir":"/var/log/robot","LogFile":"robot.log"})",
       [](Settings& s) {
         s.LogDir = "/var/log/robot";
         s.LogFile = "robot.log";
       }},
      {"lower-case key", R"({"logfile":"a.log"})", [](Settings& s) { s.LogFile = "a.log"; }},
      {"upper-case key", R"({"LOGFILE":"a.log"})", [](Settings& s) { s.LogFile = "a.log"; }},
      {"long s and the Kelvin sign fold to s and k",
       "{\"hoſt\":\"h\",\"Wor\xE2\x84\xAA"
       "erPoolSize\":7,\"MaxWor\\u212AerTaskLen\":8}",
       [](Settings& s) {
         // U+017F folds to s and U+212A to k, so all three keys match known fields. The second
         // Kelvin sign is a JSON escape, which shows that folding works on the unescaped key. The
         // literal is split after \xAA because the following "e" would otherwise be read as
         // another hex digit.
         s.Host = "h";
         s.WorkerPoolSize = 7;
         s.MaxWorkerTaskLen = 8;
       }},
      {"dotless i and dotted capital I have no simple folding to i",
       "{\"LogFıle\":\"f\",\"LogFİle\":\"g\",\"Host\":\"h\"}", [](Settings& s) { s.Host = "h"; }},
      {"last occurrence wins across spellings", R"({"LogFile":"a","logfile":"b","LOGFILE":"c"})",
       [](Settings& s) { s.LogFile = "c"; }},
      {"exact spelling does not outrank a later other spelling",
       R"({"LOGFILE":"a","LogFile":"b","logFile":"c"})", [](Settings& s) { s.LogFile = "c"; }},
      {"null leaves the field", R"({"LogFile":"a","LogFile":null})",
       [](Settings& s) { s.LogFile = "a"; }},
      {"LogFile null keeps the default", R"({"LogFile":null,"TCPPort":null})", [](Settings&) {}},
      {"unknown key holding an object with a list",
       R"({"Extra":{"list":[1,"two",{"TCPPort":"x"},null]},"Mode":"udp"})",
       [](Settings& s) { s.Mode = "udp"; }},
      {"unknown keys of every kind", R"({"A":"x","B":1.5,"C":-1,"D":true,"E":[[]],"F":null})",
       [](Settings&) {}},
      {"huge number under an unknown key", R"({"Extra":1e999,"Mode":"m"})",
       [](Settings& s) { s.Mode = "m"; }},
      {"several huge numbers under unknown keys",
       R"({"A":[-1E400, 2e999],"Mode":"m","B":{"c":1e999}})", [](Settings& s) { s.Mode = "m"; }},
      {"LogSaveDays 0, LogFileSize -5, LogIsolationLevel -1",
       R"({"LogSaveDays":0,"LogFileSize":-5,"LogIsolationLevel":-1})",
       [](Settings& s) {
         // Decoding keeps negative values as written; it is ApplyLogSettings that later ignores
         // them. LogSaveDays is not set here because the document's 0 equals its default.
         s.LogFileSize = -5;
         s.LogIsolationLevel = -1;
       }},
      {"escaped text", R"({"Name":"a\"b\\c\u00e9\n"})",
       [](Settings& s) { s.Name = "a\"b\\c\xC3\xA9\n"; }},
      {"lone surrogate under an unknown key", R"({"Extra":"\ud800","Mode":"m"})",
       [](Settings& s) { s.Mode = "m"; }},
      {"lone surrogate in an unknown key", R"({"Log\udc00File":"x","Mode":"m"})",
       [](Settings& s) { s.Mode = "m"; }},
      {"lone surrogates in text become the replacement character",
       R"({"Name":"a\ud800b\uDC00c\ud800\ud83d\ude00\ud800"})",
       [](Settings& s) {
         s.Name =
             "a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD"
             "c\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD";
       }},
      {"escaped backslash before u is no escape", R"({"Name":"\\ud800"})",
       [](Settings& s) { s.Name = "\\ud800"; }},
      {"NUL in a text that names no path", R"({"Name":"a\u0000b"})",
       [](Settings& s) { s.Name = std::string("a\0b", 3); }},
  };
  for (const DecodeCase& c : cases) {
    // The decoder writes into the struct it is given, so each case needs fresh defaults or it
    // would see the values of the case before.
    Settings settings = DefaultSettings(kWorkingDirectory);
    EXPECT_EQ(DecodeSettings(c.document, settings), std::nullopt) << c.name;
    Settings expected = DefaultSettings(kWorkingDirectory);
    c.change(expected);
    EXPECT_EQ(settings, expected) << c.name;
  }
}

TEST(DecodeSettings, InvalidDocumentsFailNamingTheFault) {
  struct Case {
    std::string name;
    std::string document;
    // Matched as a substring, so a case can pin just the wording it is about.
    std::string fault;  // part of the failure text
  };
  // For integers the written form decides, not the value: 1e3 and 12000.0 are refused as not
  // whole, while 400 nines count as whole and are refused for size. A minus sign is enough to
  // refuse an unsigned field, so -0 fails here although a signed field accepts it. The last case
  // sets the order of faults: a syntax error anywhere in the document is reported in preference to
  // a wrong kind met earlier. A key in another spelling is quoted as written, followed by the
  // field it stands for.
  const Case cases[] = {
      {"TCPPort as a string of digits", R"({"TCPPort":"8999"})",
       "key \"TCPPort\" takes a signed 64-bit integer, not the string \"8999\""},
      {"MaxPacketSize -1", R"({"MaxPacketSize":-1})",
       "key \"MaxPacketSize\" takes an unsigned 32-bit integer (0 to 4294967295); the number -1 "
       "is negative"},
      {"unsigned -0", R"({"MaxPacketSize":-0})", "the number -0 is negative"},
      {"WorkerPoolSize 4294967296", R"({"WorkerPoolSize":4294967296})",
       "key \"WorkerPoolSize\" takes an unsigned 32-bit integer (0 to 4294967295); the number "
       "4294967296 does not fit"},
      {"MaxConn 1.5", R"({"MaxConn":1.5})",
       "key \"MaxConn\" takes a signed 64-bit integer; the number 1.5 is not a whole number"},
      {"integer with exponent", R"({"MaxConn":1e3})", "the number 1e3 is not a whole number"},
      {"integer with zero fraction", R"({"MaxConn":12000.0})", "12000.0 is not a whole number"},
      {"int64 overflow", R"({"HeartbeatMax":9223372036854775808})",
       "the number 9223372036854775808 does not fit"},
      {"int64 underflow", R"({"HeartbeatMax":-9223372036854775809})",
       "the number -9223372036854775809 does not fit"},
      {"huge number under a known key", R"({"TCPPort":1e999})",
       "key \"TCPPort\" takes a signed 64-bit integer; the number 1e999 is not a whole number"},
      {"huge whole number under a known key",
       R"({"A":1e999,"TCPPort":)" + std::string(400, '9') + "}",
       "the number " + std::string(400, '9') + " does not fit"},
      {"lone surrogate under a key that takes no text", R"({"TCPPort":"\ud800"})",
       "key \"TCPPort\" takes a signed 64-bit integer, not the string"},
      {"boolean as a number", R"({"LogCons":1})",
       "key \"LogCons\" takes true or false, not the number 1"},
      {"boolean as a string", R"({"LogCons":"true"})", "not the string \"true\""},
      {"text as a number", R"({"LogFile":5})", "key \"LogFile\" takes a string, not the number 5"},
      {"text as a boolean", R"({"LogFile":false})", "not false"},
      {"text as an object", R"({"LogDir":{}})", "key \"LogDir\" takes a string, not an object"},
      {"integer as an array", R"({"TCPPort":[1]})", "not an array"},
      // A path holds no NUL: the file system would cut it there.
      {"NUL in LogFile", R"({"LogFile":"a\u0000b"})",
       "key \"LogFile\" takes a string without NUL characters"},
      {"NUL at the end of LogDir", R"({"LogDir":"/var/log/robot\u0000"})",
       "key \"LogDir\" takes a string without NUL characters"},
      {"NUL in a path key written in lower case", R"({"logfile":"\u0000"})",
       "key \"logfile\" (for LogFile) takes a string without NUL characters"},
      {"key named as written", R"({"tcpport":"1"})", "key \"tcpport\" (for TCPPort) takes"},
      {"top-level array", "[]", "the document is an array, not an object"},
      {"top-level string", R"("LogFile")", "the document is a string, not an object"},
      {"top-level number", "4", "the document is a number, not an object"},
      {"top-level true", "true", "not an object"},
      {"empty file", "", "parse error"},
      {"only white space", " \n", "parse error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"trailing garbage", "{} x", "parse error"},
      {"second value", "{} {}", "parse error"},
      {"unterminated object", R"({"Mode":"m")", "parse error"},
      {"huge number in an unterminated object", R"({"A":1e999)", "parse error"},
      {"comment", "{} // note", "parse error"},
      {"syntax fault after a kind fault", R"({"TCPPort":"x",})", "parse error"},
  };
  for (const Case& c : cases) {
    Settings settings = DefaultSettings(kWorkingDirectory);
    const auto failure = DecodeSettings(c.document, settings);
    // Has to be an ASSERT, since the next line dereferences the optional. It also ends the loop,
    // so cases after the first wrongly accepted document do not run.
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_NE(failure->find(c.fault), std::string::npos) << c.name << ": " << *failure;
  }
}

TEST(ApplyLogSettings, CallsOnlyWhatTheSettingsAsk) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::vector<std::string> calls;
  };
  // The console flag belongs to the log file: with a file it is passed on even when false, without
  // one it is not passed on even when true. The three numeric limits do not depend on a file and
  // are passed on only when above zero.
  const Case cases[] = {
      {"defaults change nothing", [](Settings&) {}, {}},
      {"log file under the default directory",
       [](Settings& s) { s.LogFile = "robot.log"; },
       {"AttachLogFile(/srv/robot/log, robot.log)", "SetConsoleCopy(false)"}},
      {"everything, in order",
       [](Settings& s) {
         s.LogDir = "/var/log";
         s.LogFile = "r.log";
         s.LogCons = true;
         s.LogSaveDays = 7;
         s.LogFileSize = 100;
         s.LogIsolationLevel = 4;
       },
       {"AttachLogFile(/var/log, r.log)", "SetConsoleCopy(true)", "SetRetentionDays(7)",
        "SetMaxFileSize(100)", "SetIsolationLevel(4)"}},
      {"zero and negative values leave the defaults",
       [](Settings& s) {
         // Zero and negative numbers both mean that the log keeps its own setting, so the expected
         // list is empty.
         s.LogSaveDays = 0;
         s.LogFileSize = -5;
         s.LogIsolationLevel = -1;
       },
       {}},
      {"limits without a file are still passed on",
       [](Settings& s) {
         // Set on purpose although no SetConsoleCopy call is expected, because LogFile stays
         // empty.
         s.LogCons = true;
         s.LogSaveDays = 1;
         s.LogFileSize = 1;
         s.LogIsolationLevel = 1;
       },
       {"SetRetentionDays(1)", "SetMaxFileSize(1)", "SetIsolationLevel(1)"}},
  };
  for (const Case& c : cases) {
    Settings settings = DefaultSettings(kWorkingDirectory);
    c.change(settings);
    // Created per case, so the recorded calls do not pile up from one case to the next.
    RecordingLog log;
    ApplyLogSettings(settings, log);
    EXPECT_EQ(log.calls, c.calls) << c.name;
  }
}

// GoogleTest builds a new fixture object for each test, so the settings start at the defaults and
// the recorder starts empty without any reset in SetUp.
class LoadSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps simultaneous runs apart, and the test name makes a directory that is
    // left over easy to attribute.
    directory_ = std::filesystem::temp_directory_path() /
                 ("settings_test_" + std::to_string(std::random_device{}()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string Write(const std::string& name, const std::string& contents) {
    const auto path = directory_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the contents are
    // flushed and the file closed before the path is returned. Binary mode keeps newlines as
    // given.
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  std::filesystem::path directory_;
  Settings settings_ = DefaultSettings(kWorkingDirectory);
  RecordingLog log_;
};

TEST_F(LoadSettingsTest, ReadsTheFileAndAppliesItsLogKeys) {
  const std::string path = Write("s.json", R"({"LogFile":"robot.log","LogIsolationLevel":3})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(LoadSettings(path, settings_, log_), std::nullopt);
  // Ends the capture begun above; a successful load has to leave standard error empty.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(settings_.LogFile, "robot.log");
  // The console call appears although the document names no LogCons, because a log file is
  // attached. Retention and file size stay at 0 and so produce no call.
  EXPECT_EQ(log_.calls,
            (std::vector<std::string>{"AttachLogFile(/srv/robot/log, robot.log)",
                                      "SetConsoleCopy(false)", "SetIsolationLevel(3)"}));
}

TEST_F(LoadSettingsTest, MissingFileKeepsDefaultsAndLogsOneErrorLine) {
  const std::string path = (directory_ / "absent.json").string();
  ::testing::internal::CaptureStderr();
  // A missing file is not a failure: the result is empty, as after a successful load, and only the
  // error line tells the two apart.
  EXPECT_EQ(LoadSettings(path, settings_, log_), std::nullopt);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(settings_, DefaultSettings(kWorkingDirectory));
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_NE(written.find("[ERROR]"), std::string::npos) << written;
  // Only the end of the line is compared, since what precedes the message is not fixed here.
  EXPECT_TRUE(written.ends_with(": Config File " + path + " is not exist!!\n")) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
}

TEST_F(LoadSettingsTest, UnreadableOrUndecodableFileFails) {
  const std::string bad = Write("bad.json", R"({"MaxConn":1.5})");
  const auto failure = LoadSettings(bad, settings_, log_);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find(bad), std::string::npos) << *failure;
  EXPECT_NE(failure->find("1.5 is not a whole number"), std::string::npos) << *failure;
  EXPECT_TRUE(log_.calls.empty()) << "nothing is applied from a bad file";

  // A directory exists but cannot be read as a document, so it must fail and not be treated like a
  // missing file.
  const auto directory_failure = LoadSettings(directory_.string(), settings_, log_);
  ASSERT_TRUE(directory_failure.has_value());
  EXPECT_NE(directory_failure->find(directory_.string()), std::string::npos);
}

// The process-wide configurator reaches the diagnostic log: isolation level 4 silences
// every later ERROR line.
TEST(ProcessLogConfigurator, IsolationLevelFourSilencesErrorLines) {
  Settings settings = DefaultSettings(kWorkingDirectory);
  settings.LogIsolationLevel = 4;
  // Acts on the log of the whole process and not on a recorder. LogFile is still empty, so no file
  // is attached and only the level changes.
  ApplyLogSettings(settings, ProcessLogConfigurator());
  ::testing::internal::CaptureStderr();
  LogErrorF("%s", "silenced");
  const std::string written = ::testing::internal::GetCapturedStderr();
  // The level outlives this test, so it is set back for tests that run later in the same process
  // and expect an ERROR line.
  Log().SetIsolationLevel(0);
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace client_robot
