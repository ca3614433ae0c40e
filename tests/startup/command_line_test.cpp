#include "startup/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client_robot {
namespace {

constexpr char kProgram[] = "./client_robot";
constexpr char kDefault[] = "/work/conf/client_robot.json";

std::string Usage() { return UsageText(kProgram, kDefault); }

TEST(UsageText, NamesProgramOptionDescriptionAndQuotedDefault) {
  EXPECT_EQ(Usage(),
            "Usage of ./client_robot:\n"
            "  -c string\n"
            "    \tconfiguration file (JSON); by default client_robot.json in the conf directory "
            "under the working directory (default \"/work/conf/client_robot.json\")\n");
}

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

TEST(ParseCommandLine, SettingsPathForms) {
  struct Case {
    std::vector<std::string> arguments;
    std::string settings_path;
  };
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
  };
  for (const Case& c : cases) {
    const CommandLine parsed = ParseCommandLine(kProgram, c.arguments, kDefault);
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
    EXPECT_EQ(parsed.action, CommandLine::Action::kRun) << shown;
    EXPECT_EQ(parsed.settings_path, c.settings_path) << shown;
    EXPECT_EQ(parsed.message, "") << shown;
  }
}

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

}  // namespace
}  // namespace client_robot
