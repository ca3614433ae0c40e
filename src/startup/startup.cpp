#include "startup/startup.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/console.h"
#include "startup/command_line.h"

namespace client_robot {
namespace {

Settings process_settings;
std::string settingsPath;
replay::ReplayOptions replay_options;
metrics::VisibilityOptions visibility_options;

int Abort(std::string_view reason) {
  platform::WriteStderr(fmt::format("client_robot: start-up aborted: {}\n", reason));
  return 2;
}

// Absolute and clean: "." and ".." elements and repeated separators removed, the
// platform's separator used, no trailing separator.
std::optional<std::filesystem::path> AbsoluteClean(const std::string& path,
                                                   std::error_code& error) {
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  absolute = absolute.lexically_normal();
  if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();
  return absolute;
}

}  // namespace

const Settings& ProcessSettings() { return process_settings; }
const std::string& SettingsPath() { return settingsPath; }
const replay::ReplayOptions& ProcessReplayOptions() { return replay_options; }
const metrics::VisibilityOptions& ProcessVisibilityOptions() { return visibility_options; }

std::optional<int> RunStartup(int argc, char** argv) {
  std::error_code error;
  // Start-up needs a working directory; the defaults below ask for it once more.
  (void)std::filesystem::current_path(error);
  if (error) return Abort(fmt::format("working directory: {}", error.message()));

  std::string working_directory = ".";
  if (auto directory = std::filesystem::current_path(error); !error) {
    working_directory = directory.string();
  }
  const std::string default_path = working_directory + "/conf/" + kSettingsFileName;

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "client_robot";
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const CommandLine command_line = ParseCommandLine(program, arguments, default_path);
  if (command_line.action != CommandLine::Action::kRun) {
    platform::WriteStderr(command_line.message);
    return command_line.exit_status;
  }
  replay_options = command_line.replay;
  visibility_options = command_line.visibility;

  const auto absolute = AbsoluteClean(command_line.settings_path, error);
  if (!absolute) {
    return Abort(fmt::format("settings path {}: {}", command_line.settings_path, error.message()));
  }
  settingsPath = absolute->string();

  process_settings = DefaultSettings(working_directory);
  if (auto failure = LoadSettings(settingsPath, process_settings, ProcessLogConfigurator())) {
    return Abort(*failure);
  }
  return std::nullopt;
}

}  // namespace client_robot
