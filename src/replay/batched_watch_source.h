#pragma once
// The collision watch's source for a run of many elements: one statement a check, whatever
// the number of elements, that reads the rows added since a bound by the table's id,
// grouped by element. The bound is the highest id read two checks ago (at first, the
// table's highest id before the start-up reads), so that a row whose id came before
// another's but whose commit came later is still read, as the per-element bound leaves
// the other writer a check's slack. The groups are matched to the plan's elements by
// comparison form, in a map made once.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "alarm_store/element_comparison.h"
#include "mysql/database.h"
#include "replay/collision_watch.h"

namespace client_robot::replay {

// `forms`: the comparison form of each element of the plan, in its order.
WatchSource BatchedWatchSource(mysql::Database& db, alarm_store::ElementComparison comparison,
                               std::vector<std::string> forms, int64_t first_id,
                               std::function<void()> before_check);

}  // namespace client_robot::replay
