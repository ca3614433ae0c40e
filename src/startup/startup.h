#pragma once
// The start-up sequence: working directory, command line, settings file and log
// settings, run once before the main routine's own work.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics_options.h"
#include "replay/replay_options.h"
#include "report/report_options.h"
#include "startup/settings.h"

namespace client_robot {

// Name of the settings file in the conf directory under the working directory.
inline constexpr char kSettingsFileName[] = "client_robot.json";

// What the start-up sequence read: the options of the command line, the settings and
// where they were read from.
struct Startup {
  replay::ReplayOptions replay;
  metrics::VisibilityOptions visibility;
  report::ReportOptions report;
  // -remove-copies: the summary document whose run's rows are removed, in place of a run.
  std::optional<std::string> remove_copies;
  Settings settings;
  // The absolute, cleaned path of the settings file.
  std::string settings_path;
  // -from: the summary documents to combine instead of copying; the settings file unread.
  std::vector<std::string> from = {};
};

// Runs the start-up sequence. Returns what it read when the program is to go on, or the
// exit status to end with now: 0 after the usage text or the version line
// ("client_robot <version>" on standard output) was asked for, 2 after a bad command line
// or an aborted start-up (the reason already written to standard error).
std::expected<Startup, int> RunStartup(int argc, char** argv, std::string_view version);

}  // namespace client_robot
