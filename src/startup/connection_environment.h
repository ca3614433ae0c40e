#pragma once
// The connection settings of the database, read once at start from the environment:
//   ROBOT_DB_HOST      server address          (default 127.0.0.1)
//   ROBOT_DB_PORT      TCP port, 1 to 65535    (default 33066)
//   ROBOT_DB_USER      account                 (default root)
//   ROBOT_DB_NAME      database                (default pexaro_db)
//   ROBOT_DB_PASSWORD  the password, or
//   ROBOT_DB_PASSWORD_FILE  a regular file of at most 4 KiB holding it (one trailing
//                      line end is dropped; an empty file is an empty password)
//   ROBOT_DB_SSL_MODE  DISABLED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY, any letter case
//                      (default DISABLED)
//   ROBOT_DB_SSL_CA    PEM file of the CA; needed by VERIFY_CA and VERIFY_IDENTITY
// A variable set to the empty text counts as unset. A value that would not read back
// unchanged from the connection description (a "?" in the database name, a ":" in the
// user name, an "@" in the host, ...) is refused.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mysql/connection_settings.h"

namespace client_robot {

// The value of an environment variable, or empty when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The contents of a regular file of at most `limit` bytes, or a reason why it cannot be
// read.
using FileReader =
    std::function<std::expected<std::string, std::string>(const std::string& path, size_t limit)>;

// The settings, or one message naming the variable at fault. Messages never
// contain the password.
std::expected<mysql::ConnectionSettings, std::string> ReadConnectionEnvironment(
    const EnvironmentLookup& lookup, const FileReader& read_file);

// The same from the process environment and the file system.
std::expected<mysql::ConnectionSettings, std::string> ReadConnectionEnvironment();

}  // namespace client_robot
