#pragma once
// The values of the visibility options, taken apart before anything starts:
//   -metrics ADDR   [host]:port of the metrics endpoint; host 127.0.0.1 when left out,
//                   an IPv6 address in brackets ([::1]:9464)
//   -progress S     seconds between progress lines, a decimal number (10, 0.5)
//   -progress-format text|json   the progress lines as text or as one JSON object each
// An error says why the value was refused; the command line adds the option and value.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
  // Given at all, even as text, it turns on the full report (replay/run.h).
  std::optional<ProgressFormat> progress_format = std::nullopt;

  bool FullReport() const { return progress_format.has_value(); }
  bool Any() const { return metrics.has_value() || progress.has_value() || FullReport(); }
};

}  // namespace client_robot::metrics
