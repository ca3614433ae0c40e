#include "replay/copy_plan.h"

namespace client_robot::replay {

int64_t NextSeq(int64_t seq) { return static_cast<int64_t>(static_cast<uint64_t>(seq) + 1); }

CopyPlan::CopyPlan(std::vector<ElementStart> elements) : elements_(std::move(elements)) {
  for (size_t e = 0; e < elements_.size(); ++e) {
    uint64_t before = 0;
    for (const Alarm& alarm : elements_[e].templates) passes_.push_back(Step{e, &alarm, before++});
  }
}

CopyTicket CopyPlan::Take() {
  const uint64_t copy = taken_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t length = passes_.size();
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
