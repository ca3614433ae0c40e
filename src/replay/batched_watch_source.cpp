#include "replay/batched_watch_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "alarm_store/recent_numbers.h"

namespace client_robot::replay {
namespace {

// Forms are looked up as the rows give them, without a string made for each.
struct FormHash {
  using is_transparent = void;
  size_t operator()(std::string_view form) const { return std::hash<std::string_view>{}(form); }
};

struct Window {
  Window(mysql::Database& db, alarm_store::ElementComparison comparison, int64_t first_id)
      : db(db), comparison(std::move(comparison)), older(first_id), newer(first_id) {}

  mysql::Database& db;
  const alarm_store::ElementComparison comparison;
  // form: index in the plan
  std::unordered_map<std::string, size_t, FormHash, std::equal_to<>> elements;
  int64_t older;          // the rows read have an id above it
  int64_t newer;          // the highest id read so far
  std::string described;  // the last read's rows, for the messages of its elements
};

}  // namespace

WatchSource BatchedWatchSource(mysql::Database& db, alarm_store::ElementComparison comparison,
                               std::vector<std::string> forms, int64_t first_id,
                               std::function<void()> before_check) {
  auto window = std::make_shared<Window>(db, std::move(comparison), first_id);
  window->elements.reserve(forms.size());
  for (size_t e = 0; e < forms.size(); ++e) window->elements.try_emplace(std::move(forms[e]), e);
  forms = {};
  WatchSource source;
  source.before_check = std::move(before_check);
  source.read_recent = [window](const EachWatched& each) -> mysql::Result<void> {
    window->described = fmt::format("added since id {}", window->older);
    auto highest_id = alarm_store::ReadNumbersSince(
        window->db, window->comparison, window->older,
        [&](std::string_view form, const alarm_store::ElementNumbers& numbers) {
          const auto found = window->elements.find(form);
          if (found == window->elements.end()) return;  // not an element of this run
          each(WatchedNumbers{found->second, numbers, window->described});
        });
    if (!highest_id) return std::unexpected(std::move(highest_id.error()));
    window->older = window->newer;
    if (*highest_id) window->newer = std::max(window->newer, **highest_id);
    return {};
  };
  return source;
}

}  // namespace client_robot::replay
