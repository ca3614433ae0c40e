#include "report/html_report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "report/html_text.h"
#include "report/report_document.h"

namespace client_robot::report {
namespace {

using testing::FirstVersionDocument;
using testing::kHostileName;
using testing::RampDocument;
using testing::ReportJson;

std::string Page(const ReportJson& document) {
  auto page = RenderHtmlReport(document.dump());
  EXPECT_TRUE(page.has_value()) << page.error();
  return page.value_or("");
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The cells of the table row whose first cell is `label`, between bars.
std::string RowText(const std::string& page, const std::string& label) {
  const size_t at = page.find("<tr><td>" + label + "</td>");
  if (at == std::string::npos) return "";
  const std::string row = page.substr(at + 8, page.find("</td></tr>", at) - at - 8);
  return std::regex_replace(row, std::regex("</td><td>"), "|");
}

// Whatever of the document came from outside reaches the page as text, never as markup,
// wherever it stands.
TEST(HtmlReportTest, OutsideTextIsEscapedWhereverItStands) {
  const ReportJson::json_pointer places[] = {
      ReportJson::json_pointer("/elements/24/name"),
      ReportJson::json_pointer("/failures/0/first_reason"),
      ReportJson::json_pointer("/expectations/conditions/0/condition"),
      ReportJson::json_pointer("/error"),
      ReportJson::json_pointer("/program_version"),
      ReportJson::json_pointer("/start_time"),
      ReportJson::json_pointer("/ended_by"),
      ReportJson::json_pointer("/settings/shard"),
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.to_string());
    ReportJson document = RampDocument();
    document[place] = kHostileName;
    const std::string page = Page(document);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("SMF/&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;"),
              std::string::npos);
  }
  // A control character would be a parse error in the page.
  ReportJson document = RampDocument();
  document["elements"][24]["name"] = std::string("SMF/A\x01Z", 7);
  EXPECT_NE(Page(document).find("SMF/A\xEF\xBF\xBDZ"), std::string::npos);
}

// The page names nothing to fetch, and tells the browser to fetch nothing.
TEST(HtmlReportTest, PageRefersToNothingOutsideItself) {
  const std::string page = Page(RampDocument());
  for (const char* reference : {"src=", "href", "url(", "@import", "http:", "https:", "<script",
                                "<link", "<img", "<iframe", "<object"}) {
    EXPECT_EQ(page.find(reference), std::string::npos) << reference;
  }
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""),
            std::string::npos);
}

// The busiest 20 elements one by one, the rest summed in one row; among them the element
// with failures.
TEST(HtmlReportTest, ElementsListTheBusiestTwentyAndSumTheRest) {
  const std::string page = Page(RampDocument());
  EXPECT_EQ(RowText(page, "AMF/AZ_24"), "AMF/AZ_24|1240|0|100|1340");
  EXPECT_NE(RowText(page, "AMF/AZ_5"), "");
  for (const char* unlisted : {"AMF/AZ_4", "AMF/AZ_3", "AMF/AZ_1"}) {
    EXPECT_EQ(RowText(page, unlisted), "") << unlisted;
  }
  EXPECT_EQ(RowText(page, "the other 5"), "the other 5|5100|120|\u2014|\u2014");
  // The busiest comes first.
  EXPECT_LT(page.find("AMF/AZ_24"), page.find("AMF/AZ_23"));
}

// The three charts hold a line of every series, each in its own colour; a document without
// the series (the first version) says so instead, and every figure it lacks is a dash.
TEST(HtmlReportTest, ChartsFollowTheSeriesAndMissingFiguresAreDashes) {
  const std::string page = Page(RampDocument());
  EXPECT_EQ(Count(page, "<svg"), 3u);
  EXPECT_EQ(Count(page, "<path d=\"M"), 7u);
  for (const char* colour :
       {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2"}) {
    EXPECT_NE(page.find(std::string("stroke=\"") + colour + "\""), std::string::npos) << colour;
  }
  EXPECT_NE(page.find("<th scope=\"row\">Shard</th><td>2/4</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>Highest rate kept up</td><td>1950.0/s</td>"), std::string::npos);

  const std::string old = Page(FirstVersionDocument());
  EXPECT_EQ(Count(old, "<svg"), 0u);
  EXPECT_NE(old.find("no per-second series"), std::string::npos);
  EXPECT_NE(old.find("<th scope=\"row\">Shard</th><td>\u2014</td>"), std::string::npos);
  EXPECT_NE(old.find("<th scope=\"row\">Exit status</th><td>\u2014</td>"), std::string::npos);
  EXPECT_NE(old.find("<td>Highest rate kept up</td><td>\u2014</td>"), std::string::npos);
  // The first version's breaking point has its second only.
  EXPECT_NE(old.find("<td>Breaking point</td><td>2050.0/s</td><td>20.000 s</td>"),
            std::string::npos);
}

// A condition's observed figure is shown in its measure's unit: latencies as durations.
TEST(HtmlReportTest, ConditionsShowWhatTheyObservedInTheirUnit) {
  struct Case {
    const char* condition;
    double observed;
    std::string shown;
  };
  const Case cases[] = {{"p99<50ms", 0.0041, "4.10 ms"},     {"p99.9<=2s", 2.5, "2.500 s"},
                        {"max<1s", 0.00002, "20.0 \u00b5s"}, {"mean<1ms", 0.0004, "400.0 \u00b5s"},
                        {"rate>=0.99", 0.9971, "0.997"},     {"failed=0", 120, "120"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    ReportJson document = RampDocument();
    document["expectations"]["conditions"] = {
        {{"condition", c.condition}, {"held", true}, {"observed", c.observed}}};
    EXPECT_NE(Page(document).find("<tr><td>" + EscapeHtml(c.condition) + "</td><td>held</td><td>" +
                                  c.shown + "</td></tr>"),
              std::string::npos);
  }
}

// A document of any shape gives a page (figures of the wrong type are dashes); text that is
// no JSON object is refused with the reason.
TEST(HtmlReportTest, AnyObjectGivesAPageAndOtherTextIsRefused) {
  for (const char* text :
       {"{}", R"({"elements": 5, "seconds": "x", "settings": [], "stages": [1, null]})",
        R"({"seconds": [{"start_seconds": 0, "length_seconds": 0}, {"start_seconds": 1}],
            "expectations": {"conditions": [7]}, "failures": [{"kind": {}}]})"}) {
    SCOPED_TRACE(text);
    const auto page = RenderHtmlReport(text);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_TRUE(page->ends_with("</html>\n"));
  }
  EXPECT_EQ(RenderHtmlReport("{\"inserted\": ").error(), "the summary document is not JSON");
  EXPECT_EQ(RenderHtmlReport("[1, 2]").error(), "the summary document is not a JSON object");
}

}  // namespace
}  // namespace client_robot::report
