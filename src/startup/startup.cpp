#include "startup/startup.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "startup/command_line.h"

namespace client_robot {
namespace {

std::unexpected<int> Abort(std::string_view reason) {
  platform::WriteStderr(fmt::format("client_robot: start-up aborted: {}\n", reason));
  return std::unexpected(2);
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

std::expected<Startup, int> RunStartup(int argc, char** argv, std::string_view version) {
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
  if (command_line.action == CommandLine::Action::kVersion) {
    platform::WriteStdout(fmt::format("client_robot {}\n", version));
    return std::unexpected(command_line.exit_status);
  }
  if (command_line.action != CommandLine::Action::kRun) {
    platform::WriteStderr(command_line.message);
    return std::unexpected(command_line.exit_status);
  }
  Startup startup{.replay = command_line.replay,
                  .visibility = command_line.visibility,
                  .report = command_line.report,
                  .remove_copies = command_line.remove_copies,
                  .settings = DefaultSettings(working_directory),
                  .settings_path = {}};

  // Documents are combined without the settings file, the log or a database.
  if (!command_line.from.empty()) {
    startup.from = command_line.from;
    return std::expected<Startup, int>(std::in_place, std::move(startup));
  }

  const auto absolute = AbsoluteClean(command_line.settings_path, error);
  if (!absolute) {
    return Abort(fmt::format("settings path {}: {}", command_line.settings_path, error.message()));
  }
  startup.settings_path = absolute->string();

  if (auto failure =
          LoadSettings(startup.settings_path, startup.settings, ProcessLogConfigurator())) {
    return Abort(*failure);
  }
  // Spelled out: GCC 12 would otherwise build `startup` in the place of the result, which
  // holds the exit status on the other paths.
  return std::expected<Startup, int>(std::in_place, std::move(startup));
}

}  // namespace client_robot
