#include "replay/schedule.h"

#include <cmath>

namespace client_robot::replay {
namespace {

// The end of a run without a duration (about 146 years on), far from overflow; due
// times stay below half of it.
constexpr std::chrono::nanoseconds kFarFuture{int64_t{1} << 62};
constexpr int64_t kLastSlot = int64_t{1} << 62;
// A rate above one copy a nanosecond paces nothing: such a run is not paced.
constexpr double kFastestRate = 1e9;

std::optional<double> Pacing(std::optional<double> rate) {
  if (rate && *rate > kFastestRate) return std::nullopt;
  return rate;
}

Schedule::TimePoint EndOf(const ScheduleLimits& limits, Schedule::TimePoint start) {
  std::chrono::nanoseconds end = kFarFuture;
  if (limits.duration && *limits.duration < end) end = *limits.duration;
  if (limits.stages && limits.stages->Length() < end) end = limits.stages->Length();
  return start + end;
}

}  // namespace

Schedule::Schedule(const ScheduleLimits& limits, TimePoint start)
    : limits_(limits),
      rate_(limits.stages ? std::nullopt : Pacing(limits.rate)),
      paced_(rate_.has_value() || limits.stages.has_value()),
      start_(start),
      end_(EndOf(limits, start)) {}

std::chrono::nanoseconds Schedule::Offset(int64_t k) const {
  if (limits_.stages) {
    // A slot beyond the last stage is due after the end of the run.
    const auto due = limits_.stages->DueOffset(k);
    return due ? *due : kFarFuture / 2;
  }
  const long double offset = static_cast<long double>(k) * 1e9L / *rate_;
  if (offset >= static_cast<long double>(kFarFuture.count() / 2)) return kFarFuture / 2;
  return std::chrono::nanoseconds(std::llroundl(offset));
}

bool Schedule::CountAttempt() {
  if (!limits_.count) {
    attempted_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  int64_t attempted = attempted_.load(std::memory_order_relaxed);
  do {
    if (attempted >= *limits_.count) return false;
  } while (!attempted_.compare_exchange_weak(attempted, attempted + 1, std::memory_order_relaxed));
  return true;
}

Schedule::Slot Schedule::Take(TimePoint now) {
  if (stopped_.load(std::memory_order_acquire)) return Slot{.end = true};
  if (paced_) return TakePaced(now);
  if (now >= end_ || !CountAttempt()) return Slot{.end = true};
  return Slot{.end = false, .due = now};
}

Schedule::Slot Schedule::TakePaced(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (limits_.count && attempted_.load(std::memory_order_relaxed) >= *limits_.count) {
    return Slot{.end = true};
  }
  int64_t k = next_slot_;
  int64_t let_go = 0;
  const TimePoint oldest = now - kLetGoAfter;
  if (start_ + Offset(k) < oldest) {
    // The first slot not more than a second late; every one before it is let go.
    const long double estimate = std::ceil(
        limits_.stages ? limits_.stages->SlotsBefore(oldest - start_)
                       : std::chrono::duration<long double>(oldest - start_).count() * *rate_);
    int64_t first = estimate >= kLastSlot ? kLastSlot : static_cast<int64_t>(estimate);
    if (first < k) first = k;
    while (start_ + Offset(first) < oldest) ++first;
    while (first > k && start_ + Offset(first - 1) >= oldest) --first;
    let_go = first - k;
    let_go_ += let_go;
    k = first;
  }
  const TimePoint due = start_ + Offset(k);
  if (due >= end_) return Slot{.end = true, .let_go = let_go, .number = k};
  next_slot_ = k + 1;
  // Under the lock, so nothing else counts meanwhile: the count was checked above.
  attempted_.fetch_add(1, std::memory_order_relaxed);
  return Slot{.end = false, .due = due, .let_go = let_go, .number = k};
}

void Schedule::Untake() { attempted_.fetch_sub(1, std::memory_order_relaxed); }

void Schedule::Stop() { stopped_.store(true, std::memory_order_release); }

bool Schedule::Stopped() const { return stopped_.load(std::memory_order_acquire); }

int64_t Schedule::Attempted() const { return attempted_.load(std::memory_order_relaxed); }

int64_t Schedule::LetGo() const {
  std::lock_guard lock(mutex_);
  return let_go_;
}

}  // namespace client_robot::replay
