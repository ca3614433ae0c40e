/*
 * Asks the server for its connection limits and current use, one statement after another, through
 * a helper that turns part of one row into integers. The first failure ends the sequence, so the
 * caller gets either a complete set of figures or an error.
 */
#include "mysql/server_limits.h"

#include <string_view>
#include <variant>
#include <vector>

namespace client_robot::mysql {
namespace {

// The first row's columns from `first` on, as whole numbers.
Result<std::vector<int64_t>> FirstRow(Database& db, std::string_view sql, size_t first,
                                      size_t count) {
  auto rows = db.Query(sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto next = rows->Next();
  if (!next) return std::unexpected(std::move(next.error()));
  std::vector<int64_t> numbers;
  // No row, or one too narrow, leaves `numbers` empty and so fails the size check below, as does a
  // value that is not a whole number.
  if (*next && rows->Row().size() >= first + count) {
    for (size_t i = first; i < first + count; ++i) {
      const auto number = WholeNumber(rows->Row()[i]);
      if (!number) break;
      numbers.push_back(*number);
    }
  }
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  if (numbers.size() != count) {
    return std::unexpected(Error("unexpected answer to " + std::string(sql)));
  }
  return numbers;
}

}  // namespace

Result<ServerConnectionLimits> ReadServerConnectionLimits(Database& db) {
  auto limits = FirstRow(db, "SELECT @@max_connections, @@max_user_connections", 0, 2);
  if (!limits) return std::unexpected(std::move(limits.error()));
  // Column 0 of this answer is the variable's name, so reading starts at column 1.
  auto threads = FirstRow(db, "SHOW GLOBAL STATUS LIKE 'Threads_connected'", 1, 1);
  if (!threads) return std::unexpected(std::move(threads.error()));
  // Indexing needs no check: a successful FirstRow holds exactly `count` numbers.
  ServerConnectionLimits read{.max_connections = (*limits)[0],
                              .max_user_connections = (*limits)[1],
                              .threads_connected = (*threads)[0],
                              .user_connections = std::nullopt};
  // With a limit of 0 the count is skipped and `user_connections` stays empty.
  if (read.max_user_connections > 0) {
    // Without the PROCESS privilege the list holds the account's own processes only.
    auto own = FirstRow(db,
                        "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                        "WHERE USER = SUBSTRING_INDEX(USER(), '@', 1)",
                        0, 1);
    if (!own) return std::unexpected(std::move(own.error()));
    read.user_connections = (*own)[0];
  }
  return read;
}

}  // namespace client_robot::mysql
