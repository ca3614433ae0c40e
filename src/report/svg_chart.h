#pragma once
// A chart of figures over the seconds of a run, drawn as inline SVG with no script, font
// or file of its own, so that the page that holds it needs nothing beyond itself.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace client_robot::report {

// One stretch of the run's time: [start, start + length) seconds since the copies began.
struct ChartSpan {
  double start = 0;
  double length = 0;
};

struct ChartSeries {
  std::string label;
  std::string colour;  // "#rrggbb"
  // One value a span, drawn level across it; a missing value leaves a gap.
  std::vector<std::optional<double>> values;
};

struct LineChart {
  std::string title;
  std::vector<ChartSpan> spans;
  std::vector<ChartSeries> series;
  // The text of a tick on the value axis.
  std::function<std::string(double)> format_value;
};

// The chart as an <svg> element. Lines are drawn without anti-aliasing, so that they keep
// their series' colour exactly (a screenshot can be checked for them).
std::string RenderLineChart(const LineChart& chart);

}  // namespace client_robot::report
