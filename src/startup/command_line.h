#pragma once
// The command line: -c naming the settings file, the replay options (-count,
// -duration, -element, -pipeline, -prepare-once, -rate, -templates, -workers), the visibility
// options (-metrics, -progress), -version, and the usage text.
//
// Accepted forms are -c path, -c=path, --c path and --c=path, and the same for every
// option with a value; an option may be repeated and the last value counts, except
// -element, whose values add up. The switch -prepare-once takes no separate value
// (-prepare-once=false turns it off). Parsing stops at the first argument that does not begin
// with "-", at a lone "-", and after "--" (which is consumed). -h, -help, --h and
// --help ask for the usage text; -version and --version for the version line.
//
// What parsing stops before is ignored when the command line holds no option but -c (and
// -h). With any other option, before the stop or after it, the first argument not read is
// refused: "unexpected argument ..." and the usage text, status 2.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics_options.h"
#include "replay/replay_options.h"
#include "report/report_options.h"

namespace client_robot {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kFail };

  Action action = Action::kRun;
  // The last value given to -c, or the default when -c was not given.
  std::string settings_path;
  // What the replay options asked for; the defaults when none was given.
  replay::ReplayOptions replay;
  // What the visibility options asked for; nothing shown when none was given.
  metrics::VisibilityOptions visibility;
  // What the run is to report once it ends besides its summary (-summary-json, -report,
  // -expect).
  report::ReportOptions report;
  // -remove-copies: the summary document whose run's rows are removed, in place of a run.
  std::optional<std::string> remove_copies;
  // The summary documents to combine instead of copying (-from, repeated); none to copy.
  std::vector<std::string> from;
  // What to write to standard error before ending (kHelp, kFail): the usage text,
  // preceded by the failure line for kFail. Empty for kVersion, whose line the caller
  // writes on standard output.
  std::string message;
  // The exit status to end with: 0 after help or the version, 2 after a bad command line.
  int exit_status = 0;
};

// Parses `arguments` (everything after the program's path). `program` is the program's
// path as invoked; it appears in the usage text.
CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& arguments,
                             std::string_view default_settings_path);

// "Usage of <program>:" and an entry for each option, -c first, with its default.
std::string UsageText(std::string_view program, std::string_view default_settings_path);

// `text` in double quotes, with backslash, double quote and non-printable characters
// escaped by a backslash (\n, \t, \xff, \u00a0 ...).
std::string QuoteText(std::string_view text);

}  // namespace client_robot
