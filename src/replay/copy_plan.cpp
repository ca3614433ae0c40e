#include "replay/copy_plan.h"

namespace client_robot::replay {

int64_t NextSeq(int64_t seq) { return static_cast<int64_t>(static_cast<uint64_t>(seq) + 1); }

CopyPlan::CopyPlan(std::vector<ElementStart> elements)
    : elements_(std::move(elements)),
      stopped_(std::make_unique<std::atomic<bool>[]>(elements_.size())),
      going_(0) {
  size_t steps = 0;
  for (const ElementStart& element : elements_) steps += element.templates.size();
  passes_.reserve(steps);
  first_step_.reserve(elements_.size());
  for (size_t e = 0; e < elements_.size(); ++e) {
    first_step_.push_back(passes_.size());
    uint64_t before = 0;
    for (const Alarm& alarm : elements_[e].templates) passes_.push_back(Step{e, &alarm, before++});
    if (!elements_[e].templates.empty()) going_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::optional<CopyTicket> CopyPlan::TakeGoing() {
  while (going_.load(std::memory_order_relaxed) > 0) {
    CopyTicket ticket = Take();
    if (!Stopped(ticket.element)) return ticket;
  }
  return std::nullopt;
}

int64_t CopyPlan::HighestTaken(size_t e) const {
  const uint64_t copies = taken_.load(std::memory_order_relaxed);
  const uint64_t length = passes_.size();
  const uint64_t templates = elements_[e].templates.size();
  uint64_t taken = 0;
  if (length > 0) {
    const uint64_t at = copies % length;
    const uint64_t first = first_step_[e];
    // Full passes plus the element's share of the current one. With elements of 2 and 3 templates
    // and 7 copies taken, at is 2: the first has 1 * 2 + 2 = 4, the second 1 * 3 + 0 = 3.
    taken = copies / length * templates +
            (at <= first ? 0 : (at - first < templates ? at - first : templates));
  }
  return static_cast<int64_t>(static_cast<uint64_t>(elements_[e].latest_seq) + taken);
}

bool CopyPlan::StopElement(size_t e) {
  // The exchange lets one caller per element through, so going_ drops once for it.
  if (stopped_[e].exchange(true, std::memory_order_relaxed)) return false;
  // Such an element was never counted in going_.
  if (elements_[e].templates.empty()) return false;
  return going_.fetch_sub(1, std::memory_order_relaxed) == 1;
}

CopyTicket CopyPlan::Take() {
  const uint64_t copy = taken_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t length = passes_.size();
  // An empty plan would divide by zero here.
  const uint64_t at = copy % length;
  const Step& step = passes_[at];
  const ElementStart& element = elements_[step.element];
  // The element's copies before this one, counted on from its first number; unsigned
  // arithmetic wraps at the top of the range, as NextSeq does.
  const uint64_t earlier = copy / length * element.templates.size() + step.before;
  const uint64_t seq = static_cast<uint64_t>(NextSeq(element.latest_seq)) + earlier;
  return CopyTicket{.source = step.source,
                    .seq = static_cast<int64_t>(seq),
                    .element = step.element,
                    .ends_pass = at + 1 == length};
}

}  // namespace client_robot::replay
