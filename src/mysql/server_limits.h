#pragma once
// What the server allows in connections and how many are in use, read on an open handle
// with statements that change nothing and need no privilege beyond the login.

#include <cstdint>
#include <optional>

#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::mysql {

struct ServerConnectionLimits {
  int64_t max_connections = 0;
  // The account's limit (its own, else the server's); 0: none.
  int64_t max_user_connections = 0;
  // Every client connection open on the server, the reader's own included.
  int64_t threads_connected = 0;
  // The account's connections open on the server, the reader's own included; read only
  // when the account has a limit.
  std::optional<int64_t> user_connections;
};

// SELECT @@max_connections, @@max_user_connections; SHOW GLOBAL STATUS LIKE
// 'Threads_connected'; and, when the account has a limit, the count of the processes of
// its user name.
Result<ServerConnectionLimits> ReadServerConnectionLimits(Database& db);

}  // namespace client_robot::mysql
