/*
 * Renders one run snapshot as Prometheus text by appending to a single string.
 * RenderPrometheusText goes through the snapshot in a fixed order; Family writes a metric's HELP
 * and TYPE lines, its samples follow directly, and Histogram does both for a set of durations. A
 * metric that does not apply to the run is left out together with its header, so that a reader can
 * tell "not measured" from zero. Nothing is kept between calls.
 */
#include "metrics/prometheus_text.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>

namespace client_robot::metrics {
namespace {

using Out = std::back_insert_iterator<std::string>;

// The iterator comes by value and the one format_to returns is dropped: a back_insert_iterator
// holds just a pointer to its string, so each copy appends at the current end. The name and help
// are written unescaped, so a help text must contain no line feed or backslash.
void Family(Out out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(out, "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Whole seconds and the fraction apart, so that a time since the epoch keeps its
// milliseconds exact (1765800000.25, not 1765800000.2499998).
double ExactSeconds(std::chrono::nanoseconds duration) {
  // Nanoseconds since the epoch need more than the 53 bits a double holds, while the quotient and
  // the remainder each fit. The remainder takes the sign of the duration, so -1.5 s gives -1 +
  // -0.5.
  constexpr int64_t kPerSecond = 1'000'000'000;
  return static_cast<double>(duration.count() / kPerSecond) +
         static_cast<double>(duration.count() % kPerSecond) / kPerSecond;
}

// Expects one more count than there are bounds, the last for durations above the highest bound.
// With two bounds and counts 3, 2, 1 the buckets read 3, 5 and +Inf 6, and the count is 6.
void Histogram(Out out, std::string_view name, std::string_view help,
               const DurationHistogramSnapshot& histogram) {
  Family(out, name, "histogram", help);
  // Buckets are cumulative; the count is the last of them, so that the two always agree.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kDurationBucketBounds.size(); ++i) {
    cumulative += histogram.counts[i];
    fmt::format_to(out, "{}_bucket{{le=\"{}\"}} {}\n", name, ExactSeconds(kDurationBucketBounds[i]),
                   cumulative);
  }
  cumulative += histogram.counts.back();
  fmt::format_to(out, "{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
  fmt::format_to(out, "{}_sum {}\n", name, ExactSeconds(histogram.sum));
  fmt::format_to(out, "{}_count {}\n", name, cumulative);
}

}  // namespace

// Works in one pass over the input, so a backslash it adds is not escaped again: a"b becomes a\"b.
// Other bytes pass through unchanged.
std::string EscapePrometheusLabelValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\n': escaped += "\\n"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string RenderPrometheusText(const RunSnapshot& run, std::string_view version,
                                 const std::optional<platform::ProcessUsage>& process) {
  std::string text;
  // Saves early regrowth and sets no limit: a longer text still grows the string.
  text.reserve(4096);
  const Out out(text);

  Family(out, "client_robot_copies_total", "counter",
         "Copies of template alarms attempted, by element and outcome.");
  // The attempts of an element are the sum of its two outcomes; no separate total is written.
  for (const ElementSnapshot& element : run.elements) {
    const std::string label = EscapePrometheusLabelValue(element.name);
    fmt::format_to(out, "client_robot_copies_total{{element=\"{}\",outcome=\"inserted\"}} {}\n",
                   label, element.inserted);
    fmt::format_to(out, "client_robot_copies_total{{element=\"{}\",outcome=\"failed\"}} {}\n",
                   label, element.failed);
  }
  // These copies are already counted as failed above, so adding the two figures would count them
  // twice.
  if (run.pipelined) {
    Family(out, "client_robot_copies_in_doubt_total", "counter",
           "Failed copies whose row the table may hold all the same (copies in flight on a "
           "connection that broke before their COMMIT answered).");
    fmt::format_to(out, "client_robot_copies_in_doubt_total {}\n", run.in_doubt);
  }
  if (run.paced) {
    Family(out, "client_robot_slots_let_go_total", "counter",
           "Scheduled copies let go because they were more than a second late.");
    fmt::format_to(out, "client_robot_slots_let_go_total {}\n", run.slots_let_go);
  }
  // Inserted and failed copies have separate histograms, so that quick failures do not pull the
  // insert latency down.
  Histogram(out, "client_robot_copy_duration_seconds",
            "Duration of an inserted copy's whole insert transaction.", run.copy_duration);
  Histogram(out, "client_robot_failed_copy_duration_seconds",
            "Duration of a failed copy, from its start to its failure (no latency of the "
            "database: a refused dial fails at once).",
            run.failed_duration);
  if (run.paced) {
    Histogram(out, "client_robot_schedule_delay_seconds",
              "How long after its due time a copy started.", run.schedule_delay);
  }
  if (run.from_schedule) {
    Histogram(out, "client_robot_copy_latency_from_schedule_seconds",
              "From an inserted copy's due time to the end of its insert: the delay and the "
              "insert.",
              run.latency_from_schedule_histogram);
  }
  // The rate is optional even in a run with stages, and it must be present before it is
  // dereferenced.
  if (run.stages && run.target_rate) {
    Family(out, "client_robot_target_rate", "gauge",
           "The copies per second the stages ask for now.");
    fmt::format_to(out, "client_robot_target_rate {}\n", *run.target_rate);
  }
  Family(out, "client_robot_alarm_seq", "gauge", "The last alarm_seq used, by element.");
  for (const ElementSnapshot& element : run.elements) {
    // An element that has used no number gets no sample, since a 0 would read as a number used.
    // The header above stays even then.
    if (element.last_alarm_seq) {
      fmt::format_to(out, "client_robot_alarm_seq{{element=\"{}\"}} {}\n",
                     EscapePrometheusLabelValue(element.name), *element.last_alarm_seq);
    }
  }
  Family(out, "client_robot_connections_opened_total", "counter", "Database connections opened.");
  fmt::format_to(out, "client_robot_connections_opened_total {}\n", run.connections_opened);
  Family(out, "client_robot_workers", "gauge", "Connections inserting copies at the same time.");
  fmt::format_to(out, "client_robot_workers {}\n", run.workers);
  Family(out, "client_robot_start_time_seconds", "gauge",
         "Start of the run, in seconds since the Unix epoch.");
  fmt::format_to(out, "client_robot_start_time_seconds {}\n",
                 ExactSeconds(run.start_time.time_since_epoch()));
  Family(out, "client_robot_build_info", "gauge", "The program's version, as a label; always 1.");
  // Sample values are numbers, so the version travels as a label on a constant 1.
  fmt::format_to(out, "client_robot_build_info{{version=\"{}\"}} 1\n",
                 EscapePrometheusLabelValue(version));
  if (process) {
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    fmt::format_to(out, "process_resident_memory_bytes {}\n", process->resident_bytes);
    Family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
    fmt::format_to(out, "process_cpu_seconds_total {}\n", ExactSeconds(process->cpu_time));
  }
  return text;
}

}  // namespace client_robot::metrics
