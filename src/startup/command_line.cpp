/*
 * Turns the program's arguments into a CommandLine, or into a failure message followed by the
 * usage text. One table holds a row for each option other than -c and the help names: parsing
 * looks names up in it, the usage text prints it, and a row's function checks a value and writes
 * it into the result. ParseCommandLine walks the arguments once from left to right, then checks
 * what depends on several options together, and last decides whether the arguments it did not
 * reach may be ignored. The first refusal ends the parsing.
 */
#include "startup/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>

#include "metrics/metrics_options.h"
#include "platform/files.h"
#include "replay/element_selection/element_list.h"
#include "replay/element_selection/shard.h"
#include "replay/option_values.h"
#include "replay/stage_list.h"
#include "report/expectations.h"

namespace client_robot {
namespace {

// -c has no row in the table: its value goes to settings_path, its usage entry shows a default,
// and it does not count as a further option.
constexpr std::string_view kSettingsOption = "c";
constexpr std::string_view kSettingsDescription =
    "configuration file (JSON); by default client_robot.json in the conf directory under the "
    "working directory";

// An option other than -c: its name, the kind shown in the usage text (empty for a switch), its
// description, and how its value is stored (nothing, or why it was refused). -version alone
// stores nothing: it asks for the version line.
struct Option {
  std::string_view name;
  // Also steers the parsing: an empty kind makes the bare name mean "true", while any other kind
  // lets the option take the next argument. A new option with a value therefore needs a kind.
  std::string_view kind;
  std::string_view description;
  // Called each time the option is given, so its own code decides whether a repeated option
  // replaces or adds to what was stored. A returned text ends the parsing.
  std::function<std::optional<std::string>(std::string_view, CommandLine&)> store;
};

// Turns a parser's result into what `store` returns. It only asks whether a value is there, so it
// may be called after the value was moved out, as -expect, -metrics and -stages do.
template <class Parsed>
std::optional<std::string> Refusal(const Parsed& parsed) {
  return parsed ? std::nullopt : std::optional<std::string>(parsed.error());
}

// The largest list of elements read.
constexpr size_t kMaxElementListSize = 64 * 1024 * 1024;

// The list at `path` ("-": standard input), its names not given before: a name given twice,
// here or in `replay`'s names and lists, is refused like a repeated -element (a pattern
// may repeat: what it matches is taken once).
std::expected<replay::ElementList, std::string> ReadElementList(
    std::string_view path, const replay::ReplayOptions& replay) {
  auto text = path == "-" ? platform::ReadStandardInput(kMaxElementListSize)
                          : platform::ReadRegularFile(std::string(path), kMaxElementListSize);
  if (!text) return std::unexpected("cannot be read: " + text.error());
  auto entries = replay::ParseElementList(*text);
  if (!entries) return std::unexpected(entries.error());
  // The zero byte keeps type and id apart: without it type A with id BC and type AB with id C
  // would share the key ABC.
  const auto key = [](const replay::Element& e) { return e.type + '\0' + e.id; };
  std::unordered_set<std::string> named;
  for (const replay::Element& element : replay.ElementsOrDefault()) {
    if (!element.IsPattern()) named.insert(key(element));
  }
  // With nothing given yet, ElementsOrDefault supplied the default, which was not named by an
  // option. Left in the set, it would make a first list that holds the default element fail as a
  // repeat.
  if (replay.elements.empty() && replay.element_lists.empty()) named.clear();
  for (const replay::Element& element : *entries) {
    // The insertion is also the test: it fails for a name from an earlier option and for one met
    // higher up in this list. A pattern is passed over before it, so it never enters the set.
    if (!element.IsPattern() && !named.insert(key(element)).second) {
      return std::unexpected("element " + element.type + "/" + element.id + " given twice");
    }
  }
  return replay::ElementList{.path = std::string(path), .entries = std::move(*entries)};
}

// In the order of the usage text, after -c.
const std::array<Option, 22>& Options() {
  // Built on the first call and kept until the program ends, so the pointers FindOption returns
  // stay valid. The array's size must follow the rows: one row too many does not compile, and one
  // too few leaves a last row with an empty name and no function.
  static const std::array<Option, 22> options = {{
      {"count", "int",
       "end the run after this many copies were attempted, 1 or more; the run then exits "
       "with status 0 when every attempted copy was inserted, 3 when some failed, 4 when no "
       "element has a template",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseWholeNumber(text, 1, INT64_MAX);
         if (value) out.replay.count = *value;
         return Refusal(value);
       }},
      {"duration", "duration",
       "end the run after this long (500ms, 90s, 10m, 1h30m); exit status as for -count",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseDuration(text);
         if (value) out.replay.duration = *value;
         return Refusal(value);
       }},
      {"element", "TYPE/ID",
       "a network element to replay; repeat it for several (default SMF/SZ_01)",
       [](std::string_view text, CommandLine& out) -> std::optional<std::string> {
         auto value = replay::ParseElement(text);
         if (!value) return value.error();
         if (std::ranges::find(out.replay.elements, *value) != out.replay.elements.end()) {
           return "element given twice";
         }
         out.replay.elements.push_back(std::move(*value));
         return std::nullopt;
       }},
      {"elements-from", "path",
       "more elements, one TYPE/ID or pattern a line of this file (- for standard input); "
       "blank lines and lines beginning with # are left out",
       [](std::string_view text, CommandLine& out) -> std::optional<std::string> {
         if (text.empty()) return "empty path";
         auto list = ReadElementList(text, out.replay);
         if (!list) return list.error();
         out.replay.element_lists.push_back(std::move(*list));
         return std::nullopt;
       }},
      {"expect", "conditions",
       "conditions on the result, checked at the end, for example "
       "'failed=0,rate>=0.99,p99<50ms'; a bounded run with one not held exits with status 6",
       [](std::string_view text, CommandLine& out) {
         auto value = report::ParseExpectations(text);
         // A second -expect replaces the conditions of the first, so several conditions have to
         // share one value, as in failed=0,rate>=0.99.
         if (value) out.report.expectations = std::move(*value);
         return Refusal(value);
       }},
      {"fresh-times", "",
       "give each copy the moment it is made as its event_time, in its template's layout, and "
       "move a clear_time that is set by as much",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseSwitch(text);
         // The parsed value is assigned, not simply true, so that -fresh-times=false takes back an
         // earlier -fresh-times.
         if (value) out.replay.fresh_times = *value;
         return Refusal(value);
       }},
      {"from", "path",
       "read this summary document (as -summary-json writes it) instead of copying, and give "
       "the combined result of all the documents named so: the summary, and -summary-json and "
       "-expect on it; no database is used",
       [](std::string_view text, CommandLine& out) -> std::optional<std::string> {
         if (text.empty()) return "empty path";
         out.from.emplace_back(text);
         return std::nullopt;
       }},
      {"metrics", "[host]:port",
       "serve the run's figures for Prometheus at http://host:port/metrics; host 127.0.0.1 "
       "when left out (for example :9464)",
       [](std::string_view text, CommandLine& out) {
         auto value = metrics::ParseMetricsAddress(text);
         if (value) out.visibility.metrics = std::move(*value);
         return Refusal(value);
       }},
      {"pipeline", "int",
       "copies in flight on each connection, 1 to 64: a copy's START TRANSACTION, insert and "
       "COMMIT go out in one write, and up to this many copies are sent before their replies "
       "are read; implies -prepare-once",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseWholeNumber(text, 1, replay::kMaxPipeline);
         // The bound keeps the value small enough for the cast to int. The range in the
         // description is written by hand and has to follow kMaxPipeline when that changes; the
         // same goes for -templates and -workers.
         if (value) out.replay.pipeline = static_cast<int>(*value);
         return Refusal(value);
       }},
      {"prepare-once", "",
       "keep the insert prepared on each connection and execute it for every copy",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseSwitch(text);
         if (value) out.replay.prepare_once = *value;
         return Refusal(value);
       }},
      {"progress", "seconds",
       "write a progress line to standard error every this many seconds, a decimal number "
       "(for example 10 or 0.5)",
       [](std::string_view text, CommandLine& out) {
         auto value = metrics::ParseProgressInterval(text);
         if (value) out.visibility.progress = *value;
         return Refusal(value);
       }},
      {"progress-format", "text|json",
       "the progress lines as text (the default) or as one JSON object each",
       [](std::string_view text, CommandLine& out) {
         auto value = metrics::ParseProgressFormat(text);
         if (value) out.visibility.progress_format = *value;
         return Refusal(value);
       }},
      {"rate", "float",
       "copies per second for the whole run, for example 0.5 or 2500 (default: as fast as "
       "the connections allow)",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseRate(text);
         if (value) out.replay.rate = *value;
         return Refusal(value);
       }},
      {"remove-copies", "SUMMARY.json",
       "remove the rows that the run of this summary document (-summary-json) inserted, and "
       "nothing else, instead of a run; exits with status 3 when some could not be removed",
       [](std::string_view text, CommandLine& out) -> std::optional<std::string> {
         if (text.empty()) return "empty path";
         out.remove_copies = std::string(text);
         return std::nullopt;
       }},
      {"report", "path",
       "also write the summary as a self-contained HTML page with charts to this file, at the "
       "end of the run or when it is stopped",
       [](std::string_view text, CommandLine& out) -> std::optional<std::string> {
         if (text.empty()) return "empty path";
         out.report.report = std::string(text);
         return std::nullopt;
       }},
      {"shard", "K/N",
       "keep only shard K of N of the elements (0 <= K < N <= 4096), each element's shard "
       "following from its name as the database compares it: N processes with K = 0 to N-1 "
       "take every element once",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseShard(text);
         if (value) out.replay.shard = *value;
         return Refusal(value);
       }},
      {"stages", "stages",
       "a rate that changes in stages, DURATION:RATE each, for example 30s:100,5m:5000,1m:5000: "
       "each ramps from the rate before (-rate or 0 at first) to its own; 0s:RATE steps; the "
       "run ends after the last",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseStages(text);
         if (value) out.replay.stages = std::move(*value);
         return Refusal(value);
       }},
      {"summary-json", "path",
       "also write the summary as one JSON document to this file, with the exit status, at "
       "every exit (also when the run cannot start)",
       [](std::string_view text, CommandLine& out) -> std::optional<std::string> {
         if (text.empty()) return "empty path";
         out.report.summary_json = std::string(text);
         return std::nullopt;
       }},
      {"templates", "int", "template alarms read per element, 1 to 1000 (default 5)",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseWholeNumber(text, 1, replay::kMaxTemplates);
         if (value) out.replay.templates = static_cast<int>(*value);
         return Refusal(value);
       }},
      {"unique-alarm-ids", "",
       "end each copy's alarm_id in \"-\" and its alarm_seq, the template's part shortened to "
       "fit the column",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseSwitch(text);
         if (value) out.replay.unique_alarm_ids = *value;
         return Refusal(value);
       }},
      {"version", "", "write the program's version on standard output and exit", nullptr},
      {"workers", "int", "connections inserting copies at the same time, 1 to 256 (default 1)",
       [](std::string_view text, CommandLine& out) {
         auto value = replay::ParseWholeNumber(text, 1, replay::kMaxWorkers);
         if (value) out.replay.workers = static_cast<int>(*value);
         return Refusal(value);
       }},
  }};
  return options;
}

// Returns null for -c and the help names as well as for unknown ones, so the caller has to tell
// these apart.
const Option* FindOption(std::string_view name) {
  for (const Option& option : Options()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point and its
// length, or nullopt for an invalid sequence (overlong, surrogate, beyond U+10FFFF,
// truncated), of which the caller takes one byte.
std::optional<std::pair<char32_t, size_t>> DecodeUtf8(std::string_view text) {
  // The text must not be empty, since its first byte is read without a check. The cast matters
  // where char is signed: 0xE2 would be negative there and pass for ASCII in the comparison below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return std::pair{char32_t{lead}, size_t{1}};
  size_t length;
  char32_t code;
  char32_t minimum;
  // The marker bits of the lead byte give the length, and its other bits start the code. `minimum`
  // is the smallest code that needs this length. A stray continuation byte such as 0x80 matches no
  // case and is invalid.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Has to come before the loop, which would otherwise read past the end of a sequence cut short.
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each further byte adds six bits: for E2 82 AC the code goes from 0x2 to 0x82 and then to
    // 0x20AC, the euro sign.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // These cases show only in the whole code: C0 80 decodes to 0, below the minimum 0x80 for two
  // bytes, and ED A0 80 gives the surrogate 0xD800.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{code, length};
}

// Code points that are not shown as they are: controls, spaces other than the ASCII
// blank, line and paragraph separators, format characters, private use and the
// non-characters at the end of the basic plane.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  // Besides blanks of other widths, these ranges hold zero-width characters and direction marks,
  // which could hide or reorder parts of a quoted value.
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) {
    return false;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if (c == 0xFFFE || c == 0xFFFF || c >= 0xF0000) return false;
  return true;
}

// True when `argument` is written as one of the options beyond -c and -h (one or two dashes,
// its name, perhaps "=value"), for the arguments that parsing never reached.
bool NamesFurtherOption(std::string_view argument) {
  // Two dashes are tested first, since such an argument also begins with one. -count=5 is cut to
  // count and found; -c, -h, a lone - and -- find no row and give false.
  if (argument.starts_with("--")) {
    argument.remove_prefix(2);
  } else if (argument.starts_with("-")) {
    argument.remove_prefix(1);
  } else {
    return false;
  }
  return FindOption(argument.substr(0, argument.find('='))) != nullptr;
}

// Starts from a fresh CommandLine, so a failure carries nothing that was parsed before it, not
// even the settings path.
CommandLine Fail(std::string line, std::string_view program, std::string_view default_path) {
  CommandLine result;
  result.action = CommandLine::Action::kFail;
  result.exit_status = 2;
  result.message = std::move(line) + "\n" + UsageText(program, default_path);
  return result;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    const auto decoded = DecodeUtf8(text);
    if (!decoded) {
      // An invalid sequence costs one byte and decoding resumes at the next, so the bytes FF 41
      // become \xff followed by A.
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const auto [code, length] = *decoded;
    if (code == '"' || code == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(code);
    } else if (IsPrintable(code)) {
      quoted.append(text.substr(0, length));
    } else {
      switch (code) {
        case '\a': quoted += "\\a"; break;
        case '\b': quoted += "\\b"; break;
        case '\f': quoted += "\\f"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        case '\v': quoted += "\\v"; break;
        default:
          if (code < 0x20 || code == 0x7F) {
            quoted += fmt::format("\\x{:02x}", static_cast<uint32_t>(code));
          } else if (code < 0x10000) {
            quoted += fmt::format("\\u{:04x}", static_cast<uint32_t>(code));
          } else {
            quoted += fmt::format("\\U{:08x}", static_cast<uint32_t>(code));
          }
      }
    }
    text.remove_prefix(length);
  }
  quoted += '"';
  return quoted;
}

std::string UsageText(std::string_view program, std::string_view default_settings_path) {
  // -c is printed apart from the table, its default quoted so that blanks or control characters in
  // the path show.
  std::string usage =
      fmt::format("Usage of {}:\n  -{} string\n    \t{} (default {})\n", program, kSettingsOption,
                  kSettingsDescription, QuoteText(default_settings_path));
  for (const Option& option : Options()) {
    usage += fmt::format("  -{}{}{}\n    \t{}\n", option.name, option.kind.empty() ? "" : " ",
                         option.kind, option.description);
  }
  return usage;
}

CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& arguments,
                             std::string_view default_settings_path) {
  CommandLine result;
  result.settings_path = default_settings_path;
  // Any option beyond -c read so far.
  bool further_option = false;
  std::vector<std::string> given;  // the options' names, for what -from leaves out
  size_t next = 0;
  bool ended_by_dashes = false;
  while (next < arguments.size()) {
    const std::string_view argument = arguments[next];
    // The size test stops at an empty argument and at a lone -, and guards the reads of the first
    // two characters. `next` stays on the argument, which thereby counts as not read.
    if (argument.size() < 2 || argument[0] != '-') break;
    size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) {  // "--" ends the options and is consumed
        ended_by_dashes = true;
        ++next;
        break;
      }
    }
    ++next;
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fmt::format("bad flag syntax: {}", argument), program, default_settings_path);
    }
    std::optional<std::string_view> value;
    // Only the first = splits, so -expect=failed=0 gives the name expect and the value failed=0.
    // With -c= the value is present but empty, which is not the same as missing.
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Option* option = FindOption(name);
    // Only -version has no function. It ends the parsing at once: what follows is not looked at,
    // and the checks after the loop are not made.
    if (option != nullptr && !option->store) {
      result.action = CommandLine::Action::kVersion;
      result.exit_status = 0;
      return result;
    }
    if (name != kSettingsOption && option == nullptr) {
      if (name == "h" || name == "help") {
        result.action = CommandLine::Action::kHelp;
        result.exit_status = 0;
        result.message = UsageText(program, default_settings_path);
        return result;
      }
      return Fail(fmt::format("flag provided but not defined: -{}", name), program,
                  default_settings_path);
    }
    // A switch is on when named without a value; it never takes the next argument.
    if (!value && option != nullptr && option->kind.empty()) value = "true";
    if (!value) {
      // The separated form takes the next argument whatever it looks like.
      if (next == arguments.size()) {
        return Fail(fmt::format("flag needs an argument: -{}", name), program,
                    default_settings_path);
      }
      // Steps past the value, so it is not read as an option itself: -pipeline -1 hands -1 to the
      // number parser. The view points into `arguments`, which must stay unchanged meanwhile.
      value = arguments[next++];
    }
    // Null means -c here, since the other names without a row have returned. Skipping the lines
    // below keeps -c out of `given` and further_option, so it may stand beside -from and
    // -remove-copies.
    if (option == nullptr) {
      result.settings_path = *value;
      continue;
    }
    if (auto refused = option->store(*value, result)) {
      return Fail(
          fmt::format("invalid value {} for flag -{}: {}", QuoteText(*value), name, *refused),
          program, default_settings_path);
    }
    further_option = true;
    given.emplace_back(name);
  }
  // The removal is a mode of its own: nothing of a run goes with it.
  if (result.remove_copies &&
      (result.replay.Controlled() || result.visibility.Any() || result.report.Any())) {
    return Fail("flag -remove-copies: takes no replay, visibility or report option beside it",
                program, default_settings_path);
  }
  // Combining documents copies nothing: only what acts on the combined result applies.
  if (!result.from.empty()) {
    // Goes by the names written, not by the values, so even -workers 1, which equals the default,
    // is refused. The first name that does not apply is reported.
    for (const std::string& name : given) {
      if (name != "from" && name != "summary-json" && name != "report" && name != "expect") {
        return Fail(fmt::format("flag -from: documents are combined instead of copying, and -{} "
                                "does not apply to them",
                                name),
                    program, default_settings_path);
      }
    }
  }
  // A rate condition compares with the rate asked for (combined documents say their own).
  const auto& expectations = result.report.expectations;
  // Has to wait until the loop is over, because -rate or -stages may come after -expect. The first
  // condition on the rate is the one named.
  if (!result.replay.Paced() && result.from.empty()) {
    for (const report::Expectation& expectation : expectations) {
      if (expectation.measure == report::Expectation::Measure::kRate) {
        return Fail(fmt::format("flag -expect: the condition {} needs -rate or -stages",
                                QuoteText(expectation.text)),
                    program, default_settings_path);
      }
    }
  }
  // The arguments from `next` on are not read. A command line of -c alone leaves them so;
  // with any further option, before them or among them, a word there is far more likely a
  // value whose option was forgotten (-element A/1 B/2) or a misplaced one, and a run
  // that ignored what follows it might be endless instead of bounded.
  const auto ignored = std::span(arguments).subspan(next);
  if (ignored.empty()) return result;
  // With "-c x.json extra" the run goes ahead; with "-c x.json extra -count 5" the word extra is
  // refused, because the -count behind it would be lost.
  if (!further_option && std::ranges::none_of(ignored, NamesFurtherOption)) return result;
  // Only after -- can the first unread argument itself look like an option with a name, so the
  // message tells the two ways of stopping apart.
  return Fail(
      fmt::format("unexpected argument {}: {}", QuoteText(ignored.front()),
                  ended_by_dashes ? "options end at \"--\", and the arguments after it would be "
                                    "ignored"
                                  : "options end at the first argument that is not an option, and "
                                    "the arguments from there on would be ignored"),
      program, default_settings_path);
}

}  // namespace client_robot
