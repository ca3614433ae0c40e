#pragma once
// The record of rows that a summary document (-summary-json) gives for their removal
// (-remove-copies), read back and checked against the document's own counts: the numbers
// of each element's inserted copies add up to its `inserted`, the keys of the run to the
// run's `inserted`, the copies in doubt to its `in_doubt`. A document that does not add up
// is refused: a removal never deletes more than the run is said to have inserted.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/value_ranges.h"

namespace client_robot::removal {

struct CopyInDoubt {
  int64_t alarm_seq = 0;
  int64_t id = 0;  // 0: the server named no key for it
};

struct ElementRecord {
  std::string ne_type;
  std::string ne_id;
  uint64_t inserted = 0;
  std::vector<ValueRange> alarm_seq;  // of the inserted copies
  std::vector<CopyInDoubt> in_doubt;

  // TYPE/ID, as the run named it.
  std::string Name() const { return ne_type + "/" + ne_id; }
};

struct RemovalRecord {
  std::vector<ValueRange> ids;  // the keys of the inserted copies, all elements together
  int64_t id_step = 1;          // each range of ids holds every id_step-th key
  std::vector<ElementRecord> elements;
  uint64_t inserted = 0;
  uint64_t in_doubt = 0;
};

// Reads the document at `path`; the error is the whole reason, naming the path.
std::expected<RemovalRecord, std::string> ReadRemovalRecord(const std::string& path);
// The same for the document's text.
std::expected<RemovalRecord, std::string> ParseRemovalRecord(const std::string& text,
                                                             const std::string& path);

}  // namespace client_robot::removal
