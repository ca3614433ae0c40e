#pragma once
// The replay generator: reads each element's template alarms and latest alarm, then
// inserts numbered copies of the templates, as the options ask, on an open database.

#include <string_view>

#include "metrics/run_monitor.h"
#include "mysql/database.h"
#include "replay/replay_options.h"

namespace client_robot::replay {

enum class ReplayEnd {
  kReadFailed,       // a start-up read failed (logged): nothing was copied
  kAllInserted,      // a bounded run ended and every attempted copy was inserted
  kSomeCopiesFailed  // a bounded run ended and some attempted copy was not inserted
};

// Runs the replay. Without a count or a duration it returns only when a start-up read
// fails. `masked_description` is the connection description without the password, for
// the message of a failed template read. With a `monitor`, every copy is recorded into
// its statistics, and its summary is written when the run ends (by its count, its
// duration or a termination request); a termination request then stops the run as it
// stops one with replay options.
ReplayEnd Replay(mysql::Database& db, const ReplayOptions& options,
                 std::string_view masked_description, metrics::RunMonitor* monitor = nullptr);

// For a termination request (SIGINT, SIGTERM), before the log is flushed: a run with
// any replay option stops starting copies and waits, a bounded time, for those in
// flight to end. Returns at once when no such run is going on; the plain replay is
// ended where it stands, as before.
void StopForTermination();

}  // namespace client_robot::replay
