/*
 * Checks how a list of arguments is turned into one result: an action (run, help, version or
 * fail), an exit status, a message, and the settings path, replay options and visibility options.
 * Most tests are tables: each row is parsed with the same program name and default path, and the
 * result is compared with what the row expects. Help and faults carry the usage text in their
 * message, so its exact wording is fixed once, in the first test, and the others build on it
 * through a shared helper. Accepted and refused forms are kept in separate tests, because a
 * refusal must also give its exact line and status 2.
 */
#include "startup/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace client_robot {
namespace {

// The program name appears in the first line of the usage text, and so in each expected message
// that includes it.
constexpr char kProgram[] = "./client_robot";
// A result that still holds this path shows that no -c was taken, which is how the tests tell an
// ignored -c from one that was read.
constexpr char kDefault[] = "/work/conf/client_robot.json";

// The expected usage comes from the function under test, so a fault in its wording shows in the
// first test and not in those that append it to a message.
std::string Usage() { return UsageText(kProgram, kDefault); }

// The text is compared whole. A new option, a changed limit or a changed default has to be entered
// here too, and the limits quoted here, such as 1 to 256 workers, recur in the messages of the
// test for bad values.
TEST(UsageText, NamesProgramOptionDescriptionAndQuotedDefault) {
  EXPECT_EQ(Usage(),
            "Usage of ./client_robot:\n"
            "  -c string\n"
            "    \tconfiguration file (JSON); by default client_robot.json in the conf directory "
            "under the working directory (default \"/work/conf/client_robot.json\")\n"
            "  -count int\n"
            "    \tend the run after this many copies were attempted, 1 or more; the run then "
            "exits with status 0 when every attempted copy was inserted, 3 when some failed, 4 "
            "when no element has a template\n"
            "  -duration duration\n"
            "    \tend the run after this long (500ms, 90s, 10m, 1h30m); exit status as for "
            "-count\n"
            "  -element TYPE/ID\n"
            "    \ta network element to replay; repeat it for several (default SMF/SZ_01)\n"
            "  -elements-from path\n"
            "    \tmore elements, one TYPE/ID or pattern a line of this file (- for standard "
            "input); blank lines and lines beginning with # are left out\n"
            "  -expect conditions\n"
            "    \tconditions on the result, checked at the end, for example "
            "'failed=0,rate>=0.99,p99<50ms'; a bounded run with one not held exits with status "
            "6\n"
            "  -fresh-times\n"
            "    \tgive each copy the moment it is made as its event_time, in its template's "
            "layout, and move a clear_time that is set by as much\n"
            "  -from path\n"
            "    \tread this summary document (as -summary-json writes it) instead of copying, "
            "and give the combined result of all the documents named so: the summary, and "
            "-summary-json and -expect on it; no database is used\n"
            "  -metrics [host]:port\n"
            "    \tserve the run's figures for Prometheus at http://host:port/metrics; host "
            "127.0.0.1 when left out (for example :9464)\n"
            "  -pipeline int\n"
            "    \tcopies in flight on each connection, 1 to 64: a copy's START TRANSACTION, "
            "insert and COMMIT go out in one write, and up to this many copies are sent before "
            "their replies are read; implies -prepare-once\n"
            "  -prepare-once\n"
            "    \tkeep the insert prepared on each connection and execute it for every copy\n"
            "  -progress seconds\n"
            "    \twrite a progress line to standard error every this many seconds, a decimal "
            "number (for example 10 or 0.5)\n"
            "  -progress-format text|json\n"
            "    \tthe progress lines as text (the default) or as one JSON object each\n"
            "  -rate float\n"
            "    \tcopies per second for the whole run, for example 0.5 or 2500 (default: as "
            "fast as the connections allow)\n"
            "  -remove-copies SUMMARY.json\n"
            "    \tremove the rows that the run of this summary document (-summary-json) "
            "inserted, and nothing else, instead of a run; exits with status 3 when some could "
            "not be removed\n"
            "  -report path\n"
            "    \talso write the summary as a self-contained HTML page with charts to this "
            "file, at the end of the run or when it is stopped\n"
            "  -shard K/N\n"
            "    \tkeep only shard K of N of the elements (0 <= K < N <= 4096), each element's "
            "shard following from its name as the database compares it: N processes with K = 0 "
            "to N-1 take every element once\n"
            "  -stages stages\n"
            "    \ta rate that changes in stages, DURATION:RATE each, for example "
            "30s:100,5m:5000,1m:5000: each ramps from the rate before (-rate or 0 at first) to "
            "its own; 0s:RATE steps; the run ends after the last\n"
            "  -summary-json path\n"
            "    \talso write the summary as one JSON document to this file, with the exit "
            "status, at every exit (also when the run cannot start)\n"
            "  -templates int\n"
            "    \ttemplate alarms read per element, 1 to 1000 (default 5)\n"
            "  -unique-alarm-ids\n"
            "    \tend each copy's alarm_id in \"-\" and its alarm_seq, the template's part "
            "shortened to fit the column\n"
            "  -version\n"
            "    \twrite the program's version on standard output and exit\n"
            "  -workers int\n"
            "    \tconnections inserting copies at the same time, 1 to 256 (default 1)\n");
}

// Quoting must leave readable text alone, accents, Japanese and emoji included, and make visible
// whatever a terminal could hide or act on. The refusal messages further down show arguments in
// this same form.
TEST(QuoteText, EscapesBackslashQuoteAndNonPrintables) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(C:\robot\conf\client_robot.json)", R"("C:\\robot\\conf\\client_robot.json")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\tc\rd\x07\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
      {std::string("nul") + '\0' + "esc\x1b del\x7f", R"("nul\x00esc\x1b del\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"bad \xff byte, cut \xC3", R"("bad \xff byte, cut \xc3")"},
      {"overlong \xC0\xAF", R"("overlong \xc0\xaf")"},
      {"nbsp\xC2\xA0 c1\xC2\x85 bom\xEF\xBB\xBF", R"("nbsp\u00a0 c1\u0085 bom\ufeff")"},
      {"private \xF3\xB0\x80\x80", R"("private \U000f0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteText(c.text), c.quoted) << c.text;
}

// With -c as the only option used, the parser is lenient: words after the point where options end
// are ignored and the run goes ahead. The test for a word among further options covers the
// opposite case.
TEST(ParseCommandLine, SettingsPathForms) {
  struct Case {
    std::vector<std::string> arguments;
    std::string settings_path;
  };
  // One dash or two, and a space or "=", are equivalent. The value begins after the first "=", so
  // -c=x=y.json gives x=y.json, and -c= gives an empty path, not a missing argument and not the
  // default.
  const Case cases[] = {
      {{}, kDefault},
      {{"-c", "a.json"}, "a.json"},
      {{"-c=a.json"}, "a.json"},
      {{"--c", "a.json"}, "a.json"},
      {{"--c=a.json"}, "a.json"},
      {{"-c="}, ""},
      {{"-c=x=y.json"}, "x=y.json"},
      // The separated form takes the next argument even when it looks like an option.
      {{"-c", "-h"}, "-h"},
      {{"-c", "--"}, "--"},
      {{"-c", "-"}, "-"},
      // Repeated: the last counts.
      {{"-c", "a.json", "--c=b.json", "-c", "c.json"}, "c.json"},
      // Parsing stops at the first non-option, at a lone "-", and after "--".
      {{"run", "-c", "other.json"}, kDefault},
      {{"-c", "a.json", "run", "-c", "b.json"}, "a.json"},
      {{"-", "-c", "other.json"}, kDefault},
      {{"--", "-c", "other.json"}, kDefault},
      {{"-c", "a.json", "--", "-x"}, "a.json"},
      {{"", "-c", "other.json"}, kDefault},
      // With -c (and -h) alone, what follows the stop stays ignored, whatever it is.
      {{"-c", "a.json", "run", "-x", "-h", "--c=b.json"}, "a.json"},
      {{"-c", "a.json", "--", "run", "-c", "b.json"}, "a.json"},
      {{"run", "--", "-help"}, kDefault},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = ParseCommandLine(kProgram, c.arguments, kDefault);
    // Brackets around each argument keep an empty one visible in a failure's output and show where
    // one ends and the next begins.
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
    EXPECT_EQ(parsed.action, CommandLine::Action::kRun) << shown;
    EXPECT_EQ(parsed.settings_path, c.settings_path) << shown;
    // Ignored arguments must not leave a warning behind: a run's message stays empty.
    EXPECT_EQ(parsed.message, "") << shown;
  }
}

// Help is not a fault: the usage text comes without a line before it and the status is 0. It takes
// effect where it stands, so in the last row -undefined is never looked at and cannot turn the
// result into a failure.
TEST(ParseCommandLine, HelpWritesUsageAndExitsZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-c", "a.json", "-h"}, {"-h", "-undefined"},
  };
  for (const auto& arguments : cases) {
    const CommandLine parsed = ParseCommandLine(kProgram, arguments, kDefault);
    EXPECT_EQ(parsed.action, CommandLine::Action::kHelp) << arguments.back();
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.message, Usage());
  }
}

TEST(ParseCommandLine, BadCommandLinesWriteTheFaultThenUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // Names are case-sensitive, so -C and -Help are unknown. An unknown option is reported with one
  // dash and without its value, --config=a.json as -config, while bad syntax repeats the argument
  // as typed. A name that is empty or begins with a third dash is bad syntax. -c at the end of the
  // line has nothing to take, even when an earlier -c had a value.
  const Case cases[] = {
      {{"-C", "a.json"}, "flag provided but not defined: -C"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--config=a.json"}, "flag provided but not defined: -config"},
      {{"-c", "a.json", "-v"}, "flag provided but not defined: -v"},
      {{"-Help"}, "flag provided but not defined: -Help"},
      {{"---c", "a.json"}, "bad flag syntax: ---c"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=a.json"}, "bad flag syntax: -=a.json"},
      {{"--=a.json"}, "bad flag syntax: --=a.json"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-c", "a.json", "--c"}, "flag needs an argument: -c"},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = ParseCommandLine(kProgram, c.arguments, kDefault);
    EXPECT_EQ(parsed.action, CommandLine::Action::kFail) << c.line;
    EXPECT_EQ(parsed.exit_status, 2) << c.line;
    EXPECT_EQ(parsed.message, c.line + "\n" + Usage());
  }
}

TEST(ParseCommandLine, ReplayOptionsTakeTheFormsOfC) {
  using namespace std::chrono_literals;
  // A field that a row does not name keeps its default and is compared as well, so each row also
  // proves that its arguments changed nothing else.
  struct Case {
    std::vector<std::string> arguments;
    replay::ReplayOptions expected;
  };
  // An element is split at its first "/", so AMF/a/b is type AMF with id a/b, and 1h30m must equal
  // 90 minutes. Switches count without a value or with one after "="; the rows show true, T and 1,
  // and 0 and false. In the last row the later -fresh-times=false undoes the earlier true, leaving
  // the default. The -pipeline rows leave prepare_once at its default: the parser does not set
  // that field for them.
  const Case cases[] = {
      {{}, {}},
      {{"-workers", "8", "--count=100", "-rate=2.5", "--duration", "1h30m", "-templates=7"},
       {.templates = 7, .rate = 2.5, .count = 100, .duration = 90min, .workers = 8}},
      // The last value counts; -element adds.
      {{"-workers=2", "-workers=3", "-element", "SMF/SZ_01", "--element=AMF/a/b"},
       {.elements = {{"SMF", "SZ_01"}, {"AMF", "a/b"}}, .workers = 3}},
      // A trailing "--" ends the options with nothing left to refuse.
      {{"-prepare-once", "-workers=4", "--"}, {.workers = 4, .prepare_once = true}},
      {{"--prepare-once=true", "-prepare-once=0"}, {.prepare_once = false}},
      {{"-prepare-once=T", "-c", "x.json"}, {.prepare_once = true}},
      {{"-pipeline", "8", "-workers=4"}, {.workers = 4, .pipeline = 8}},
      {{"--pipeline=1", "-pipeline=64"}, {.pipeline = 64}},
      {{"-fresh-times", "-unique-alarm-ids"}, {.fresh_times = true, .unique_alarm_ids = true}},
      {{"-fresh-times=true", "--unique-alarm-ids=1", "-fresh-times=false"},
       {.unique_alarm_ids = true}},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = ParseCommandLine(kProgram, c.arguments, kDefault);
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
    // The fields mean something only for a run, so another action ends the test here and prints
    // the parser's message.
    ASSERT_EQ(parsed.action, CommandLine::Action::kRun) << shown << "\n" << parsed.message;
    // A mismatch shows the arguments but not which field differs; compare the row's fields one by
    // one to find it.
    EXPECT_TRUE(parsed.replay == c.expected) << shown;
    EXPECT_FALSE(parsed.visibility.Any()) << shown;
  }
}

// A word where an option was expected, with any option beyond -c on the line: the options
// end there, and a run that ignored the rest could be endless instead of bounded.
TEST(ParseCommandLine, AWordAmongFurtherOptionsIsRefused) {
  // Two endings for one message: the reason tells whether the options ended at a word or at an
  // explicit "--". They are written out here so that a change of wording in the parser is noticed.
  constexpr char kAtWord[] =
      ": options end at the first argument that is not an option, and the arguments from there "
      "on would be ignored";
  constexpr char kAfterDashes[] =
      ": options end at \"--\", and the arguments after it would be ignored";
  struct Case {
    std::vector<std::string> arguments;
    std::string word;
    const char* reason;
  };
  // The option that makes a word an error may stand before it, after it, or even behind a "--", as
  // --metrics does in the last row. The first stop decides which argument is named and why: in
  // "run -- -count=5" that is run, not what follows the dashes. A switch takes a value only after
  // "=", so the true in "-prepare-once true" is a stray word. The argument is shown quoted, with
  // its escape byte made visible.
  const Case cases[] = {
      // The second -element forgotten: -count and -progress would never be read.
      {{"-element", "SMF/SZ_01", "AMF/AZ_07", "-count", "100", "-progress", "1"},
       "\"AMF/AZ_07\"",
       kAtWord},
      // The switch takes no separate value.
      {{"-prepare-once", "true", "-count", "5"}, "\"true\"", kAtWord},
      {{"-prepare-once", "run", "-workers=4"}, "\"run\"", kAtWord},
      {{"-count", "5", "extra-arg"}, "\"extra-arg\"", kAtWord},
      // The further option may come after the word only.
      {{"run", "-count", "5"}, "\"run\"", kAtWord},
      {{"-c", "a.json", "run", "--workers=2"}, "\"run\"", kAtWord},
      {{"run", "-version"}, "\"run\"", kAtWord},
      {{"run", "--", "-count=5"}, "\"run\"", kAtWord},
      // A lone "-" and an empty argument are words too.
      {{"-count=5", "-"}, "\"-\"", kAtWord},
      {{"-count=5", "", "-rate=2"}, "\"\"", kAtWord},
      {{"-count=5", "bad\x1b[2J"}, "\"bad\\x1b[2J\"", kAtWord},
      // After "--" nothing is an option: the first argument there is refused.
      {{"-count", "5", "--", "-progress", "1"}, "\"-progress\"", kAfterDashes},
      {{"-count=5", "--", "extra"}, "\"extra\"", kAfterDashes},
      {{"--", "-count", "5"}, "\"-count\"", kAfterDashes},
      {{"-c", "a.json", "--", "run", "--metrics=:9464"}, "\"run\"", kAfterDashes},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = ParseCommandLine(kProgram, c.arguments, kDefault);
    const std::string line = "unexpected argument " + c.word + c.reason;
    EXPECT_EQ(parsed.action, CommandLine::Action::kFail) << line;
    EXPECT_EQ(parsed.exit_status, 2) << line;
    EXPECT_EQ(parsed.message, line + "\n" + Usage());
  }
}

// Only the action is returned, with status 0 and an empty message, so the version line itself has
// to be written by the caller. In the last row the word "extra" would be refused after -count=5,
// but parsing has already ended at --version.
TEST(ParseCommandLine, VersionAsksForTheVersionLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version"},
      {"-c", "a.json", "-version"},
      // Like -h, it ends parsing: nothing after it is read.
      {"-version", "-undefined"},
      {"-count=5", "--version", "extra"},
  };
  for (const auto& arguments : cases) {
    const CommandLine parsed = ParseCommandLine(kProgram, arguments, kDefault);
    EXPECT_EQ(parsed.action, CommandLine::Action::kVersion) << arguments.front();
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.message, "");
  }
}

// Both options are given twice, in different forms, and the last value must count: 0.5 s becomes
// 500 ms, and [::1]:9465 replaces :9464.
TEST(ParseCommandLine, VisibilityOptionsTakeTheFormsOfC) {
  using namespace std::chrono_literals;
  const CommandLine parsed = ParseCommandLine(
      kProgram, {"-progress", "10", "--metrics=:9464", "-metrics", "[::1]:9465", "--progress=0.5"},
      kDefault);
  ASSERT_EQ(parsed.action, CommandLine::Action::kRun) << parsed.message;
  // These checks stop the test before an absent value is read through the optional.
  ASSERT_TRUE(parsed.visibility.progress);
  EXPECT_EQ(*parsed.visibility.progress, 500ms);
  ASSERT_TRUE(parsed.visibility.metrics);
  // The brackets only separate an IPv6 address from its port and are not part of the host.
  EXPECT_EQ(parsed.visibility.metrics->host, "::1");
  EXPECT_EQ(parsed.visibility.metrics->port, 9465);
  // Options for watching a run must leave the replay options at their defaults, the counterpart of
  // the visibility check in the replay test.
  EXPECT_TRUE(parsed.replay == replay::ReplayOptions{});
}

TEST(ParseCommandLine, BadReplayValuesNameTheOptionAndExitTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // The rows sit at or just past the limits: 0 and 257 for 1 to 256 workers, 0 and 65 for a
  // pipeline of 1 to 64. The upper limit of -count is the largest 64-bit signed number. A duration
  // needs a unit, so 90 is refused, while -progress takes bare seconds, so 10s is. An empty value
  // after "=" is not the same as a switch without one. Repeating -workers is allowed, but naming
  // the same element twice is a fault. Option names cannot be shortened: -worker is unknown.
  const Case cases[] = {
      {{"-rate", "0"}, "invalid value \"0\" for flag -rate: not a positive finite number"},
      {{"-rate=-5"}, "invalid value \"-5\" for flag -rate: not a positive finite number"},
      {{"-rate=inf"}, "invalid value \"inf\" for flag -rate: not a positive finite number"},
      {{"-rate=fast"}, "invalid value \"fast\" for flag -rate: not a positive finite number"},
      {{"-count=0"}, "invalid value \"0\" for flag -count: out of range 1 to 9223372036854775807"},
      {{"-count", "ten"}, "invalid value \"ten\" for flag -count: not a whole number"},
      {{"-workers=0"}, "invalid value \"0\" for flag -workers: out of range 1 to 256"},
      {{"-workers=257"}, "invalid value \"257\" for flag -workers: out of range 1 to 256"},
      {{"-templates=1001"}, "invalid value \"1001\" for flag -templates: out of range 1 to 1000"},
      {{"-duration=90"}, "invalid value \"90\" for flag -duration: missing unit in duration"},
      {{"-duration=0s"}, "invalid value \"0s\" for flag -duration: not a positive duration"},
      {{"-element=SMF"}, "invalid value \"SMF\" for flag -element: not TYPE/ID: no \"/\""},
      {{"-element=/SZ_01"},
       "invalid value \"/SZ_01\" for flag -element: the type before \"/\" is empty"},
      {{"-element", "SMF/"},
       "invalid value \"SMF/\" for flag -element: the id after \"/\" is empty"},
      {{"-element=A/1", "-element=A/1"},
       "invalid value \"A/1\" for flag -element: element given twice"},
      {{"-prepare-once=yes"}, "invalid value \"yes\" for flag -prepare-once: not true or false"},
      {{"-fresh-times=now"}, "invalid value \"now\" for flag -fresh-times: not true or false"},
      {{"-unique-alarm-ids="}, "invalid value \"\" for flag -unique-alarm-ids: not true or false"},
      {{"-pipeline=0"}, "invalid value \"0\" for flag -pipeline: out of range 1 to 64"},
      {{"-pipeline=65"}, "invalid value \"65\" for flag -pipeline: out of range 1 to 64"},
      {{"-pipeline=deep"}, "invalid value \"deep\" for flag -pipeline: not a whole number"},
      {{"-pipeline"}, "flag needs an argument: -pipeline"},
      {{"-workers"}, "flag needs an argument: -workers"},
      {{"-worker=2"}, "flag provided but not defined: -worker"},
      {{"-metrics=9464"},
       "invalid value \"9464\" for flag -metrics: want [host]:port, for example :9464 or "
       "127.0.0.1:9464"},
      {{"-metrics", ":0"},
       "invalid value \":0\" for flag -metrics: the port must be a number from 1 to 65535"},
      {{"-metrics=h\n:1"},
       "invalid value \"h\\n:1\" for flag -metrics: the host must be an IP address or a host name"},
      {{"-metrics"}, "flag needs an argument: -metrics"},
      {{"-progress=0"},
       "invalid value \"0\" for flag -progress: the interval must be 0.1 to 86400 seconds"},
      {{"--progress", "10s"},
       "invalid value \"10s\" for flag -progress: want seconds as a decimal number, for example 10 "
       "or 0.5"},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = ParseCommandLine(kProgram, c.arguments, kDefault);
    EXPECT_EQ(parsed.action, CommandLine::Action::kFail) << c.line;
    EXPECT_EQ(parsed.exit_status, 2) << c.line;
    // The fault comes first and the usage follows, as for an unknown option. The refused value is
    // quoted inside the line, so the line break in the host h\n:1 shows as an escape and the fault
    // stays on one line.
    EXPECT_EQ(parsed.message, c.line + "\n" + Usage());
  }
}

}  // namespace
}  // namespace client_robot
