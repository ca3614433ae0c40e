#pragma once
// The start-up sequence: working directory, command line, settings file and log
// settings, run once before the main routine's own work.

#include <optional>
#include <string>

#include "metrics/metrics_options.h"
#include "replay/replay_options.h"
#include "startup/settings.h"

namespace client_robot {

// Name of the settings file in the conf directory under the working directory.
inline constexpr char kSettingsFileName[] = "client_robot.json";

// Runs the start-up sequence. Returns nullopt when the program is to go on, or the exit
// status to end with now: 0 after the usage text was asked for, 2 after a bad command
// line or an aborted start-up (the reason already written to standard error).
std::optional<int> RunStartup(int argc, char** argv);

// The process-wide settings, filled by RunStartup.
const Settings& ProcessSettings();
// The replay options of the command line, set by RunStartup.
const replay::ReplayOptions& ProcessReplayOptions();
// The visibility options of the command line, set by RunStartup.
const metrics::VisibilityOptions& ProcessVisibilityOptions();
// The absolute, cleaned path of the settings file, set by RunStartup.
const std::string& SettingsPath();

}  // namespace client_robot
