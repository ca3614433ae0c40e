#include "removal/copy_removal.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <span>
#include <variant>

namespace client_robot::removal {
namespace {

// Ranges or copies named in one statement, so that its values stay far below the
// protocol's 65,535 placeholders and its text small.
constexpr size_t kTermsPerStatement = 250;

// The progress of a removal longer than one transaction.
class Progress {
 public:
  Progress(uint64_t total, const RemovalWrite& write) : total_(total), write_(write) {}
  void Add(uint64_t rows) {
    removed_ += rows;
    if (total_ > kRowsPerTransaction && write_) {
      write_(
          fmt::format("client_robot: removing copies: {} of {} rows removed\n", removed_, total_));
    }
  }

 private:
  const uint64_t total_;
  const RemovalWrite& write_;
  uint64_t removed_ = 0;
};

// "(alarm_seq BETWEEN ? AND ? OR ...)" for `ranges`, their bounds added to `params`; with a
// `step` above 1 each range matches only its every step-th value, "(id BETWEEN ? AND ? AND
// id % ? = ?)" (a remainder, not a difference from the first: an unsigned key below the
// first would make the difference an error), the range still served by the key's index.
std::string RangesCondition(std::string_view column, std::span<const ValueRange> ranges,
                            std::vector<mysql::Param>& params, int64_t step = 1) {
  std::string condition = "(";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) condition += " OR ";
    params.emplace_back(ranges[i].first);
    params.emplace_back(ranges[i].last);
    if (step > 1 && ranges[i].first != ranges[i].last) {
      condition += fmt::format("({0} BETWEEN ? AND ? AND {0} % ? = ?)", column);
      params.emplace_back(step);
      params.emplace_back(((ranges[i].first % step) + step) % step);
    } else {
      condition += fmt::format("{} BETWEEN ? AND ?", column);
    }
  }
  return condition + ")";
}

// Deletes, in statements of at most kRowsPerTransaction rows and `budget` rows in all,
// the rows of `element` that `condition` (with `params` after the element's two) matches.
// The rows removed; the error stops it.
std::expected<uint64_t, std::string> DeleteMatching(mysql::Database& db,
                                                    const ElementRecord& element,
                                                    const std::string& condition,
                                                    std::span<const mysql::Param> params,
                                                    uint64_t budget, Progress& progress) {
  std::vector<mysql::Param> all = {std::string_view(element.ne_type),
                                   std::string_view(element.ne_id)};
  all.insert(all.end(), params.begin(), params.end());
  uint64_t removed = 0;
  while (removed < budget) {
    const uint64_t limit = std::min(kRowsPerTransaction, budget - removed);
    const std::string sql = fmt::format(
        "DELETE FROM alarm WHERE ne_type = ? AND ne_id = ? AND {} LIMIT {}", condition, limit);
    auto deleted = db.Execute(sql, all);
    if (!deleted) return std::unexpected(deleted.error().text());
    const auto rows = static_cast<uint64_t>(std::max<int64_t>(0, deleted->rows_affected));
    removed += rows;
    progress.Add(rows);
    if (rows < limit) break;
  }
  return removed;
}

// The rows of the element's inserted copies: its numbers against the run's keys.
std::expected<uint64_t, std::string> RemoveInserted(mysql::Database& db,
                                                    const RemovalRecord& record,
                                                    const ElementRecord& element,
                                                    Progress& progress) {
  uint64_t removed = 0;
  const std::span<const ValueRange> seqs(element.alarm_seq);
  const std::span<const ValueRange> ids(record.ids);
  for (size_t s = 0; s < seqs.size() && removed < element.inserted; s += kTermsPerStatement) {
    const auto seq_part = seqs.subspan(s, std::min(kTermsPerStatement, seqs.size() - s));
    for (size_t i = 0; i < ids.size() && removed < element.inserted; i += kTermsPerStatement) {
      const auto id_part = ids.subspan(i, std::min(kTermsPerStatement, ids.size() - i));
      // In two steps: the placeholders' values go in the order of the text.
      std::vector<mysql::Param> params;
      std::string condition = RangesCondition("alarm_seq", seq_part, params);
      condition += " AND " + RangesCondition("id", id_part, params, record.id_step);
      auto deleted =
          DeleteMatching(db, element, condition, params, element.inserted - removed, progress);
      if (!deleted) return deleted;
      removed += *deleted;
    }
  }
  return removed;
}

// The rows of the element's copies in doubt whose inserts were given a key.
std::expected<uint64_t, std::string> RemoveInDoubt(mysql::Database& db,
                                                   const std::vector<CopyInDoubt>& copies,
                                                   const ElementRecord& element,
                                                   Progress& progress) {
  uint64_t removed = 0;
  for (size_t c = 0; c < copies.size(); c += kTermsPerStatement) {
    const auto part = std::span(copies).subspan(c, std::min(kTermsPerStatement, copies.size() - c));
    std::vector<mysql::Param> params;
    std::string condition = "(";
    for (size_t i = 0; i < part.size(); ++i) {
      if (i > 0) condition += " OR ";
      condition += "(alarm_seq = ? AND id = ?)";
      params.emplace_back(part[i].alarm_seq);
      params.emplace_back(part[i].id);
    }
    condition += ")";
    auto deleted = DeleteMatching(db, element, condition, params, part.size(), progress);
    if (!deleted) return deleted;
    removed += *deleted;
  }
  return removed;
}

// The rows of the element that carry one of `numbers`: those of copies in doubt given no
// key, if stored, or another writer's with the same number; counted, not removed.
std::expected<uint64_t, std::string> CountNumbered(mysql::Database& db,
                                                   const ElementRecord& element,
                                                   const std::vector<int64_t>& numbers) {
  uint64_t count = 0;
  for (size_t n = 0; n < numbers.size(); n += kTermsPerStatement) {
    const auto part =
        std::span(numbers).subspan(n, std::min(kTermsPerStatement, numbers.size() - n));
    std::vector<mysql::Param> params = {std::string_view(element.ne_type),
                                        std::string_view(element.ne_id)};
    std::string list;
    for (const int64_t number : part) {
      list += list.empty() ? "?" : ", ?";
      params.emplace_back(number);
    }
    auto rows =
        db.Query("SELECT COUNT(*) FROM alarm WHERE ne_type = ? AND ne_id = ? AND alarm_seq IN (" +
                     list + ")",
                 params);
    if (!rows) return std::unexpected(rows.error().text());
    auto next = rows->Next();
    if (!next) return std::unexpected(next.error().text());
    if (*next && !rows->Row().empty()) {
      if (const auto* value = std::get_if<int64_t>(&rows->Row().front())) {
        count += static_cast<uint64_t>(*value);
      }
    }
    if (auto closed = rows->Close(); !closed) return std::unexpected(closed.error().text());
  }
  return count;
}

}  // namespace

bool RemovalReport::Complete() const {
  return std::ranges::none_of(
      elements, [](const ElementRemoval& element) { return element.error.has_value(); });
}

RemovalReport RemoveCopies(mysql::Database& db, const RemovalRecord& record,
                           const RemovalWrite& write) {
  uint64_t total = 0;
  for (const ElementRecord& element : record.elements) {
    total += element.inserted;
    for (const CopyInDoubt& copy : element.in_doubt) total += copy.id > 0 ? 1 : 0;
  }
  Progress progress(total, write);
  RemovalReport report;
  for (const ElementRecord& element : record.elements) {
    ElementRemoval& out = report.elements.emplace_back();
    out.name = element.Name();
    out.inserted = element.inserted;
    out.in_doubt = element.in_doubt.size();
    std::vector<CopyInDoubt> with_id;
    std::vector<int64_t> without_id;
    for (const CopyInDoubt& copy : element.in_doubt) {
      if (copy.id > 0) {
        with_id.push_back(copy);
      } else {
        without_id.push_back(copy.alarm_seq);
      }
    }
    out.in_doubt_without_id = without_id.size();
    auto inserted = RemoveInserted(db, record, element, progress);
    if (!inserted) {
      out.error = inserted.error();
      continue;
    }
    out.removed = *inserted;
    auto doubted = RemoveInDoubt(db, with_id, element, progress);
    if (!doubted) {
      out.error = doubted.error();
      continue;
    }
    out.in_doubt_removed = *doubted;
    auto left = CountNumbered(db, element, without_id);
    if (!left) {
      out.error = left.error();
      continue;
    }
    out.rows_left = *left;
  }
  return report;
}

std::string FormatRemovalReport(const RemovalReport& report) {
  std::string text;
  uint64_t removed = 0;
  for (const ElementRemoval& element : report.elements) {
    text += fmt::format("client_robot: {}: {} rows removed of the {} copies the run inserted",
                        element.name, element.removed, element.inserted);
    if (element.in_doubt > 0) {
      text += fmt::format("; {} copies in doubt: {} rows removed", element.in_doubt,
                          element.in_doubt_removed);
      if (element.in_doubt_without_id > 0) {
        text += fmt::format(
            ", {} given no key not removed ({} rows with their numbers left in place; the "
            "numbers are in the document)",
            element.in_doubt_without_id, element.rows_left);
      }
    }
    if (element.error) text += fmt::format("; stopped: {}", *element.error);
    text += "\n";
    removed += element.removed + element.in_doubt_removed;
  }
  text += fmt::format("client_robot: {} rows removed{}\n", removed,
                      report.Complete() ? "" : "; some could not be removed");
  return text;
}

}  // namespace client_robot::removal
