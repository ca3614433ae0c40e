#pragma once
// The elements the table holds that match a pattern: `*` in the type or the id stands for
// any run of characters, and the server matches by the columns' collation (LIKE). Only
// elements with a template (an alarm with alarm_seq 0 or more) count. One statement a
// pattern, read along the table's index on (ne_type, ne_id, alarm_seq); the rows come in
// the server's order of (ne_type, ne_id), each element once, spelled as stored.

#include <string>
#include <vector>

#include "alarm_store/alarm_reads.h"
#include "alarm_store/element_comparison.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

struct CatalogElement {
  std::string type;
  std::string id;
  std::string form;  // its comparison form
};

// `text` with `*` as LIKE's `%`, and LIKE's own `%`, `_` and the escape `!` escaped.
std::string LikePattern(std::string_view text);

mysql::Result<std::vector<CatalogElement>> FindElementsMatching(mysql::Database& db,
                                                                const ElementComparison& comparison,
                                                                ElementFilter pattern);

}  // namespace client_robot::alarm_store
