/*
 * Reads the templates and latest number of the selected elements in one call and keeps the
 * elements that can be copied from. A failed read gives nullopt, while an element with nothing
 * usable costs only a warning. `starts` and `forms` grow together, so an index means the same
 * element in both, but not necessarily in `selected`.
 */
#include "replay/chosen_starts.h"

#include "alarm_store/element_starts.h"
#include "log/diagnostic_log.h"
#include "replay/element_name.h"

namespace client_robot::replay {

std::optional<ChosenStarts> ReadChosenStarts(mysql::Database& db,
                                             const alarm_store::ElementComparison& comparison,
                                             std::vector<SelectedElement> selected, int templates,
                                             std::string_view masked_description) {
  std::vector<alarm_store::ElementFilter> filters;
  filters.reserve(selected.size());
  // Kept in the order of `selected`, because the results are matched back to it by index.
  for (const SelectedElement& s : selected) filters.push_back({s.element.type, s.element.id});
  auto reads = alarm_store::ReadElementStarts(db, comparison, filters, templates);
  if (!reads) {
    LogErrorF("open mysql %s error, %s", masked_description, reads.error().text());
    LogErrorF("the start-up read of %d elements failed; the run ends without copies",
              selected.size());
    return std::nullopt;
  }
  ChosenStarts chosen;
  chosen.starts.reserve(selected.size());
  chosen.forms.reserve(selected.size());
  for (size_t e = 0; e < selected.size(); ++e) {
    alarm_store::ElementStartRead& read = (*reads)[e];
    const std::string shown = ShownName(selected[e].element);
    if (!read.unreadable.empty()) {
      LogWarnF("element %s: an alarm of it cannot be read (%s); it gets no copies", shown,
               read.unreadable);
      continue;
    }
    // Must come before the push below, which dereferences latest_seq.
    if (!read.latest_seq) {
      LogWarnF("element %s: the table holds no alarm of it; it gets no copies", shown);
      continue;
    }
    if (read.templates.empty()) {
      LogWarnF("element %s: no template (no alarm with alarm_seq 0 or more); it gets no copies",
               shown);
      continue;
    }
    // The name and form are moved out of `selected`, so nothing after this may read them from
    // there.
    chosen.starts.push_back(
        ElementStart{std::move(selected[e].element), std::move(read.templates), *read.latest_seq});
    chosen.forms.push_back(std::move(selected[e].form));
  }
  return chosen;
}

}  // namespace client_robot::replay
