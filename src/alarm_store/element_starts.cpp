#include "alarm_store/element_starts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <variant>

#include "alarm_store/name_table.h"
#include "alarm_store/record_mapping.h"

namespace client_robot::alarm_store {
namespace {

// The templates (kind 0) and the latest alarm (kind 1) of every element of the table j.
std::string StartsSql(const ElementComparison& comparison, int limit) {
  const std::string type = comparison.TypeValueSql("j.t");
  const std::string id = comparison.IdValueSql("j.i");
  return fmt::format(
      "SELECT 0 AS robot_kind, j.n AS robot_element, a.* FROM {0} JOIN `alarm` a ON a.ne_type = "
      "{1} AND a.ne_id = {2} AND a.alarm_seq >= 0 AND a.alarm_seq <= COALESCE((SELECT "
      "b.alarm_seq FROM `alarm` b WHERE b.ne_type = {1} AND b.ne_id = {2} AND b.alarm_seq >= 0 "
      "ORDER BY b.alarm_seq asc LIMIT 1 OFFSET {3}), 9223372036854775807) UNION ALL SELECT 1, "
      "j.n, a.* FROM {4} JOIN `alarm` a ON a.`id` = (SELECT b.`id` FROM `alarm` b WHERE "
      "b.ne_type = {5} AND b.ne_id = {6} ORDER BY b.alarm_seq desc, b.`id` LIMIT 1)",
      NamePairsTableSql("j"), type, id, limit - 1, NamePairsTableSql("j"), type, id);
}

}  // namespace

mysql::Result<std::vector<ElementStartRead>> ReadElementStarts(
    mysql::Database& db, const ElementComparison& comparison,
    const std::vector<ElementFilter>& elements, int template_limit) {
  std::vector<ElementStartRead> reads(elements.size());
  const std::string sql = StartsSql(comparison, template_limit);
  // The templates of one element, as its rows come, one after the other: they are moved
  // to the element in one go, so that its templates take no more room than they need
  // (a vector grown row by row holds up to twice as many records, each hundreds of
  // bytes, and thousands of elements hold their templates for the whole run).
  std::vector<Alarm> pending;
  size_t pending_for = 0;
  const auto keep_pending = [&] {
    if (pending.empty()) return;
    std::vector<Alarm>& templates = reads[pending_for].templates;
    templates.reserve(templates.size() + pending.size());
    std::ranges::move(pending, std::back_inserter(templates));
    pending.clear();
  };
  for (size_t first = 0; first < elements.size(); first += kStartReadBatch) {
    const size_t end = std::min(elements.size(), first + kStartReadBatch);
    const std::string json = NamePairsJson(elements, first, end);
    const std::array<mysql::Param, 2> params = {std::string_view(json), std::string_view(json)};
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
      const int64_t kind = mysql::WholeNumber(row[0]).value_or(-1);
      const int64_t n = mysql::WholeNumber(row[1]).value_or(-1);
      if (n < 1 || static_cast<size_t>(n) > end - first) continue;
      const size_t e = first + static_cast<size_t>(n) - 1;
      ElementStartRead& read = reads[e];
      if (kind != 1 && e != pending_for) {
        keep_pending();
        pending_for = e;
      }
      Alarm latest;  // of the latest alarm's row, only the number is kept
      Alarm& alarm = kind == 1 ? latest : pending.emplace_back();
      if (auto mapped = ReadRow(matches, row, columns, alarm); !mapped) {
        if (read.unreadable.empty()) read.unreadable = mapped.error().text();
        if (kind != 1) pending.pop_back();
        continue;
      }
      if (kind == 1) read.latest_seq = latest.AlarmSeq;
    }
    keep_pending();
    if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  }
  // The rows come in no promised order: the templates are put in the template query's
  // order, and those past the limit (numbers stored more than once) are dropped.
  for (ElementStartRead& read : reads) {
    std::ranges::stable_sort(read.templates, {}, [](const Alarm& a) { return a.AlarmSeq; });
    if (read.templates.size() > static_cast<size_t>(template_limit)) {
      read.templates.resize(static_cast<size_t>(template_limit));
      read.templates.shrink_to_fit();
    }
  }
  return reads;
}

}  // namespace client_robot::alarm_store
