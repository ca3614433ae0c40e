#pragma once
// The start-up reads of many elements at once: each one's templates (as the template
// query picks them: alarm_seq 0 or more, ascending, up to the limit) and its latest alarm's
// number (as the latest query: alarm_seq descending, then id). One statement for up to
// kStartReadBatch elements, whose names are one parameter (a JSON table): for each element
// the templates are the rows from alarm_seq 0 up to its limit-th number, and the latest is
// the row the latest query would read, each found along the index on (ne_type, ne_id,
// alarm_seq). Not traced: its parameter holds thousands of names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarm_store/alarm_reads.h"
#include "alarm_store/element_comparison.h"
#include "model/alarm.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

struct ElementStartRead {
  std::vector<Alarm> templates;
  std::optional<int64_t> latest_seq;  // none when the table holds no alarm of the element
  std::string unreadable;             // why a template could not be read; empty when all could
};

inline constexpr size_t kStartReadBatch = 10000;

// One result for each of `elements`, in order. Fails only when a statement fails.
mysql::Result<std::vector<ElementStartRead>> ReadElementStarts(
    mysql::Database& db, const ElementComparison& comparison,
    const std::vector<ElementFilter>& elements, int template_limit);

}  // namespace client_robot::alarm_store
