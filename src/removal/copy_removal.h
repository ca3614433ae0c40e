#pragma once
// Removes from table `alarm` the rows a run inserted, as its summary document records
// them (removal/removal_record.h), and nothing else: a row goes only when its element is
// one of the run's, its alarm_seq one the run inserted for that element and its id one the
// server gave the run's inserts. Each DELETE is a transaction of its own of at most
// kRowsPerTransaction rows, and none takes more rows than the run inserted of its element.
// A copy in doubt goes when its row matches its element, number and the key its insert was
// given; one whose insert was given no key is left, and named.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/database.h"
#include "removal/removal_record.h"

namespace client_robot::removal {

inline constexpr uint64_t kRowsPerTransaction = 10'000;

struct ElementRemoval {
  std::string name;  // TYPE/ID
  uint64_t inserted = 0;
  uint64_t removed = 0;  // rows of inserted copies
  uint64_t in_doubt = 0;
  uint64_t in_doubt_removed = 0;
  uint64_t in_doubt_without_id = 0;  // given no key: not removed
  uint64_t rows_left = 0;            // rows of the element with their numbers, left in place
  std::optional<std::string> error;  // the statement that failed, and why
};

struct RemovalReport {
  std::vector<ElementRemoval> elements;
  // Every statement succeeded.
  bool Complete() const;
};

// Writes one or more whole lines (progress on long work).
using RemovalWrite = std::function<void(std::string_view)>;

// Removes the record's rows from `db`, element by element; an element whose statement
// fails is left where it stands, and the next one is removed all the same.
RemovalReport RemoveCopies(mysql::Database& db, const RemovalRecord& record,
                           const RemovalWrite& write);

// One line per element and a last one for the whole removal.
std::string FormatRemovalReport(const RemovalReport& report);

}  // namespace client_robot::removal
