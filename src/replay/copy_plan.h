#pragma once
// The plan of what to copy next: each element's templates and its next sequence
// number. A pass takes each element's templates in turn, in the order the elements
// were given; every copy taken uses the next number of its element. Shared by the
// workers: taking a copy is one atomic increment, with no lock, and allocates nothing.
// An element can be stopped (another process uses its numbers): its copies are then
// skipped, and once every element is stopped there is nothing left to take.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/alarm.h"
#include "replay/replay_options.h"

namespace client_robot::replay {

// The sequence number after `seq`; wraps at the top of the range instead of overflowing.
int64_t NextSeq(int64_t seq);

// One element as read at start: its templates and the sequence number of its latest alarm.
struct ElementStart {
  Element element;
  std::vector<Alarm> templates;
  int64_t latest_seq = 0;
};

// One copy to make.
struct CopyTicket {
  const Alarm* source = nullptr;  // the template
  int64_t seq = 0;
  size_t element = 0;      // the index of the template's element, in the order given
  bool ends_pass = false;  // the last copy of a pass
};

class CopyPlan {
 public:
  explicit CopyPlan(std::vector<ElementStart> elements);
  CopyPlan(const CopyPlan&) = delete;
  CopyPlan& operator=(const CopyPlan&) = delete;

  // True when no element has a template: there is nothing to copy.
  bool Empty() const { return passes_.empty(); }
  // The next copy; the plan must not be empty.
  CopyTicket Take();
  // The next copy of an element not stopped; none once every element is stopped. The
  // plan must not be empty.
  std::optional<CopyTicket> TakeGoing();

  size_t ElementCount() const { return elements_.size(); }
  const ElementStart& element(size_t e) const { return elements_[e]; }
  // The highest number handed out for element `e` so far: its latest alarm's before the
  // first copy. Read from the count of copies taken, so that taking a copy does no more.
  int64_t HighestTaken(size_t e) const;
  // No more copies of element `e`; true when it was the last one going.
  bool StopElement(size_t e);
  bool Stopped(size_t e) const { return stopped_[e].load(std::memory_order_relaxed); }

 private:
  struct Step {
    size_t element;
    const Alarm* source;
    uint64_t before;  // the element's steps earlier in the pass
  };

  std::vector<ElementStart> elements_;
  std::vector<Step> passes_;          // one pass, in order
  std::vector<uint64_t> first_step_;  // each element's first step in the pass
  std::unique_ptr<std::atomic<bool>[]> stopped_;
  std::atomic<size_t> going_;  // elements with templates not stopped
  // Copies taken so far. Copy c is step c mod the pass's length of pass c / length, so
  // its element and number follow from c alone.
  std::atomic<uint64_t> taken_{0};
};

}  // namespace client_robot::replay
