/*
 * Turns the text of -expect into a list of conditions, then checks them against the snapshot of a
 * run. Parsing settles the measure, operator and wanted value of a condition and stops at the
 * first one it can't read; checking picks the observed figure for the measure and compares the two
 * as doubles. Both sides must be in one unit, so durations become seconds in parsing and checking
 * alike. Neither half keeps state between calls.
 */
#include "report/expectations.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace client_robot::report {

using metrics::RunSnapshot;
namespace {

using Measure = Expectation::Measure;
using Operator = Expectation::Operator;

// Longer first where one begins another.
constexpr std::array<std::pair<std::string_view, Operator>, 5> kOperators = {{
    {"<=", Operator::kLessOrEqual},
    {">=", Operator::kGreaterOrEqual},
    {"<", Operator::kLess},
    {">", Operator::kGreater},
    {"=", Operator::kEqual},
}};

struct LatencyUnit {
  std::string_view name;
  double seconds;
};
// Two micro signs are listed, U+00B5 and U+03BC in UTF-8, because they look alike in a typed
// condition. A unit must equal the whole rest of the value, so the order of entries doesn't
// matter.
constexpr std::array<LatencyUnit, 6> kLatencyUnits = {
    {{"ns", 1e-9}, {"us", 1e-6}, {"\xC2\xB5s", 1e-6}, {"\xCE\xBCs", 1e-6}, {"ms", 1e-3}, {"s", 1}}};

// A finite decimal number, not negative, at the start of `text`; `text` keeps the rest.
std::optional<double> ConditionNumber(std::string_view& text) {
  double value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads a minus sign, "inf" and "nan", so these are turned down here; a leading
  // plus or space already fails to parse. On failure `text` is left as it was.
  if (ec != std::errc() || stop == text.data() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(stop - text.data()));
  return value;
}

std::expected<Expectation, std::string> ParseCondition(std::string_view text) {
  Expectation expectation{.text = std::string(text)};
  size_t at = text.find_first_of("<>=");
  if (at == std::string_view::npos) return std::unexpected("no operator (<, <=, >, >= or =)");
  const std::string_view measure = text.substr(0, at);
  // `at` stands on one of the three characters, so an entry is sure to match. In "rate>=0.99" the
  // text from 4 on starts with ">=", which leaves "0.99"; had ">" been tried first, the value
  // would begin with "=".
  for (const auto& [name, op] : kOperators) {
    if (text.substr(at).starts_with(name)) {
      expectation.op = op;
      at += name.size();
      break;
    }
  }
  std::string_view value = text.substr(at);
  if (measure == "failed" || measure == "inserted" || measure == "let_go") {
    expectation.measure = measure == "failed"     ? Measure::kFailed
                          : measure == "inserted" ? Measure::kInserted
                                                  : Measure::kLetGo;
    uint64_t count = 0;
    const auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    // The digits must reach the end of the value: "5x", "1.5", "-1" and a count beyond 64 bits are
    // refused.
    if (value.empty() || ec != std::errc() || stop != value.data() + value.size()) {
      return std::unexpected(fmt::format("{} takes a whole number of copies", measure));
    }
    expectation.value = static_cast<double>(count);
    return expectation;
  }
  if (measure == "rate") {
    expectation.measure = Measure::kRate;
    const auto ratio = ConditionNumber(value);
    if (!ratio || !value.empty()) {
      return std::unexpected("rate takes a decimal number, the copies inserted over the slots due");
    }
    expectation.value = *ratio;
    return expectation;
  }
  if (measure == "mean") {
    expectation.measure = Measure::kMean;
  } else if (measure == "max") {
    expectation.measure = Measure::kMax;
  } else if (measure.starts_with("p")) {
    expectation.measure = Measure::kPercentile;
    std::string_view rank = measure.substr(1);
    const auto percent = ConditionNumber(rank);
    // p0 is refused and p100 accepted; "p99.9" gives a quantile of 0.999. A bare "p" has no number
    // and ends here too.
    if (!percent || !rank.empty() || *percent <= 0 || *percent > 100) {
      return std::unexpected(
          fmt::format("{} is not a percentile (p0.1, p50, p99, p100 ...)", std::string(measure)));
    }
    expectation.quantile = *percent / 100;
  } else {
    return std::unexpected(fmt::format(
        "unknown measure \"{}\" (failed, inserted, let_go, rate, pN, mean or max)", measure));
  }
  const auto number = ConditionNumber(value);
  if (!number) return std::unexpected(fmt::format("{} takes a duration such as 50ms", measure));
  // "50ms" leaves "ms" after the number and becomes 50 * 0.001 = 0.05 seconds. A bare "50" matches
  // no unit and falls through to the error.
  for (const LatencyUnit& unit : kLatencyUnits) {
    if (value == unit.name) {
      expectation.value = *number * unit.seconds;
      return expectation;
    }
  }
  return std::unexpected(
      fmt::format("{} takes a duration with its unit (ns, us, ms or s)", std::string(measure)));
}

bool Holds(Operator op, double observed, double wanted) {
  switch (op) {
    case Operator::kLess: return observed < wanted;
    case Operator::kLessOrEqual: return observed <= wanted;
    case Operator::kGreater: return observed > wanted;
    case Operator::kGreaterOrEqual: return observed >= wanted;
    case Operator::kEqual: return observed == wanted;
  }
  return false;
}

// The figure a condition was compared with, as the summary writes it.
std::string ShownFigure(const Expectation& expectation, std::optional<double> observed) {
  if (!observed) return std::string(1, '-');
  // Rounded for reading, while the comparison uses the full figure: 50.001 ms against <=50ms isn't
  // held, yet shows as 50.00 ms.
  if (expectation.IsLatency()) return fmt::format("{:.2f} ms", *observed * 1e3);
  if (expectation.measure == Measure::kRate) return fmt::format("{:.4f}", *observed);
  return fmt::format("{}", static_cast<uint64_t>(*observed));
}

double ConditionSeconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

std::expected<std::vector<Expectation>, std::string> ParseExpectations(std::string_view text) {
  if (text.empty()) return std::unexpected("no condition");
  std::vector<Expectation> expectations;
  while (true) {
    const size_t comma = text.find(',');
    // With no comma left, `comma` is npos and substr takes the whole rest. A trailing comma leaves
    // an empty condition, which ParseCondition refuses for want of an operator.
    const std::string_view written = text.substr(0, comma);
    auto expectation = ParseCondition(written);
    if (!expectation) {
      return std::unexpected(fmt::format("condition {} (\"{}\"): {}", expectations.size() + 1,
                                         written, expectation.error()));
    }
    expectations.push_back(std::move(*expectation));
    if (comma == std::string_view::npos) return expectations;
    text.remove_prefix(comma + 1);
  }
}

CheckedLatency LatencyChecked(const RunSnapshot& run) {
  // The pointer leads into `run`, so the result must not outlive the snapshot.
  if (run.from_schedule) {
    return {&run.latency_from_schedule, run.latency_from_schedule_histogram.sum, true};
  }
  return {&run.copy_latency, run.copy_duration.sum, false};
}

// An empty list leaves the verdict at its default, held.
Verdict CheckExpectations(const std::vector<Expectation>& expectations, const RunSnapshot& run) {
  Verdict verdict;
  const CheckedLatency latency = LatencyChecked(run);
  for (const Expectation& expectation : expectations) {
    ExpectationResult& result = verdict.results.emplace_back();
    result.expectation = expectation;
    std::optional<double> observed;
    switch (expectation.measure) {
      case Measure::kFailed:
        observed = static_cast<double>(run.Failed());
        // Set by the presence of the condition, whether it holds or not.
        verdict.bounds_failures = true;
        break;
      case Measure::kInserted: observed = static_cast<double>(run.Inserted()); break;
      case Measure::kLetGo: observed = static_cast<double>(run.slots_let_go); break;
      case Measure::kRate:
        // With no slots due there is nothing to divide by, so the ratio stays without a figure.
        if (run.slots_due && *run.slots_due > 0) {
          observed = static_cast<double>(run.Inserted()) / static_cast<double>(*run.slots_due);
        }
        break;
      case Measure::kPercentile:
        if (const auto value = latency.latency->Percentile(expectation.quantile)) {
          observed = ConditionSeconds(*value);
        }
        break;
      case Measure::kMean:
        if (latency.latency->total > 0) {
          observed = ConditionSeconds(latency.sum) / static_cast<double>(latency.latency->total);
        }
        break;
      case Measure::kMax:
        if (latency.latency->total > 0) observed = ConditionSeconds(latency.latency->max);
        break;
    }
    result.observed = observed;
    // A missing figure counts as not held, even for an upper bound such as max<50ms in a run
    // without copies.
    result.held = observed.has_value() && Holds(expectation.op, *observed, expectation.value);
    result.shown = ShownFigure(expectation, observed);
    verdict.held = verdict.held && result.held;
  }
  return verdict;
}

}  // namespace client_robot::report
