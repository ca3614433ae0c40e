#pragma once
// What the full report says of a run beside its figures: the settings it ran with and how
// it ended. Plain values, filled in by the run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/load_shape.h"
#include "metrics/row_record.h"
#include "metrics/run_statistics.h"
#include "report/expectations.h"

namespace client_robot::report {

struct RunDescription {
  std::string version;
  std::vector<std::string> elements;       // TYPE/ID
  std::vector<std::string> element_lists;  // the paths of -elements-from, as given
  std::string shard;                       // "K/N" (-shard); empty without it
  int64_t workers = 1;
  int64_t templates = 0;
  bool prepare_once = false;
  int pipeline = 0;  // copies in flight on a connection (-pipeline); 0 without it
  std::optional<double> rate;
  std::vector<RateStage> stages;
  std::string stages_text;  // as -stages writes them; empty without stages
  std::optional<int64_t> count;
  std::optional<std::chrono::nanoseconds> duration;
};

struct RunEnding {
  enum class Kind {
    kUnknown,        // not told
    kCount,          // the count of copies was attempted
    kDuration,       // the duration passed
    kStages,         // the last stage ended
    kSignal,         // a termination request (`request` names it)
    kCollision,      // another process used the elements' numbers
    kNothingToCopy,  // no element has a template
    kStartFailed,    // the run could not copy: the database, a start-up read ... (`error`)
  };
  Kind kind = Kind::kUnknown;
  std::string request = {};  // SIGINT, SIGTERM, or the Windows console event
  std::string error = {};    // why the run could not copy, as the log says it; empty otherwise

  // "count", "signal" ...: the JSON's word for it.
  std::string Word() const;
  // "the count", "SIGINT" ...: the summary's words for it.
  std::string Described() const;
};

// Everything the full summary and the JSON summary show.
struct RunReport {
  const metrics::RunSnapshot& run;
  const RunDescription& description;
  RunEnding ending;
  std::optional<Verdict> verdict;                  // with -expect
  std::optional<int64_t> exit_status = {};         // the process's own, once it is known
  std::optional<metrics::RecordedRows> rows = {};  // when the rows inserted are recorded
};

}  // namespace client_robot::report
