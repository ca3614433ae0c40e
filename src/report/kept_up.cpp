/*
 * Slides a window over the series one entry at a time and judges each position by itself.
 * JudgeKeptUp turns the stretch length into a number of entries, JudgeStretch merges that many
 * into one sum and measures it, and the fastest window that kept up and the index of the last such
 * window give the result.
 */
#include "report/kept_up.h"

#include <algorithm>
#include <cmath>

namespace client_robot::report {

using metrics::SeriesEntry;
namespace {

struct Judged {
  Stretch stretch;
  bool kept_up = false;
};

Judged JudgeStretch(const std::vector<SeriesEntry>& entries, size_t first, size_t count) {
  SeriesEntry sum;
  // Starts as a present zero, because the optional is read without a check below.
  sum.slots_due = 0;
  for (size_t i = first; i < first + count; ++i) sum.Add(entries[i]);
  Judged judged;
  Stretch& stretch = judged.stretch;
  stretch.start = entries[first].start;
  stretch.length =
      entries[first + count - 1].start + entries[first + count - 1].length - stretch.start;
  stretch.slots_due = *sum.slots_due;
  stretch.inserted = sum.inserted;
  stretch.let_go = sum.let_go;
  const double seconds = std::chrono::duration<double>(stretch.length).count();
  stretch.target_rate = seconds > 0 ? static_cast<double>(stretch.slots_due) / seconds : 0;
  // Rounded down to whole copies: 150 slots due give 148.5, so 148 insertions are enough.
  const auto least = static_cast<uint64_t>(
      std::floor(kStretchKeptUpShare * static_cast<double>(stretch.slots_due)));
  const auto p99 = sum.latency_from_schedule.Percentile(0.99);
  // Without a p99 the count alone decides.
  judged.kept_up = stretch.inserted >= least && (!p99 || *p99 <= kKeptUpLatency);
  return judged;
}

}  // namespace

std::optional<KeptUp> JudgeKeptUp(const std::vector<SeriesEntry>& entries) {
  if (entries.empty() || !entries.front().slots_due) return std::nullopt;
  const std::chrono::nanoseconds step = entries.front().length;
  // Rounds up to whole entries: a step of 2 s gives 3 entries, one of 1 s gives 5.
  size_t width =
      step.count() > 0
          ? static_cast<size_t>((kKeptUpStretch + step - std::chrono::nanoseconds(1)) / step)
          : 1;
  // The upper bound also keeps the unsigned subtraction below from wrapping when the run is
  // shorter than a stretch.
  width = std::clamp<size_t>(width, 1, entries.size());
  KeptUp result;
  std::optional<size_t> last_kept;
  const size_t stretches = entries.size() - width + 1;
  for (size_t first = 0; first < stretches; ++first) {
    const Judged judged = JudgeStretch(entries, first, width);
    if (!judged.kept_up) continue;
    last_kept = first;
    if (!result.highest_rate_kept_up ||
        judged.stretch.target_rate > result.highest_rate_kept_up->target_rate) {
      result.highest_rate_kept_up = judged.stretch;
    }
  }
  // The run kept up to the end of the last stretch that did; none did after it.
  if (!last_kept || *last_kept + 1 < stretches) {
    // With 10 entries, a width of 5 and window 2 the last to keep up, this is entry 7, and the
    // stretch is cut to the 3 entries left.
    const size_t broke = last_kept ? *last_kept + width : 0;
    result.breaking_point =
        JudgeStretch(entries, broke, std::min(width, entries.size() - broke)).stretch;
  }
  return result;
}

}  // namespace client_robot::report
