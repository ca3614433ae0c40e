#include "metrics/row_record.h"

#include <utility>

namespace client_robot::metrics {

RowRecord::RowRecord(std::vector<ElementKey> elements) {
  elements_.reserve(elements.size());
  for (ElementKey& key : elements) {
    elements_.push_back(Element{.key = std::move(key), .alarm_seq = {}, .in_doubt = {}});
  }
}

void RowRecord::Record(size_t element, int64_t alarm_seq, int64_t id, const CopyOutcome& outcome) {
  if (element >= elements_.size()) return;
  Element& rows = elements_[element];
  if (outcome.kind == CopyOutcome::Kind::kInserted) {
    rows.alarm_seq.Add(alarm_seq);
    if (id > 0) ids_.Add(id);
  } else if (outcome.in_doubt) {
    rows.in_doubt.push_back({.alarm_seq = alarm_seq, .id = id > 0 ? id : 0});
  }
}

RecordedRows RowRecord::Read() const {
  RecordedRows rows{.ids = ids_.Ranges(), .elements = {}};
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
