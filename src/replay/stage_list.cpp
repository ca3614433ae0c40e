/*
 * Reads the value of -stages into a list of rate stages and writes such a list back as text.
 * ParseStages takes one comma-separated piece per turn, splits it at its first colon into a
 * duration and a rate, and returns at the first piece it refuses, so the caller has either the
 * whole list or one reason. The count and the total length are held to their limits while reading.
 * FormatStages goes the other way.
 */
#include "replay/stage_list.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "replay/option_values.h"

namespace client_robot::replay {
namespace {

// "0", "0s", "0.0ms": a duration of nothing, which makes a step.
bool IsZeroDuration(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && (text[digits] == '0' || text[digits] == '.')) ++digits;
  if (digits == 0 || text.substr(0, digits).find('0') == std::string_view::npos) return false;
  const std::string_view unit = text.substr(digits);
  return unit.empty() || ParseDuration("1" + std::string(unit)).has_value();
}

std::expected<double, std::string> ParseStageRate(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars can stop early or accept inf and nan, so the number must reach the end of the text
  // ("100x" is refused) and be finite.
  if (text.empty() || stop != end || ec != std::errc() || !std::isfinite(value) || value < 0 ||
      value > kHighestStageRate) {
    return std::unexpected(
        fmt::format("the rate {:?} is not a number from 0 to 1e9", std::string(text)));
  }
  return value;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  const int64_t ns = duration.count();
  // Zero divides evenly by every unit and would come out as "0h".
  if (ns == 0) return "0s";
  struct Unit {
    int64_t size;
    const char* name;
  };
  for (const Unit unit : {Unit{3'600'000'000'000, "h"}, Unit{60'000'000'000, "m"},
                          Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "us"}}) {
    // The first unit that leaves no remainder wins: 120 s gives "2m", but 90 s gives "90s", since
    // it is not a whole number of minutes.
    if (ns % unit.size == 0) return fmt::format("{}{}", ns / unit.size, unit.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace

std::expected<std::vector<RateStage>, std::string> ParseStages(std::string_view text) {
  if (text.empty()) return std::unexpected("no stage");
  std::vector<RateStage> stages;
  std::chrono::nanoseconds total{0};
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view written = text.substr(0, comma);
    const size_t number = stages.size() + 1;
    if (number > kMaxStages) {
      return std::unexpected(fmt::format("more than {} stages", kMaxStages));
    }
    const auto refuse = [&](std::string_view why) {
      return std::unexpected(fmt::format("stage {} ({:?}): {}", number, std::string(written), why));
    };
    if (written.empty()) return refuse("empty");
    const size_t colon = written.find(':');
    if (colon == std::string_view::npos) return refuse("not DURATION:RATE");
    const std::string_view duration_text = written.substr(0, colon);
    RateStage stage;
    if (!IsZeroDuration(duration_text)) {
      const auto duration = ParseDuration(duration_text);
      if (!duration) return refuse(duration.error());
      stage.duration = *duration;
    }
    const auto rate = ParseStageRate(written.substr(colon + 1));
    if (!rate) return refuse(rate.error());
    stage.rate = *rate;
    // Subtracting from the limit cannot overflow, as total never exceeds it, while adding a huge
    // duration to total could.
    if (stage.duration > kLongestStages - total) {
      return std::unexpected(
          fmt::format("the stages last longer than {}h", kLongestStages.count()));
    }
    total += stage.duration;
    stages.push_back(stage);
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves an empty text, which the next turn refuses: "30s:100," fails at
    // stage 2 as empty.
    text.remove_prefix(comma + 1);
  }
  // back() is valid here, as the loop is left for this line only after a stage was added.
  if (stages.back().duration.count() == 0) {
    return std::unexpected("the last stage is a step (duration 0): no time would run at its rate");
  }
  return stages;
}

std::string FormatStages(const std::vector<RateStage>& stages) {
  std::string text;
  for (const RateStage& stage : stages) {
    if (!text.empty()) text += ',';
    text += fmt::format("{}:{}", FormatDuration(stage.duration), stage.rate);
  }
  return text;
}

}  // namespace client_robot::replay
