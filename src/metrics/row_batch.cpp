/*
 * Puts a batch, full or partly filled, into the order in which the shared record merges it, then
 * derives the numbers and keys from the ordered copies.
 */
#include "metrics/row_batch.h"

#include <algorithm>
#include <tuple>

#include "common/value_ranges.h"

namespace client_robot::metrics {

void RowBatch::Order(int64_t id_step) {
  const auto begin = copies_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(count_);
  const auto before = [](const Copy& a, const Copy& b) {
    return std::tie(a.element, a.in_doubt, a.alarm_seq) <
           std::tie(b.element, b.in_doubt, b.alarm_seq);
  };
  // A recorder of one element's copies fills its batch in order already.
  if (!std::is_sorted(begin, end, before)) std::sort(begin, end, before);
  id_count_ = 0;
  for (size_t i = 0; i < count_; ++i) {
    numbers_[i] = copies_[i].alarm_seq;
    // Copies in doubt keep their key in the copy itself, outside this list.
    if (!copies_[i].in_doubt && copies_[i].id > 0) ids_[id_count_++] = copies_[i].id;
  }
  const std::span<int64_t> ids = std::span(ids_).first(id_count_);
  // With a step above 1, ascending order alone does not settle it.
  if (id_step > 1 || !std::is_sorted(ids.begin(), ids.end())) OrderForRanges(ids, id_step);
}

}  // namespace client_robot::metrics
