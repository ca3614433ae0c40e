/*
 * Merges ordered batches into number ranges per element and key ranges for the whole run, and
 * copies them out as plain values. Fold makes a single pass and depends on the batch's order: an
 * unordered batch would split an element's copies into several slices.
 */
#include "metrics/row_record.h"

#include <utility>

namespace client_robot::metrics {

RowRecord::RowRecord(std::vector<ElementKey> elements) {
  elements_.reserve(elements.size());
  for (ElementKey& key : elements) {
    elements_.push_back(Element{.key = std::move(key), .alarm_seq = ValueRanges(), .in_doubt = {}});
  }
}

void RowRecord::Fold(const RowBatch& batch) {
  const std::span<const RowBatch::Copy> copies = batch.Copies();
  const std::span<const int64_t> numbers = batch.Numbers();
  // One element's copies at a time: its inserted ones' numbers, then those in doubt.
  for (size_t i = 0; i < copies.size();) {
    const size_t element = copies[i].element;
    // With three inserted copies and one in doubt, end stops at 3, the slice is numbers 0 to 2,
    // and the next loop moves i to 4.
    size_t end = i;
    while (end < copies.size() && copies[end].element == element && !copies[end].in_doubt) ++end;
    // Only the storing is skipped for an unknown element; i still advances, so the loop ends.
    if (element < elements_.size())
      elements_[element].alarm_seq.AddOrdered(numbers.subspan(i, end - i));
    for (i = end; i < copies.size() && copies[i].element == element; ++i) {
      if (element < elements_.size()) {
        elements_[element].in_doubt.push_back(
            {.alarm_seq = copies[i].alarm_seq, .id = copies[i].id > 0 ? copies[i].id : 0});
      }
    }
  }
  ids_.AddOrdered(batch.Ids());
}

RecordedRows RowRecord::Read() const {
  // The step goes with the ranges, which cannot be read without it.
  RecordedRows rows{.ids = ids_.Ranges(), .id_step = ids_.Step(), .elements = {}};
  rows.elements.reserve(elements_.size());
  for (const Element& element : elements_) {
    rows.elements.push_back(ElementRows{.ne_type = element.key.ne_type,
                                        .ne_id = element.key.ne_id,
                                        .inserted = element.alarm_seq.Count(),
                                        .alarm_seq = element.alarm_seq.Ranges(),
                                        .in_doubt = element.in_doubt});
  }
  return rows;
}

}  // namespace client_robot::metrics
