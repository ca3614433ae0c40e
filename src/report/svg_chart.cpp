/*
 * Draws a line chart as a self-contained SVG element, returned as text. RenderLineChart first
 * finds the largest time and value, rounds the value axis up to a whole number of steps, and sets
 * up two mappings from data to picture coordinates that the grid, the axes and the series share.
 * Each series is drawn as a level line over each span, with gaps where values are missing. Text
 * that comes from the chart is escaped before it goes into the markup.
 */
#include "report/svg_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "report/html_text.h"

namespace client_robot::report {
namespace {

// The picture's size and the margins around the plot, in SVG units. They leave a plot of 860 by
// 210, from x 80 to 940 and from y 50 to 260; the title and legend sit in the top margin, so their
// fixed y values depend on kTop.
constexpr double kWidth = 960;
constexpr double kHeight = 300;
constexpr double kLeft = 80;
constexpr double kRight = 20;
constexpr double kTop = 50;
constexpr double kBottom = 40;
constexpr int kTicks = 5;

// The smallest of 1, 2 or 5 times a power of ten that is at least `value` / kTicks, so that
// kTicks steps of it reach `value`.
double TickStep(double value) {
  // Written as a negation so that NaN ends up here too. The step of 1 keeps the callers from
  // dividing by zero on an empty chart.
  if (!(value > 0) || !std::isfinite(value)) return 1;
  // For 230 the rough step is 46 and the power 10; 10 and 20 are too small, so the step is 50 and
  // five of them reach 250.
  const double rough = value / kTicks;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (factor * power >= rough) return factor * power;
  }
  // Reached only if rounding in log10 and pow leaves even ten times the power just below the rough
  // step.
  return 10 * power;
}

std::string Coordinate(double value) { return fmt::format("{:.1f}", value); }

// Hours from 3600 s on, minutes only when they come out whole: 5400 gives "1.5 h", 120 gives "2
// min" and 90 stays "90 s".
std::string SecondsTick(double seconds) {
  if (seconds >= 3600) return fmt::format("{:g} h", seconds / 3600);
  if (seconds >= 60 && std::fmod(seconds, 60) == 0) return fmt::format("{:g} min", seconds / 60);
  return fmt::format("{:g} s", seconds);
}

}  // namespace

std::string RenderLineChart(const LineChart& chart) {
  double end = 0;
  for (const ChartSpan& span : chart.spans) end = std::max(end, span.start + span.length);
  double highest = 0;
  for (const ChartSeries& series : chart.series) {
    for (const auto& value : series.values) {
      // Infinite or missing values must not set the scale; they are left out of the line below as
      // well.
      if (value && std::isfinite(*value)) highest = std::max(highest, *value);
    }
  }
  const double y_step = TickStep(highest);
  // At least one step, so that a chart of zeros has an axis from 0 to 1 and y_of does not divide
  // by zero.
  const double y_top = y_step * std::max(1.0, std::ceil(highest / y_step));
  const double x_step = TickStep(end);
  // The time axis ends at the last span's end and is not rounded up to a step, so the line fills
  // the width. It is 1 for a chart without spans, to keep x_of from dividing by zero.
  const double x_end = end > 0 ? end : 1;
  const double plot_width = kWidth - kLeft - kRight;
  const double plot_height = kHeight - kTop - kBottom;
  const auto x_of = [&](double seconds) { return kLeft + seconds / x_end * plot_width; };
  // SVG counts y downwards, so the value is taken away from the plot's bottom: 0 lies at 260 and
  // y_top at 50. The clamp keeps values below zero on the bottom line.
  const auto y_of = [&](double value) {
    return kTop + plot_height - std::clamp(value / y_top, 0.0, 1.0) * plot_height;
  };

  std::string svg = fmt::format(
      "<svg class=\"chart\" viewBox=\"0 0 {0} {1}\" width=\"{0}\" height=\"{1}\" "
      "role=\"img\" aria-label=\"{2}\">\n"
      "<text x=\"{3}\" y=\"18\" class=\"chart-title\">{2}</text>\n",
      kWidth, kHeight, EscapeHtml(chart.title), kLeft);
  // The grid and the value axis.
  for (int tick = 0; tick <= std::lround(y_top / y_step); ++tick) {
    const double value = tick * y_step;
    const std::string y = Coordinate(y_of(value));
    svg += fmt::format(
        "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" class=\"grid\"/>"
        "<text x=\"{3}\" y=\"{1}\" class=\"tick\" text-anchor=\"end\" "
        "dominant-baseline=\"middle\">{4}</text>\n",
        kLeft, y, kWidth - kRight, kLeft - 6,
        EscapeHtml(chart.format_value ? chart.format_value(value) : fmt::format("{:g}", value)));
  }
  // The time axis.
  const int64_t x_ticks = std::llround(std::floor(x_end / x_step + 1e-9));
  for (int64_t tick = 0; tick <= x_ticks; ++tick) {
    const double seconds = static_cast<double>(tick) * x_step;
    svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"tick\" text-anchor=\"middle\">{}</text>\n",
                       Coordinate(x_of(seconds)), kHeight - kBottom + 18,
                       EscapeHtml(SecondsTick(seconds)));
  }
  svg += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" class=\"axis\"/>\n", kLeft,
                     Coordinate(kTop + plot_height), kWidth - kRight);
  // Each series level across its spans, broken where a value is missing.
  double legend_x = kLeft;
  for (const ChartSeries& series : chart.series) {
    std::string path;
    bool drawing = false;
    // Stops at the shorter of the two lists, so a series with fewer values than spans ends early.
    for (size_t i = 0; i < chart.spans.size() && i < series.values.size(); ++i) {
      const auto& value = series.values[i];
      if (!value || !std::isfinite(*value)) {
        // Makes the next value start with a move, which leaves the gap open instead of drawing
        // across it.
        drawing = false;
        continue;
      }
      const ChartSpan& span = chart.spans[i];
      const std::string y = Coordinate(y_of(*value));
      // The first level moves to its start and runs across; the next steps vertically and runs on
      // from the end of the one before, without using its own start. Two spans of 10 s with the
      // values 50 and 100 give "M80.0 155.0H510.0V 50.0H940.0".
      path += fmt::format("{}{} {}H{}", drawing ? "V" : "M",
                          drawing ? "" : Coordinate(x_of(span.start)), y,
                          Coordinate(x_of(span.start + span.length)));
      drawing = true;
    }
    // A series without a single value gets no path, but keeps its entry in the legend.
    if (!path.empty()) {
      svg += fmt::format(
          "<path d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"2\" "
          "shape-rendering=\"crispEdges\"><title>{}</title></path>\n",
          path, EscapeHtml(series.colour), EscapeHtml(series.label));
    }
    svg += fmt::format(
        "<rect x=\"{}\" y=\"26\" width=\"12\" height=\"12\" fill=\"{}\"/>"
        "<text x=\"{}\" y=\"36\" class=\"legend\">{}</text>\n",
        Coordinate(legend_x), EscapeHtml(series.colour), Coordinate(legend_x + 16),
        EscapeHtml(series.label));
    // The label's width is estimated from its length in bytes, as text cannot be measured here:
    // ten letters move the next entry by 115.
    legend_x += 40 + 7.5 * static_cast<double>(series.label.size());
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace client_robot::report
