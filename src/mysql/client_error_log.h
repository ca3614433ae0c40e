#pragma once
// The database client's own error lines on standard error:
//   [mysql] 2024/03/05 09:07:02 connection.cpp:120: busy buffer

#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

namespace client_robot::mysql {

// One line, stamped with the local time `local` and the file name (without its
// directories) and line of `site`.
std::string FormatClientErrorLine(const std::tm& local, const std::source_location& site,
                                  std::string_view message);

// Writes one line, whole, in one write to standard error.
void LogClientError(std::string_view message,
                    std::source_location site = std::source_location::current());

}  // namespace client_robot::mysql
