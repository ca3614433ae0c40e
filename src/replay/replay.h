#pragma once
// The replay generator: reads each element's template alarms and latest alarm, then
// inserts numbered copies of the templates, as the run's options ask, on an open database.

#include <optional>
#include <string_view>
#include <vector>

#include "alarm_store/column_width.h"
#include "mysql/database.h"
#include "replay/collision_watch.h"
#include "replay/copy_pipe.h"
#include "replay/copy_plan.h"
#include "replay/run.h"
#include "replay/workers.h"

namespace client_robot::replay {

enum class ReplayEnd {
  kReadFailed,         // a start-up read failed (logged): nothing was copied
  kAllInserted,        // a bounded run ended and every attempted copy was inserted (or as many
                       // as a condition of -expect on the failed copies allows)
  kSomeCopiesFailed,   // a bounded run ended and some attempted copy was not inserted
  kNothingToCopy,      // a bounded run ended at once: no element has a template
  kStopped,            // a termination request stopped the run; it ends the process
  kElementTaken,       // another client_robot replays an element (written): nothing was copied
  kElementNamedTwice,  // two names of the run are one element to the server (written)
  kCollision,          // the run ended after another process was found using an element's numbers
  kExpectationFailed   // a bounded run ended and a condition of -expect was not held
};

// The exit status of a run that found another process using an element's numbers.
inline constexpr int kCollisionStatus = 5;
// The connections a run with options holds beside its workers: the element claim's and
// the collision watch's.
inline constexpr int kConnectionsBesideWorkers = 2;

// Runs the replay of `run` on `db`. Without a count or a duration it returns only when a
// start-up read fails or the run is stopped. `masked_description` is the connection
// description without the password, for the message of a failed template read. Every
// copy is recorded into the run's statistics. With `aside`, a handle of its own to the same
// database, the run first claims its elements there and then watches their numbers on
// it, so that neither touches the connections of the copies.
ReplayEnd Replay(Run& run, mysql::Database& db, std::string_view masked_description,
                 mysql::Database* aside = nullptr);

// Copies what `starts` hold with `insert`, on the run's clock, until the run ends by its
// count or duration (its summary then written) or is stopped (the summary left to the
// stopper). With a read in `watch`, a collision watch stops any element whose numbers
// another process uses, and the run ends once none is left.
// `alarm_id_width` is the alarm_id column's width for -unique-alarm-ids (none: no limit).
ReplayEnd ReplayElements(Run& run, std::vector<ElementStart> starts,
                         const InsertCopyTelling& insert, const WatchSource& watch = {},
                         std::optional<alarm_store::ColumnWidth> alarm_id_width = std::nullopt);
// The same with -pipeline: each worker keeps its copies in flight on a pipe `pipes` makes.
ReplayEnd ReplayElements(Run& run, std::vector<ElementStart> starts, const CopyPipeMaker& pipes,
                         const WatchSource& watch = {},
                         std::optional<alarm_store::ColumnWidth> alarm_id_width = std::nullopt);

}  // namespace client_robot::replay
