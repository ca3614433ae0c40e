#include "replay/copy_plan.h"

namespace client_robot::replay {

int64_t NextSeq(int64_t seq) { return static_cast<int64_t>(static_cast<uint64_t>(seq) + 1); }

CopyPlan::CopyPlan(std::vector<ElementStart> elements) : elements_(std::move(elements)) {
  for (size_t e = 0; e < elements_.size(); ++e) {
    next_.push_back(NextSeq(elements_[e].latest_seq));
    for (const Alarm& alarm : elements_[e].templates) passes_.push_back(Step{e, &alarm});
  }
}

CopyTicket CopyPlan::Take() {
  std::lock_guard lock(mutex_);
  const Step& step = passes_[at_];
  CopyTicket ticket{.source = step.source,
                    .seq = next_[step.element],
                    .element = step.element,
                    .ends_pass = at_ + 1 == passes_.size()};
  next_[step.element] = NextSeq(ticket.seq);
  at_ = ticket.ends_pass ? 0 : at_ + 1;
  return ticket;
}

}  // namespace client_robot::replay
