#include "replay/element_selection/element_selection.h"

#include <string_view>
#include <unordered_map>

#include "alarm_store/element_catalog.h"
#include "log/diagnostic_log.h"
#include "replay/element_name.h"
#include "replay/element_selection/shard.h"

namespace client_robot::replay {

std::expected<std::vector<SelectedElement>, SelectionRefused> SelectElements(
    mysql::Database& db, const alarm_store::ElementComparison& comparison,
    std::vector<Element> entries, std::optional<Shard> shard) {
  // The names' forms, a thousand a statement.
  std::vector<alarm_store::ElementFilter> names;
  for (const Element& entry : entries) {
    if (!entry.IsPattern()) names.push_back({entry.type, entry.id});
  }
  auto forms = comparison.FormsOf(db, names);
  if (!forms) return std::unexpected(SelectionRefused{.read_error = forms.error().text()});

  std::vector<SelectedElement> selected;
  // Each form's element in `selected`, and whether a name (not a pattern) gave it.
  std::unordered_map<std::string, std::pair<size_t, bool>> taken;
  const auto take = [&](Element element, std::string form,
                        bool named) -> std::optional<SelectionRefused> {
    const auto [at, inserted] = taken.try_emplace(form, selected.size(), named);
    if (inserted) {
      selected.push_back(SelectedElement{std::move(element), std::move(form)});
      return std::nullopt;
    }
    if (named && at->second.second) {
      return SelectionRefused{.named_twice = true,
                              .first = selected[at->second.first].element,
                              .second = std::move(element)};
    }
    at->second.second = at->second.second || named;
    return std::nullopt;
  };
  size_t next_form = 0;
  for (Element& entry : entries) {
    if (!entry.IsPattern()) {
      if (auto refused = take(std::move(entry), std::move((*forms)[next_form++]), true)) {
        return std::unexpected(std::move(*refused));
      }
      continue;
    }
    auto matched = alarm_store::FindElementsMatching(db, comparison, {entry.type, entry.id});
    if (!matched) return std::unexpected(SelectionRefused{.read_error = matched.error().text()});
    if (matched->empty()) {
      LogWarnF("pattern %s matches no element with a template", ShownName(entry));
    }
    for (alarm_store::CatalogElement& found : *matched) {
      (void)take(Element{std::move(found.type), std::move(found.id)}, std::move(found.form), false);
    }
  }
  if (shard) {
    std::erase_if(selected, [&](const SelectedElement& e) {
      return ShardOf(e.form, shard->count) != shard->index;
    });
  }
  return selected;
}

}  // namespace client_robot::replay
