#pragma once
// The start-up reads of many elements at once: each one's templates (as the template
// query picks them: alarm_seq 0 or more, ascending, up to the limit) and its latest alarm's
// number (as the latest query: alarm_seq descending, then id). One statement for up to
// kBatch elements, a union of two index range reads an element on (ne_type, ne_id,
// alarm_seq), so the statements grow with the elements a thousandth as fast. Not traced:
// a statement a thousand elements long would bury the trace.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarm_store/alarm_reads.h"
#include "model/alarm.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

struct ElementStartRead {
  std::vector<Alarm> templates;
  std::optional<int64_t> latest_seq;  // none when the table holds no alarm of the element
  std::string unreadable;             // why a template could not be read; empty when all could
};

inline constexpr size_t kStartReadBatch = 1000;

// One result for each of `elements`, in order. Fails only when a statement fails.
mysql::Result<std::vector<ElementStartRead>> ReadElementStarts(
    mysql::Database& db, const std::vector<ElementFilter>& elements, int template_limit);

}  // namespace client_robot::alarm_store
