#pragma once
// The recording instruments of the run's figures: counters, gauges and a histogram of
// fixed buckets. Recording is one or a few relaxed atomic operations: no lock, no system
// call, no heap allocation, so that any number of threads may record while another reads.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace client_robot::metrics {

// A count that only grows.
class Counter {
 public:
  void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that is set, or moved only down or up.
class Gauge {
 public:
  void Set(int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void RaiseTo(int64_t value) noexcept {
    int64_t seen = value_.load(std::memory_order_relaxed);
    while (seen < value && !value_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  void LowerTo(int64_t value) noexcept {
    int64_t seen = value_.load(std::memory_order_relaxed);
    while (seen > value && !value_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  // Takes the value and leaves `replacement` in its place.
  int64_t Exchange(int64_t replacement) noexcept {
    return value_.exchange(replacement, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> value_{0};
};

// Upper bounds of the exported duration histograms: 100 us to 10 s.
inline constexpr std::array<std::chrono::nanoseconds, 16> kDurationBucketBounds = {
    std::chrono::microseconds(100), std::chrono::microseconds(250),  std::chrono::microseconds(500),
    std::chrono::milliseconds(1),   std::chrono::microseconds(2500), std::chrono::milliseconds(5),
    std::chrono::milliseconds(10),  std::chrono::milliseconds(25),   std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(250),  std::chrono::milliseconds(500),
    std::chrono::seconds(1),        std::chrono::milliseconds(2500), std::chrono::seconds(5),
    std::chrono::seconds(10)};

struct DurationHistogramSnapshot {
  // Not cumulative: counts[i] holds the durations above bound i-1 up to bound i; the last
  // one those above every bound.
  std::array<uint64_t, kDurationBucketBounds.size() + 1> counts{};
  std::chrono::nanoseconds sum{0};
};

// Durations counted into kDurationBucketBounds (a bound includes its own value), with
// their sum. A negative duration counts as 0.
class DurationHistogram {
 public:
  void Record(std::chrono::nanoseconds duration) noexcept {
    const int64_t ns = duration.count() < 0 ? 0 : duration.count();
    size_t bucket = 0;
    while (bucket < kDurationBucketBounds.size() && ns > kDurationBucketBounds[bucket].count()) {
      ++bucket;
    }
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }

  DurationHistogramSnapshot Snapshot() const noexcept {
    DurationHistogramSnapshot snapshot;
    for (size_t i = 0; i < counts_.size(); ++i) {
      snapshot.counts[i] = counts_[i].load(std::memory_order_relaxed);
    }
    snapshot.sum =
        std::chrono::nanoseconds(static_cast<int64_t>(sum_ns_.load(std::memory_order_relaxed)));
    return snapshot;
  }

 private:
  std::array<std::atomic<uint64_t>, kDurationBucketBounds.size() + 1> counts_{};
  std::atomic<uint64_t> sum_ns_{0};
};

}  // namespace client_robot::metrics
