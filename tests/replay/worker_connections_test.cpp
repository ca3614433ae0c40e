// Whether a run's workers fit into what the server allows, the start-up connection
// counted as one of them.
#include "replay/worker_connections.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace client_robot::replay {
namespace {

using mysql::ServerConnectionLimits;

// By default the account has no limit of its own: a max_user_connections of 0 means unlimited in
// MySQL, so no count of the account's connections is needed.
ServerConnectionLimits Limits(int64_t max_connections, int64_t threads_connected,
                              int64_t max_user_connections = 0,
                              std::optional<int64_t> user_connections = std::nullopt) {
  return {.max_connections = max_connections,
          .max_user_connections = max_user_connections,
          .threads_connected = threads_connected,
          .user_connections = user_connections};
}

// The room under each limit is the limit minus the open connections plus one, since the run's own
// is already among them; the smaller result wins. With 151 and 40 open that is 112, but an account
// limit of 20 with 5 open leaves 16.
TEST(WorkerConnectionsTest, WorkersFitIntoTheRoomLeftUnderBothLimits) {
  const struct {
    const char* name;
    ServerConnectionLimits limits;
    int64_t available;
  } cases[] = {
      {"idle server", Limits(151, 1), 151},
      {"others connected", Limits(151, 40), 112},
      {"account limit tighter", Limits(151, 40, 20, 5), 16},
      {"account limit looser", Limits(30, 10, 100, 1), 21},
      // Reading on the one connection kept for administrators: no room at all.
      {"on the extra connection", Limits(10, 11), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionsAvailable(c.limits), c.available);
    // With no room there is no worker count that fits, so only the refusal below is checked.
    if (c.available > 0) {
      EXPECT_EQ(WorkersBeyondServerRoom(static_cast<int>(c.available), c.limits), std::nullopt);
    }
    // One worker more than the room must be refused, which pins the boundary exactly; for the row
    // without room, that is a single worker.
    EXPECT_TRUE(WorkersBeyondServerRoom(static_cast<int>(c.available) + 1, c.limits));
  }
}

TEST(WorkerConnectionsTest, ReasonNamesTheOptionAndTheLimitThatStopsTheRun) {
  // 151 - 3 + 1 leaves 149.
  EXPECT_EQ(WorkersBeyondServerRoom(256, Limits(151, 3)),
            "-workers 256 needs 256 database connections, but the server has room for 149 "
            "(max_connections 151, 3 open including this run's own); use -workers 149 or fewer, "
            "or raise max_connections");
  // The server alone would leave 143, so the message must name the account limit, which leaves 20
  // - 1 + 1 = 20.
  EXPECT_EQ(WorkersBeyondServerRoom(40, Limits(151, 9, 20, 1)),
            "-workers 40 needs 40 database connections, but the server has room for 20 "
            "(max_user_connections 20 for this account, 1 open including this run's own); use "
            "-workers 20 or fewer, or raise max_user_connections");
  // The connections held beside the workers count too, and the advice leaves room for them.
  EXPECT_EQ(WorkersBeyondServerRoom(4, Limits(151, 9, 5, 1), 2),
            "-workers 4 needs 6 database connections (2 of them for the element claim and "
            "watch), but the server has room for 5 (max_user_connections 5 for this account, 1 "
            "open including this run's own); use -workers 3 or fewer, or raise "
            "max_user_connections");
  // Following the advice just given must work: 3 workers and 2 other connections fill the room of
  // 5 exactly.
  EXPECT_EQ(WorkersBeyondServerRoom(3, Limits(151, 9, 5, 1), 2), std::nullopt);
}

}  // namespace
}  // namespace client_robot::replay
