#pragma once
// Whether the server has room for a connection per worker, judged before any copy
// starts from what the server told of its limits (the start-up connection counted as
// one of the run's own). A run that does not fit would otherwise stall or fail its copies
// at the server's refusals.

#include <optional>
#include <string>

#include "mysql/server_limits.h"

namespace client_robot::replay {

// The connections a run could hold now: the room under max_connections and under the
// account's limit, the reader's own connection included. The one extra connection a
// server keeps for administrators is not counted: a run taking it would lock them out.
int64_t ConnectionsAvailable(const mysql::ServerConnectionLimits& limits);

// Nothing when `workers` connections, and `kept_aside` more that the run holds beside
// them, fit; else the reason, naming -workers and the server's figures, without line end.
std::optional<std::string> WorkersBeyondServerRoom(int workers,
                                                   const mysql::ServerConnectionLimits& limits,
                                                   int kept_aside = 0);

}  // namespace client_robot::replay
