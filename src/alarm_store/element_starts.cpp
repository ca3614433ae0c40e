#include "alarm_store/element_starts.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <variant>

#include "alarm_store/record_mapping.h"

namespace client_robot::alarm_store {
namespace {

// The arms of one element: its templates (kind 0), then its latest alarm (kind 1).
void AddArms(std::string& sql, size_t n, int limit) {
  if (!sql.empty()) sql += " UNION ALL ";
  fmt::format_to(std::back_inserter(sql),
                 "(SELECT 0 AS robot_kind, {0} AS robot_element, `alarm`.* FROM `alarm` WHERE "
                 "ne_type = ? and ne_id = ? and alarm_seq >= 0 ORDER BY alarm_seq asc LIMIT {1}) "
                 "UNION ALL (SELECT 1, {0}, `alarm`.* FROM `alarm` WHERE ne_type = ? and ne_id = "
                 "? ORDER BY alarm_seq desc, `alarm`.`id` LIMIT 1)",
                 n, limit);
}

int64_t Small(const mysql::Cell& cell) {
  if (const auto* number = std::get_if<int64_t>(&cell)) return *number;
  if (const auto* text = std::get_if<std::string_view>(&cell)) {
    int64_t value = -1;
    std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
  }
  return -1;
}

}  // namespace

mysql::Result<std::vector<ElementStartRead>> ReadElementStarts(
    mysql::Database& db, const std::vector<ElementFilter>& elements, int template_limit) {
  std::vector<ElementStartRead> reads(elements.size());
  for (size_t first = 0; first < elements.size(); first += kStartReadBatch) {
    const size_t end = std::min(elements.size(), first + kStartReadBatch);
    std::string sql;
    std::vector<mysql::Param> params;
    params.reserve(4 * (end - first));
    for (size_t e = first; e < end; ++e) {
      AddArms(sql, e - first, template_limit);
      for (int twice = 0; twice < 2; ++twice) {
        params.emplace_back(elements[e].ne_type);
        params.emplace_back(elements[e].ne_id);
      }
    }
    auto rows = db.Query(sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const std::vector<std::string>& columns = rows->Columns();
    const std::vector<const AlarmField*> matches = MatchColumns(columns);
    while (true) {
      auto next = rows->Next();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      const auto row = rows->Row();
      if (row.size() < 2) continue;
      const int64_t kind = Small(row[0]);
      const int64_t n = Small(row[1]);
      if (n < 0 || static_cast<size_t>(n) >= end - first) continue;
      ElementStartRead& read = reads[first + static_cast<size_t>(n)];
      Alarm alarm;
      if (auto mapped = ReadRow(matches, row, columns, alarm); !mapped) {
        if (read.unreadable.empty()) read.unreadable = mapped.error().text();
        continue;
      }
      if (kind == 1) {
        read.latest_seq = alarm.AlarmSeq;
      } else {
        read.templates.push_back(std::move(alarm));
      }
    }
    if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  }
  // A union promises no order of its rows: the templates are put back in the template
  // query's order.
  for (ElementStartRead& read : reads) {
    std::ranges::stable_sort(read.templates, {}, [](const Alarm& a) { return a.AlarmSeq; });
  }
  return reads;
}

}  // namespace client_robot::alarm_store
