#pragma once
// Durations kept finely enough for percentiles: fixed buckets, 32 to each doubling of the
// duration (exact below 64 ns), up to about 18 minutes. A percentile read from them is the
// middle of its bucket, within 1/64 (1.6 %) of a recorded duration; the largest duration
// is kept exactly. Recording takes a few relaxed atomic operations and no lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "metrics/instruments.h"

namespace client_robot::metrics {

inline constexpr int kLatencySubBucketBits = 5;
inline constexpr int kLatencyLargestExponent = 40;  // 2^40 ns, about 18 minutes
inline constexpr size_t kLatencyBucketCount =
    (size_t{2} << kLatencySubBucketBits) +
    static_cast<size_t>(kLatencyLargestExponent - kLatencySubBucketBits) *
        (size_t{1} << kLatencySubBucketBits);

// The bucket of a duration in nanoseconds, and the range of durations a bucket holds.
size_t LatencyBucketOf(uint64_t ns) noexcept;
uint64_t LatencyBucketLow(size_t bucket) noexcept;
uint64_t LatencyBucketWidth(size_t bucket) noexcept;

// The bucket of `counts` (of `total` values) that holds the smallest value `quantile` (0
// to 1) of them do not exceed; none when empty or when the counts fall short of the rank.
std::optional<size_t> BucketOfQuantile(std::span<const uint64_t> counts, uint64_t total,
                                       double quantile) noexcept;

struct LatencySnapshot {
  std::array<uint64_t, kLatencyBucketCount> counts{};
  uint64_t total = 0;
  std::chrono::nanoseconds max{0};

  // The durations recorded after `earlier` was taken (the max stays this snapshot's).
  LatencySnapshot Since(const LatencySnapshot& earlier) const noexcept;
  // The smallest duration that `quantile` (0 to 1) of the recorded durations do not
  // exceed, as the middle of its bucket and never above the largest; none when empty.
  std::optional<std::chrono::nanoseconds> Percentile(double quantile) const noexcept;
};

class LatencyRecorder {
 public:
  void Record(std::chrono::nanoseconds duration) noexcept {
    const uint64_t ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
    counts_[LatencyBucketOf(ns)].fetch_add(1, std::memory_order_relaxed);
    max_.RaiseTo(static_cast<int64_t>(ns));
    interval_max_.RaiseTo(static_cast<int64_t>(ns));
  }

  LatencySnapshot Snapshot() const noexcept;
  // The largest duration recorded since the last call (0 when none), for interval lines.
  std::chrono::nanoseconds TakeIntervalMax() noexcept {
    return std::chrono::nanoseconds(interval_max_.Exchange(0));
  }

 private:
  std::array<std::atomic<uint64_t>, kLatencyBucketCount> counts_{};
  Gauge max_;
  Gauge interval_max_;
};

}  // namespace client_robot::metrics
