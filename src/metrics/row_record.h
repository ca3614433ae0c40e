#pragma once
// The record of the rows a run inserted, for their removal afterwards (-remove-copies):
// for each element the alarm_seq numbers of its inserted copies, for the whole run the
// keys (id) the server gave them, and each copy in doubt with its number and, when the
// server named it, its key. Kept as ranges (common/value_ranges.h): the numbers of an
// element's inserted copies and the keys of a run's inserts are consecutive but for the
// failed copies, so the record grows with the failures, not with the copies. Keys given in
// steps (a server's auto_increment_increment above 1) are ranges with that step.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/value_ranges.h"
#include "metrics/row_batch.h"

namespace client_robot::metrics {

// A copy that failed but whose row the table may hold all the same.
struct CopyInDoubt {
  int64_t alarm_seq = 0;
  int64_t id = 0;  // the key the server gave its insert; 0 when it named none
  bool operator==(const CopyInDoubt&) const = default;
};

struct ElementRows {
  std::string ne_type;
  std::string ne_id;
  uint64_t inserted = 0;
  std::vector<ValueRange> alarm_seq;  // of the inserted copies
  std::vector<CopyInDoubt> in_doubt;
};

// The record as it stands, plain values.
struct RecordedRows {
  std::vector<ValueRange> ids;  // of the inserted copies, all elements together
  int64_t id_step = 1;          // of the ranges of ids
  std::vector<ElementRows> elements;
};

// Not synchronised: its owner records and reads under a lock of its own
// (metrics/row_record_shards.h).
class RowRecord {
 public:
  struct ElementKey {
    std::string ne_type;
    std::string ne_id;
  };
  explicit RowRecord(std::vector<ElementKey> elements);

  // The server gives keys `step` apart; before any copy is recorded.
  void SetIdStep(int64_t step) { ids_ = ValueRanges(step); }
  int64_t IdStep() const { return ids_.Step(); }

  // The copies of `batch`, ordered (RowBatch::Order with IdStep()); those of an element
  // beyond the elements are left out.
  void Fold(const RowBatch& batch);

  RecordedRows Read() const;

 private:
  struct Element {
    ElementKey key;
    ValueRanges alarm_seq;
    std::vector<CopyInDoubt> in_doubt;
  };
  std::vector<Element> elements_;
  ValueRanges ids_;
};

}  // namespace client_robot::metrics
