#pragma once
// The value of -stages: the rate's stages, written DURATION:RATE and separated by commas,
// for example "30s:100,5m:5000,1m:5000" (see common/load_shape.h for what a stage does).
// DURATION is written as for -duration; 0 (or 0s) makes the stage a step to its rate.
// RATE is copies per second, a decimal number from 0 to 1e9. A pure function: the stages
// or the reason they were refused.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/load_shape.h"

namespace client_robot::replay {

inline constexpr size_t kMaxStages = 100;
// The stages' total length at most; the run's figures keep a count for each second.
inline constexpr std::chrono::hours kLongestStages{168};
inline constexpr double kHighestStageRate = 1e9;

std::expected<std::vector<RateStage>, std::string> ParseStages(std::string_view text);

// The stages as the command line writes them ("30s:100,5m:5000"), durations in their
// largest whole units.
std::string FormatStages(const std::vector<RateStage>& stages);

}  // namespace client_robot::replay
