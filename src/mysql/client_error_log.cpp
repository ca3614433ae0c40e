/*
 * Formats a message with the local time and its call site into one string, which LogClientError
 * hands to standard error in a single call.
 */
#include "mysql/client_error_log.h"

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/local_time.h"

namespace client_robot::mysql {

std::string FormatClientErrorLine(const std::tm& local, const std::source_location& site,
                                  std::string_view message) {
  std::string_view file = site.file_name();
  // Either separator counts: "src/mysql/a.cpp" and "src\mysql\a.cpp" both give "a.cpp", and a bare
  // name stays whole.
  if (const size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line = "[mysql] ";
  platform::AppendLocalStamp(line, local);
  fmt::format_to(std::back_inserter(line), " {}:{}: {}\n", file, site.line(), message);
  return line;
}

void LogClientError(std::string_view message, std::source_location site) {
  const std::tm local = platform::ToLocalTime(std::time(nullptr));
  platform::WriteStderr(FormatClientErrorLine(local, site, message));
}

}  // namespace client_robot::mysql
