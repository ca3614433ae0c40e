#pragma once
// What the command line asks of the replay: which elements, how many templates, how
// fast, for how long, on how many connections. The defaults are the replay of one
// element on one connection, without end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarm_store/template_limit.h"
#include "common/load_shape.h"

namespace client_robot::replay {

// A network element: its type and id, as stored in ne_type and ne_id.
struct Element {
  std::string type;
  std::string id;

  bool operator==(const Element&) const = default;
};

// The element replayed when none is named.
inline Element DefaultElement() { return Element{"SMF", "SZ_01"}; }

inline constexpr int kMaxTemplates = 1000;
inline constexpr int kMaxWorkers = 256;
inline constexpr int kMaxPipeline = 64;

// The exit status of a bounded run in which some attempted copy was not inserted.
inline constexpr int kSomeCopiesFailedStatus = 3;
// The exit status of a bounded run in which no element has a template: it asked for copies
// and got none.
inline constexpr int kNothingToCopyStatus = 4;
// The exit status of a run that ended by its limit with a condition of -expect not held.
inline constexpr int kExpectationFailedStatus = 6;

struct ReplayOptions {
  // In the order given; empty: DefaultElement() alone.
  std::vector<Element> elements = {};
  int templates = alarm_store::kDefaultTemplateLimit;
  // Copies per second for the whole run; none: as fast as the connections allow, with
  // the pause after each pass.
  std::optional<double> rate = std::nullopt;
  // A rate that changes in stages, from `rate` (or 0) on; the run ends after the last.
  std::vector<RateStage> stages = {};
  // The run ends after this many copies were attempted, or after this long.
  std::optional<int64_t> count = std::nullopt;
  std::optional<std::chrono::nanoseconds> duration = std::nullopt;
  int workers = 1;
  bool prepare_once = false;
  // Copies in flight on each connection (-pipeline); 0: one at a time, each command
  // waiting for its reply.
  int pipeline = 0;
  // Each copy's event_time is the moment it is made, its clear_time moved by as much.
  bool fresh_times = false;
  // Each copy's alarm_id ends in "-" and its alarm_seq.
  bool unique_alarm_ids = false;

  bool operator==(const ReplayOptions&) const = default;

  // The elements to replay, the default one when none was named.
  std::vector<Element> ElementsOrDefault() const {
    return elements.empty() ? std::vector<Element>{DefaultElement()} : elements;
  }
  bool Bounded() const { return count.has_value() || duration.has_value() || !stages.empty(); }
  bool Paced() const { return rate.has_value() || !stages.empty(); }
  // The stages as a shape of the rate; none without stages.
  std::optional<LoadShape> Shape() const {
    if (stages.empty()) return std::nullopt;
    return LoadShape(rate.value_or(0), stages);
  }
  // True when any option differs from the plain replay of before.
  bool Controlled() const { return *this != ReplayOptions{}; }
};

}  // namespace client_robot::replay
