#pragma once
// The value of -expect: conditions on a run's result, checked at its end, for example
// "failed=0,rate>=0.99,p99<50ms". Separated by commas, each is MEASURE OPERATOR VALUE:
//   failed, inserted, let_go   copies failed, copies inserted, slots let go: a whole number
//   rate                       the copies inserted over the slots due (a run with a rate or
//                              stages): a decimal number, 1 for every slot inserted
//   pN (p50, p99, p99.9)       that percentile of the latency: from schedule in a run with a
//   mean, max                  rate or stages, of the insert otherwise: a duration (50ms)
// OPERATOR is <, <=, >, >= or =. The parse is pure; so is the check against a snapshot.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/run_statistics.h"

namespace client_robot::report {

struct Expectation {
  enum class Measure { kFailed, kInserted, kLetGo, kRate, kPercentile, kMean, kMax };
  enum class Operator { kLess, kLessOrEqual, kGreater, kGreaterOrEqual, kEqual };

  std::string text;  // as written
  Measure measure = Measure::kFailed;
  double quantile = 0;  // kPercentile: 0 to 1
  Operator op = Operator::kEqual;
  // Copies or the rate's ratio as they are; latencies in seconds.
  double value = 0;

  bool IsLatency() const {
    return measure == Measure::kPercentile || measure == Measure::kMean || measure == Measure::kMax;
  }
};

std::expected<std::vector<Expectation>, std::string> ParseExpectations(std::string_view text);

// One condition at the end of a run: whether it held and the figure it was checked on.
struct ExpectationResult {
  Expectation expectation;
  bool held = false;
  std::optional<double> observed;  // none when the run has no such figure (no copy yet)
  std::string shown;               // the observed figure as the summary writes it ("0.93 ms")
};

struct Verdict {
  std::vector<ExpectationResult> results;
  bool held = true;              // every condition held
  bool bounds_failures = false;  // a condition is on the failed copies
};

// The latency the conditions read: from schedule in a run that counts it, of the insert
// otherwise. Its sum gives the mean.
struct CheckedLatency {
  const metrics::LatencySnapshot* latency;
  std::chrono::nanoseconds sum;
  bool from_schedule;
};
CheckedLatency LatencyChecked(const metrics::RunSnapshot& run);

Verdict CheckExpectations(const std::vector<Expectation>& expectations,
                          const metrics::RunSnapshot& run);

}  // namespace client_robot::report
