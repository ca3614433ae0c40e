#pragma once
// The values of the visibility options, taken apart before anything starts:
//   -metrics ADDR   [host]:port of the metrics endpoint; host 127.0.0.1 when left out,
//                   an IPv6 address in brackets ([::1]:9464)
//   -progress S     seconds between progress lines, a decimal number (10, 0.5)
//   -progress-format text|json   the progress lines as text or as one JSON object each
//   -summary-json PATH           the summary also as one JSON document in a file
//   -report PATH                 the summary also as a self-contained HTML page
//   -expect CONDITIONS           conditions on the result (metrics/expectations.h)
// An error says why the value was refused; the command line adds the option and value.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/expectations.h"

namespace client_robot::metrics {

struct MetricsAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// "127.0.0.1:9464" or "[::1]:9464": the address in the form a dial or a listener shows.
std::string FormatMetricsAddress(const MetricsAddress& address);

std::expected<MetricsAddress, std::string> ParseMetricsAddress(std::string_view value);

// The shortest and longest interval -progress takes.
inline constexpr std::chrono::milliseconds kShortestProgressInterval{100};
inline constexpr std::chrono::hours kLongestProgressInterval{24};

std::expected<std::chrono::nanoseconds, std::string> ParseProgressInterval(std::string_view value);

enum class ProgressFormat { kText, kJson };

std::expected<ProgressFormat, std::string> ParseProgressFormat(std::string_view value);

// What the command line asked to be shown of the run; nothing by default.
struct VisibilityOptions {
  std::optional<MetricsAddress> metrics = std::nullopt;
  std::optional<std::chrono::nanoseconds> progress = std::nullopt;
  // Given at all, even as text: the options below turn on the full report.
  std::optional<ProgressFormat> progress_format = std::nullopt;
  std::optional<std::string> summary_json = std::nullopt;  // the file's path
  std::optional<std::string> report = std::nullopt;        // the page's path
  std::vector<Expectation> expectations = {};

  // The options that ask for the full report: the grown summary, the latency from
  // schedule in the progress lines and metrics.
  bool FullReport() const {
    return progress_format.has_value() || summary_json.has_value() || report.has_value() ||
           !expectations.empty();
  }
  bool Any() const { return metrics.has_value() || progress.has_value() || FullReport(); }
};

}  // namespace client_robot::metrics
