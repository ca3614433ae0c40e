/*
 * Compares the connections a run needs with those the server can still give it, and words the
 * refusal when they do not fit. The room is reckoned under the server's limit and, where known,
 * under the account's. The smaller one decides both the verdict and the variable named in the
 * message.
 */
#include "replay/worker_connections.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace client_robot::replay {
namespace {

int64_t ServerRoom(const mysql::ServerConnectionLimits& limits) {
  // The 1 gives back the run's own start-up connection, already among the open ones: a limit of
  // 151 with 10 open leaves 142.
  return limits.max_connections - limits.threads_connected + 1;
}

std::optional<int64_t> AccountRoom(const mysql::ServerConnectionLimits& limits) {
  // Without a limit or a count of open connections, the account sets no bound.
  if (limits.max_user_connections <= 0 || !limits.user_connections) return std::nullopt;
  return limits.max_user_connections - *limits.user_connections + 1;
}

}  // namespace

int64_t ConnectionsAvailable(const mysql::ServerConnectionLimits& limits) {
  const int64_t room = ServerRoom(limits);
  const auto account = AccountRoom(limits);
  // More may be open than the limit allows: 100 with 102 open gives -1, told as 0.
  return std::max<int64_t>(0, account ? std::min(room, *account) : room);
}

std::optional<std::string> WorkersBeyondServerRoom(int workers,
                                                   const mysql::ServerConnectionLimits& limits,
                                                   int kept_aside) {
  const int64_t available = ConnectionsAvailable(limits);
  // Widened first, so that the sum cannot overflow an int.
  const int64_t needed = int64_t{workers} + kept_aside;
  if (needed <= available) return std::nullopt;
  const auto account = AccountRoom(limits);
  // On a tie the server-wide limit is named.
  const bool by_account = account && *account < ServerRoom(limits);
  const std::string_view variable = by_account ? "max_user_connections" : "max_connections";
  const std::string figures =
      by_account ? fmt::format("max_user_connections {} for this account, {} open",
                               limits.max_user_connections, limits.user_connections.value_or(0))
                 : fmt::format("max_connections {}, {} open", limits.max_connections,
                               limits.threads_connected);
  const std::string aside =
      kept_aside > 0 ? fmt::format(" ({} of them for the element claim and watch)", kept_aside)
                     : std::string();
  return fmt::format(
      "-workers {} needs {} database connections{}, but the server has room for {} ({} "
      "including this run's own); use -workers {} or fewer, or raise {}",
      workers, needed, aside, available, figures,
      std::max<int64_t>(1, available - kept_aside), variable);
}

}  // namespace client_robot::replay
