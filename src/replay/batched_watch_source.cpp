#include "replay/batched_watch_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "alarm_store/recent_numbers.h"

namespace client_robot::replay {
namespace {

struct Window {
  Window(mysql::Database& db, alarm_store::ElementComparison comparison, int64_t first_id)
      : db(db), comparison(std::move(comparison)), older(first_id), newer(first_id) {}

  mysql::Database& db;
  const alarm_store::ElementComparison comparison;
  std::unordered_map<std::string, size_t> elements;  // form: index in the plan
  int64_t older;                                     // the rows read have an id above it
  int64_t newer;                                     // the highest id read so far
};

}  // namespace

WatchSource BatchedWatchSource(mysql::Database& db, alarm_store::ElementComparison comparison,
                               const std::vector<std::string>& forms, int64_t first_id,
                               std::function<void()> before_check) {
  auto window = std::make_shared<Window>(db, std::move(comparison), first_id);
  window->elements.reserve(forms.size());
  for (size_t e = 0; e < forms.size(); ++e) window->elements.try_emplace(forms[e], e);
  WatchSource source;
  source.before_check = std::move(before_check);
  source.read_recent = [window]() -> mysql::Result<std::vector<WatchedNumbers>> {
    auto recent = alarm_store::ReadNumbersSince(window->db, window->comparison, window->older);
    if (!recent) return std::unexpected(std::move(recent.error()));
    const std::string described = fmt::format("added since id {}", window->older);
    std::vector<WatchedNumbers> watched;
    for (alarm_store::RecentElementNumbers& element : recent->elements) {
      const auto found = window->elements.find(element.form);
      if (found == window->elements.end()) continue;  // not an element of this run
      watched.push_back(WatchedNumbers{found->second, element.numbers, described});
    }
    window->older = window->newer;
    if (recent->highest_id) window->newer = std::max(window->newer, *recent->highest_id);
    return watched;
  };
  return source;
}

}  // namespace client_robot::replay
