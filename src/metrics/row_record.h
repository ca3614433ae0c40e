#pragma once
// The record of the rows a run inserted, for their removal afterwards (-remove-copies):
// for each element the alarm_seq numbers of its inserted copies, for the whole run the
// keys (id) the server gave them, and each copy in doubt with its number and, when the
// server named it, its key. Kept as ranges (common/value_ranges.h): the numbers of an
// element's inserted copies and the keys of a run's inserts are consecutive but for the
// failed copies, so the record grows with the failures, not with the copies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/value_ranges.h"
#include "metrics/copy_outcome.h"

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
  std::vector<ElementRows> elements;
};

// Not synchronised: its owner records and reads under a lock of its own.
class RowRecord {
 public:
  struct ElementKey {
    std::string ne_type;
    std::string ne_id;
  };
  explicit RowRecord(std::vector<ElementKey> elements);

  // A copy of element `element` (an index into the elements) numbered `alarm_seq`; `id`
  // the key the server gave it (0: none).
  void Record(size_t element, int64_t alarm_seq, int64_t id, const CopyOutcome& outcome);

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
