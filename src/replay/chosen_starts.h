#pragma once
// The start of a run whose elements were chosen at its start (patterns, lists, shards):
// every element's templates and latest number read in batches, a thousand elements a
// statement. An element the table holds no alarm of, one without a template and one whose
// templates cannot be read are each named in a WARN line and left out; the others go on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/database.h"
#include "replay/copy_plan.h"
#include "replay/element_selection/element_selection.h"

namespace client_robot::replay {

struct ChosenStarts {
  std::vector<ElementStart> starts;
  std::vector<std::string> forms;  // each start's comparison form
};

// Nothing when a statement fails (logged).
std::optional<ChosenStarts> ReadChosenStarts(mysql::Database& db,
                                             const alarm_store::ElementComparison& comparison,
                                             std::vector<SelectedElement> selected, int templates,
                                             std::string_view masked_description);

}  // namespace client_robot::replay
