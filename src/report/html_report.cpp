/*
 * Turns the JSON summary of a run into one self-contained HTML page, with tables for the figures
 * and SVG charts for the course of the run. The text is parsed once, and the section builders then
 * read the resulting tree through Field, which yields null for whatever is missing; the formatters
 * below it turn null into a dash. An incomplete document therefore still gives a whole page, and
 * only text that is not a JSON object is refused. Builders insert their pieces unescaped, so
 * strings from the document have to pass through Plain first. The charts keep pointers into the
 * tree, which lives until the page is finished.
 */
#include "report/html_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "report/html_text.h"
#include "report/svg_chart.h"

namespace client_robot::report {
namespace {

using Json = nlohmann::ordered_json;

// What a figure the document lacks (absent, null or of another type) shows.
constexpr std::string_view kDash = "\u2014";

// The colours of the charts' series: distinct from each other and from the page's greys.
constexpr std::string_view kTargetColour = "#1f77b4";
constexpr std::string_view kAchievedColour = "#ff7f0e";
constexpr std::string_view kP50Colour = "#2ca02c";
constexpr std::string_view kP99Colour = "#d62728";
constexpr std::string_view kMaxColour = "#9467bd";
constexpr std::string_view kFailedColour = "#8c564b";
constexpr std::string_view kLetGoColour = "#e377c2";

// Elements beyond this number are summed in a single last row, which bounds the length of the
// page.
constexpr size_t kElementsListed = 20;

// The member `key` of `object`, or null when `object` is no object or lacks it: the
// document may come from another version, or from outside, and is never trusted to hold
// what this version writes.
const Json& Field(const Json& object, std::string_view key) {
  // Static, so that the reference handed out for a missing member stays valid after the return.
  // Other results point into `object` and live as long as it does.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// Two steps in one: when `key` is missing the inner lookup runs on null and gives null again, so
// callers need no check between the levels.
const Json& Field(const Json& object, std::string_view key, std::string_view inner) {
  return Field(Field(object, key), inner);
}

// A number written as a string, such as "5", isn't converted and counts as absent.
std::optional<double> Number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// A whole count as its digits, any other number with up to 3 decimals.
std::string Plain(const Json& value) {
  // Printed from the integer itself: going through a double would alter counts above 2^53.
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::string(kDash);
    // 1206000.0 shows as 1206000 and 0.98765 as 0.988. From 1e15 on, three decimals are written
    // even for whole values.
    return std::trunc(number) == number && std::fabs(number) < 1e15 ? fmt::format("{:.0f}", number)
                                                                    : fmt::format("{:.3f}", number);
  }
  // The one way for text of the document to reach the page. A condition such as "p99<50ms" needs
  // the escaping as well, since its "<" would otherwise open a tag.
  if (value.is_string()) return EscapeHtml(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return std::string(kDash);
}

std::string Rate(const Json& value) {
  const auto number = Number(value);
  return number ? fmt::format("{:.1f}/s", *number) : std::string(kDash);
}

std::string DurationText(double seconds) {
  const double magnitude = std::fabs(seconds);
  // Zero has no magnitude to choose by and would otherwise fall to microseconds.
  if (magnitude == 0) return "0 s";
  if (magnitude < 1e-3) return fmt::format("{:.1f} \u00b5s", seconds * 1e6);
  if (magnitude < 1) return fmt::format("{:.2f} ms", seconds * 1e3);
  return fmt::format("{:.3f} s", seconds);
}

std::string Duration(const Json& value) {
  const auto number = Number(value);
  return number ? DurationText(*number) : std::string(kDash);
}

// The leading space belongs to the result, which is appended straight to a count: 5 of 200 gives "
// (2.5 %)". With a whole of zero there is no share, and nothing is appended.
std::string Percent(double part, double whole) {
  return whole > 0 ? fmt::format(" ({:.1f} %)", 100 * part / whole) : "";
}

// One row of a two-column table: the label is this program's own text, the value is
// already made safe.
std::string Row(std::string_view label, std::string_view value) {
  return fmt::format("<tr><th scope=\"row\">{}</th><td>{}</td></tr>\n", label, value);
}

// The tag is used for both the opening and the closing of a cell, so "th" makes a header row.
// Values go in as they are and must already be escaped.
std::string Cells(const std::vector<std::string>& values, std::string_view tag = "td") {
  std::string row = "<tr>";
  for (const std::string& value : values) row += fmt::format("<{0}>{1}</{0}>", tag, value);
  return row + "</tr>\n";
}

// `body` has to end its own last line and close the tags it opened, as the closing section tag
// follows directly.
std::string Section(std::string_view id, std::string_view title, std::string_view body) {
  return fmt::format("<section id=\"{}\">\n<h2>{}</h2>\n{}</section>\n", id, title, body);
}

std::string Note(std::string_view text) { return fmt::format("<p class=\"note\">{}</p>\n", text); }

// What a condition observed, in its measure's unit: a latency (mean, max, pN) as a duration,
// a count or the rate's fraction as it stands.
std::string Observed(const Json& condition) {
  const Json& text = Field(condition, "condition");
  const Json& observed = Field(condition, "observed");
  if (!text.is_string()) return Plain(observed);
  const std::string& whole = text.get_ref<const std::string&>();
  // The document gives the condition as it was written, so its measure is the part before the
  // operator: "p99<50ms" yields "p99", and an observed 0.049 shows as 49.00 ms. Without an
  // operator the whole text is taken as the measure.
  const std::string measure = whole.substr(0, whole.find_first_of("<>="));
  // The digit after "p" is required so that another word beginning with that letter isn't shown as
  // a duration. isdigit needs the cast because a negative char is outside its range.
  const bool latency = measure == "mean" || measure == "max" ||
                       (measure.size() > 1 && measure[0] == 'p' &&
                        std::isdigit(static_cast<unsigned char>(measure[1])));
  return latency ? Duration(observed) : Plain(observed);
}

std::string VerdictSection(const Json& document) {
  const Json& expectations = Field(document, "expectations");
  // Three states are told apart: no conditions at all, conditions without a usable result, which
  // show a dash, and a result that passed or failed.
  if (!expectations.is_object()) {
    return Section("verdict", "Verdict",
                   "<p class=\"verdict none\">No conditions were set (-expect).</p>\n");
  }
  const Json& passed = Field(expectations, "passed");
  std::string body = passed.is_boolean()
                         ? fmt::format("<p class=\"verdict {0}\">{1}</p>\n",
                                       passed.get<bool>() ? "held" : "broken",
                                       passed.get<bool>() ? "Passed: every condition held"
                                                          : "Failed: a condition did not hold")
                         : fmt::format("<p class=\"verdict none\">{}</p>\n", kDash);
  body += "<table>\n" + Cells({"Condition", "Held", "Observed"}, "th");
  const Json& conditions = Field(expectations, "conditions");
  if (conditions.is_array()) {
    for (const Json& condition : conditions) {
      // Taken from the document and not worked out again from the observed figure. An entry that
      // isn't an object still gives a row, filled with dashes.
      const Json& held = Field(condition, "held");
      body += Cells(
          {Plain(Field(condition, "condition")),
           held.is_boolean() ? (held.get<bool>() ? "held" : "<b>not held</b>") : std::string(kDash),
           Observed(condition)});
    }
  }
  return Section("verdict", "Verdict", body + "</table>\n");
}

std::string StagesText(const Json& stages) {
  // An empty list shows the same dash as a missing one.
  if (!stages.is_array() || stages.empty()) return std::string(kDash);
  std::string text;
  for (const Json& stage : stages) {
    if (!text.empty()) text += ", ";
    // The length of a stage and the rate it leads to: 120 seconds up to 20000 reads "120.000 s to
    // 20000.0/s". Where it starts from isn't repeated here.
    text += Duration(Field(stage, "duration_seconds")) + " to " + Rate(Field(stage, "rate"));
  }
  return text;
}

std::string RunSection(const Json& document) {
  // Rows are written whether or not the document has the figure, so reports of different runs line
  // up and a missing value is visible as a dash.
  std::string body = "<table>\n";
  body += Row("Ended by", Plain(Field(document, "ended_by")));
  body += Row("Signal", Plain(Field(document, "signal")));
  body += Row("Error", Plain(Field(document, "error")));
  body += Row("Exit status", Plain(Field(document, "exit_status")));
  body += Row("Started (UTC)", Plain(Field(document, "start_time")));
  body += Row("Copies began (UTC)", Plain(Field(document, "copying_start_time")));
  body += Row("Elapsed", Duration(Field(document, "elapsed_seconds")));
  body += Row("Copying", Duration(Field(document, "copying_seconds")));
  body += Row("Program version", Plain(Field(document, "program_version")));
  body += Row("Document version", Plain(Field(document, "version")));
  return Section("run", "Run", body + "</table>\n");
}

// `settings` may be null when the document has none; the lookups then give null and the table is
// filled with dashes.
std::string SettingsSection(const Json& settings) {
  std::string elements = std::string(kDash);
  // Just the number of elements is shown, which keeps the table short for a long list; the names
  // appear in the section of elements.
  if (const Json& list = Field(settings, "elements"); list.is_array()) {
    elements = fmt::format("{}", list.size());
  }
  std::string body = "<table>\n";
  body += Row("Elements", elements);
  body += Row("Shard", Plain(Field(settings, "shard")));
  body += Row("Workers", Plain(Field(settings, "workers")));
  body += Row("Pipeline depth", Plain(Field(settings, "pipeline")));
  body += Row("Templates per element", Plain(Field(settings, "templates")));
  body += Row("Prepared once", Plain(Field(settings, "prepare_once")));
  body += Row("Rate", Rate(Field(settings, "rate")));
  body += Row("Stages", StagesText(Field(settings, "stages")));
  body += Row("Count", Plain(Field(settings, "count")));
  body += Row("Duration", Duration(Field(settings, "duration_seconds")));
  return Section("settings", "Settings", body + "</table>\n");
}

std::string LatencyRow(std::string_view label, const Json& latency) {
  std::vector<std::string> cells{std::string(label), Plain(Field(latency, "count"))};
  // The order must match the header row in TotalsSection, where these cells stand under p50 to
  // Mean. The key for p99.9 has an underscore in place of the point.
  for (const char* key : {"p50", "p90", "p99", "p99_9", "max", "mean"}) {
    cells.push_back(Duration(Field(latency, key)));
  }
  return Cells(cells);
}

std::string TotalsSection(const Json& document) {
  const auto attempted = Number(Field(document, "attempted"));
  // Adds the share of the attempted copies to a count: 950 of 1000 gives "950 (95.0 %)". If either
  // figure is not a number, the count or its dash stands alone.
  const auto counted = [&](std::string_view key) {
    const Json& value = Field(document, key);
    const auto number = Number(value);
    return Plain(value) + (number && attempted ? Percent(*number, *attempted) : "");
  };
  std::string body = "<table class=\"totals\">\n";
  body += Row("Attempted", Plain(Field(document, "attempted")));
  body += Row("Inserted", counted("inserted"));
  body += Row("Failed", counted("failed"));
  // From here on the counts carry no share of the attempted copies. The slots in particular are
  // counted on another basis, as a slot let go was never a copy.
  body += Row("In doubt", Plain(Field(document, "in_doubt")));
  body += Row("Slots due", Plain(Field(document, "slots_due")));
  body += Row("Slots let go", Plain(Field(document, "slots_let_go")));
  body += Row("Rate achieved", Rate(Field(document, "rate")));
  body += "</table>\n<h3>Latency</h3>\n<table>\n" +
          Cells({"", "Count", "p50", "p90", "p99", "p99.9", "Max", "Mean"}, "th");
  body += LatencyRow("Insert", Field(document, "latency_seconds"));
  body += LatencyRow("From schedule", Field(document, "latency_from_schedule_seconds"));
  body += LatencyRow("Start delay", Field(document, "schedule_delay_seconds"));
  body += "</table>\n";
  const Json& failures = Field(document, "failures");
  // Unlike the rows above, this table is left out altogether when there is nothing to list.
  if (failures.is_array() && !failures.empty()) {
    body += "<h3>Failures</h3>\n<table>\n" +
            Cells({"Kind", "Server error", "Copies", "First reason"}, "th");
    for (const Json& failure : failures) {
      body += Cells({Plain(Field(failure, "kind")), Plain(Field(failure, "server_error")),
                     Plain(Field(failure, "copies")), Plain(Field(failure, "first_reason"))});
    }
    body += "</table>\n";
  }
  return Section("totals", "Totals", body);
}

// The per-second series as spans and the figures of each, a figure per second of its span
// where the document gives counts.
struct Series {
  // The two vectors run in parallel: entry i is the source of span i. The pointers lead into the
  // parsed document, which must therefore outlive the series and stay unchanged.
  std::vector<ChartSpan> spans;
  std::vector<const Json*> entries;
};

Series SecondsOf(const Json& document) {
  Series series;
  const Json& seconds = Field(document, "seconds");
  if (!seconds.is_array()) return series;
  for (const Json& entry : seconds) {
    const auto start = Number(Field(entry, "start_seconds"));
    const auto length = Number(Field(entry, "length_seconds"));
    // Written as a negated comparison so that a NaN would be dropped too. PerSecond divides by the
    // length, so zero can't be let through, and an entry is skipped for both vectors at once to
    // keep them in step.
    if (!start || !length || !(*length > 0)) continue;
    series.spans.push_back({*start, *length});
    series.entries.push_back(&entry);
  }
  return series;
}

// Calls `figure` with an entry and the length of its span. A missing figure becomes an empty value
// and is not left out, because a value belongs to its span by position alone.
std::vector<std::optional<double>> Values(const Series& series, auto figure) {
  std::vector<std::optional<double>> values;
  for (size_t i = 0; i < series.entries.size(); ++i) {
    values.push_back(figure(*series.entries[i], series.spans[i].length));
  }
  return values;
}

// A count of the entry per second of its length.
auto PerSecond(std::string_view key) {
  return [key](const Json& entry, double length) -> std::optional<double> {
    const auto count = Number(Field(entry, key));
    if (!count) return std::nullopt;
    return *count / length;
  };
}

// For figures that are no counts, such as a target rate or a latency, which dividing by the length
// would falsify; the second parameter is there just to fit the call in Values. An empty `inner`
// reads `key` itself, otherwise a member one level down.
auto Figure(std::string_view key, std::string_view inner = {}) {
  return [key, inner](const Json& entry, double) {
    return Number(inner.empty() ? Field(entry, key) : Field(entry, key, inner));
  };
}

std::string ChartsSection(const Json& document) {
  // Collected once and shared by the three charts, so they have the same spans and can be read one
  // above the other.
  const Series series = SecondsOf(document);
  // Also reached when entries exist but not one has a usable start and length.
  if (series.spans.empty()) {
    return Section("charts", "Over time",
                   Note("The document has no per-second series (it was written by a version "
                        "without one, or no copy began)."));
  }
  const auto rate_tick = [](double value) { return fmt::format("{:g}/s", value); };
  std::string body;
  // The target is already a rate and is drawn as it stands, while the inserted copies are a count
  // and are divided by the length of their span. Both lines are then in copies a second.
  body += RenderLineChart(
      {.title = "Copies a second: target and achieved",
       .spans = series.spans,
       .series = {{"target", std::string(kTargetColour), Values(series, Figure("target_rate"))},
                  {"inserted", std::string(kAchievedColour),
                   Values(series, PerSecond("inserted"))}},
       .format_value = rate_tick});
  body +=
      RenderLineChart({.title = "Latency from schedule",
                       .spans = series.spans,
                       .series = {{"p50", std::string(kP50Colour),
                                   Values(series, Figure("latency_from_schedule_seconds", "p50"))},
                                  {"p99", std::string(kP99Colour),
                                   Values(series, Figure("latency_from_schedule_seconds", "p99"))},
                                  {"max", std::string(kMaxColour),
                                   Values(series, Figure("latency_from_schedule_seconds", "max"))}},
                       .format_value = DurationText});
  // Both are counts per span, so they take the same division as the inserted copies and the same
  // labels.
  body += RenderLineChart(
      {.title = "Failed copies and slots let go, a second",
       .spans = series.spans,
       .series = {{"failed", std::string(kFailedColour), Values(series, PerSecond("failed"))},
                  {"let go", std::string(kLetGoColour), Values(series, PerSecond("let_go"))}},
       .format_value = rate_tick});
  return Section("charts", "Over time", body);
}

std::string LoadSection(const Json& document) {
  std::string body =
      "<table>\n" +
      Cells({"", "Target rate", "From", "Length", "Slots due", "Inserted", "Let go"}, "th");
  // The two rows share a table, though they have different figures; columns a row has nothing for
  // are given a fixed dash, since a row needs seven cells to fit the header.
  const Json& kept = Field(document, "highest_rate_kept_up");
  body += Cells({"Highest rate kept up", Rate(Field(kept, "target_rate")),
                 Duration(Field(kept, "start_seconds")), Duration(Field(kept, "length_seconds")),
                 std::string(kDash), std::string(kDash), std::string(kDash)});
  const Json& point = Field(document, "breaking_point");
  // A copy, not a reference, because it may be replaced in the next line and the document has to
  // stay as it is. Where the exact start is missing, the whole second takes its place: 57 shows as
  // 57.000 s.
  Json start = Field(point, "start_seconds");
  if (start.is_null()) start = Field(point, "second");
  body += Cells({"Breaking point", Rate(Field(point, "target_rate")), Duration(start),
                 std::string(kDash), Plain(Field(point, "slots_due")),
                 Plain(Field(point, "inserted")), Plain(Field(point, "let_go"))});
  body += "</table>\n";
  // Said only of a run with a list of stages; for others the dashes of the table are left to speak
  // for themselves.
  if (point.is_null() && Field(document, "stages").is_array()) {
    body += Note("No breaking point: the run kept up.");
  }
  return Section("load", "Breaking point and highest rate kept up", body);
}

std::string StagesSection(const Json& document) {
  const Json& stages = Field(document, "stages");
  if (!stages.is_array()) return Section("stages", "Stages", Note("The run had no stages."));
  std::string body =
      "<table>\n" + Cells({"Stage", "Start", "Length", "Rate", "Covered", "Target", "Achieved",
                           "Inserted", "Failed", "Let go", "From schedule p99"},
                          "th");
  // Stages have no number of their own in what is read here, so they are counted from 1 in the
  // document's order.
  int number = 0;
  for (const Json& stage : stages) {
    body += Cells({fmt::format("{}", ++number), Duration(Field(stage, "start_seconds")),
                   Duration(Field(stage, "duration_seconds")),
                   Rate(Field(stage, "from_rate")) + " \u2192 " + Rate(Field(stage, "to_rate")),
                   Duration(Field(stage, "covered_seconds")), Rate(Field(stage, "target_rate")),
                   Rate(Field(stage, "achieved_rate")), Plain(Field(stage, "inserted")),
                   Plain(Field(stage, "failed")), Plain(Field(stage, "let_go")),
                   Duration(Field(stage, "latency_from_schedule_seconds", "p99"))});
  }
  return Section("stages", "Stages", body + "</table>\n");
}

std::string ElementsSection(const Json& document) {
  const Json& elements = Field(document, "elements");
  if (!elements.is_array()) return Section("elements", "Elements", Note(kDash));
  // Pointers are sorted instead of the elements, which leaves the document untouched and spares
  // copying whole objects.
  std::vector<const Json*> listed;
  for (const Json& element : elements) listed.push_back(&element);
  // An element without a count sorts as zero, towards the end, though its own cell still shows a
  // dash.
  const auto inserted = [](const Json* element) {
    return Number(Field(*element, "inserted")).value_or(0);
  };
  // The busiest first; among equals, the document's order.
  std::stable_sort(listed.begin(), listed.end(),
                   [&](const Json* a, const Json* b) { return inserted(a) > inserted(b); });
  std::string body =
      "<table>\n" +
      Cells({"Element", "Inserted", "Failed", "First alarm_seq", "Last alarm_seq"}, "th");
  for (size_t i = 0; i < listed.size() && i < kElementsListed; ++i) {
    const Json& element = *listed[i];
    body += Cells({Plain(Field(element, "name")), Plain(Field(element, "inserted")),
                   Plain(Field(element, "failed")), Plain(Field(element, "first_alarm_seq")),
                   Plain(Field(element, "last_alarm_seq"))});
  }
  // With 25 elements there are 20 rows and then "the other 5". Missing counts add nothing to the
  // sums, and the alarm_seq columns get dashes because a range over several elements would mean
  // nothing.
  if (listed.size() > kElementsListed) {
    double rest_inserted = 0;
    double rest_failed = 0;
    for (size_t i = kElementsListed; i < listed.size(); ++i) {
      rest_inserted += inserted(listed[i]);
      rest_failed += Number(Field(*listed[i], "failed")).value_or(0);
    }
    body += Cells({fmt::format("the other {}", listed.size() - kElementsListed),
                   fmt::format("{:.0f}", rest_inserted), fmt::format("{:.0f}", rest_failed),
                   std::string(kDash), std::string(kDash)});
  }
  return Section("elements", "Elements", body + "</table>\n");
}

// Handed to fmt as an argument and not as part of the format string, where its braces would be
// read as replacement fields. The class names have to agree with those written by the sections
// above.
constexpr std::string_view kStyle =
    R"(body{font-family:sans-serif;margin:24px;color:#222;background:#fff}
h1{font-size:22px;margin:0 0 4px}h2{font-size:18px;margin:28px 0 8px;border-bottom:1px solid #ccc}
h3{font-size:15px;margin:16px 0 6px}
table{border-collapse:collapse;font-size:13px}th,td{border:1px solid #ddd;padding:3px 8px;text-align:left}
td{font-variant-numeric:tabular-nums}th{background:#f4f4f4}
.verdict{display:inline-block;padding:6px 12px;font-weight:bold;border-radius:4px}
.held{background:#dff0d8}.broken{background:#f2dede}.none{background:#eee}
.note{color:#555}.chart{display:block;margin:8px 0;max-width:100%;height:auto}
.chart-title{font-size:14px;font-weight:bold;fill:#222}.tick,.legend{font-size:12px;fill:#444}
.grid{stroke:#e6e6e6;stroke-width:1}.axis{stroke:#888;stroke-width:1}
)";

}  // namespace

std::expected<std::string, std::string> RenderHtmlReport(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which has to be tested
  // before anything is read from it.
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected("the summary document is not JSON");
  // Valid JSON can still be a list or a bare number. Field would answer null throughout, and the
  // page would be nothing but dashes.
  if (!document.is_object()) return std::unexpected("the summary document is not a JSON object");
  // Already escaped by Plain, so it can stand in both the title and the heading. Without a start
  // time both show the dash.
  const std::string started = Plain(Field(document, "start_time"));
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing may be fetched: the page is whole as it stands.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>client_robot run of {0}</title>\n<style>\n{1}</style>\n</head>\n<body>\n"
      "<h1>client_robot run of {0}</h1>\n",
      started, kStyle);
  // The order of these calls is the order on the page, with the verdict first. The sections share
  // nothing but the document, so they can be moved without affecting each other.
  page += VerdictSection(document);
  page += RunSection(document);
  page += SettingsSection(Field(document, "settings"));
  page += TotalsSection(document);
  page += ChartsSection(document);
  page += LoadSection(document);
  page += StagesSection(document);
  page += ElementsSection(document);
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace client_robot::report
