// The HTML report as a person sees it: headless Chromium opens the page with nothing
// beyond the file (no request, no console message), shows the document's figures, and
// draws its charts (a screenshot, kept under the build directory, holds each series' colour).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "report/html_report.h"
#include "report/report_document.h"
#include "support/headless_chromium.h"
#include "support/png_image.h"

namespace client_robot::report {
namespace {

using testing::FindChromium;
using testing::PageVisit;
using testing::ReportJson;

// Where the pages and screenshots stay after the test, for a person to look at.
const std::filesystem::path kOutput = CLIENT_ROBOT_TEST_OUTPUT_DIR;

#define REQUIRE_CHROMIUM(chromium)                                                              \
  const auto chromium = FindChromium();                                                         \
  if (!chromium) {                                                                              \
    if (std::getenv("CI") != nullptr) FAIL() << "no chromium under CI";                         \
    GTEST_SKIP() << "no chromium on PATH (scripts/install-deps.sh chromium fonts-dejavu-core)"; \
  }

PageVisit Visit(const std::filesystem::path& chromium, const std::string& name,
                const std::string& html) {
  std::filesystem::create_directories(kOutput);
  const std::filesystem::path page = kOutput / (name + ".html");
  std::ofstream(page, std::ios::binary) << html;
  auto visit = testing::VisitPage(chromium, page, kOutput / (name + ".browser"));
  EXPECT_TRUE(visit.has_value()) << visit.error();
  if (!visit) return {};
  std::ofstream(kOutput / (name + ".png"), std::ios::binary) << visit->screenshot;
  return *visit;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The report of a ramp past what the database kept up with, of the first version of the
// document too: no request beyond the file, nothing on the console, the figures shown as
// text (an element's name with markup in it too), and the charts drawn.
TEST(HtmlReportBrowserTest, ThePageShowsTheFiguresAndChartsWithNothingFetched) {
  REQUIRE_CHROMIUM(chromium);
  ReportJson ramp = testing::RampDocument();
  ramp["elements"][24]["name"] = testing::kHostileName;
  struct Case {
    std::string name;
    ReportJson document;
    bool charts;
  };
  const Case cases[] = {{"html_report", ramp, true},
                        {"html_report_first_version", testing::FirstVersionDocument(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto html = RenderHtmlReport(c.document.dump());
    ASSERT_TRUE(html.has_value()) << html.error();
    const PageVisit visit = Visit(*chromium, c.name, *html);
    EXPECT_EQ(Joined(visit.requests), "");
    EXPECT_EQ(Joined(visit.console_errors), "");
    for (const char* shown : {"Failed: a condition did not hold", "failed=0\tnot held\t120",
                              "Attempted\t40000", "Inserted\t39880 (99.7 %)", "Failed\t120 (0.3 %)",
                              "Slots let go\t5000", "Rate achieved\t1329.3/s",
                              "Breaking point\t2050.0/s\t20.000 s", "the other 5\t5100\t120"}) {
      EXPECT_NE(visit.text.find(shown), std::string::npos) << shown << "\n" << visit.text;
    }
    if (!c.charts) {
      EXPECT_NE(visit.text.find("Highest rate kept up\t\u2014"), std::string::npos) << visit.text;
      continue;
    }
    EXPECT_NE(visit.text.find(std::string(testing::kHostileName) + "\t1240"), std::string::npos)
        << visit.text;
    EXPECT_NE(visit.text.find("Highest rate kept up\t1950.0/s"), std::string::npos);
    const auto image = testing::DecodePng(visit.screenshot);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_GE(image->width, 960u);
    // Each series' line, beyond its legend's square of 144 pixels.
    for (const uint32_t colour :
         {0x1f77b4u, 0xff7f0eu, 0x2ca02cu, 0xd62728u, 0x9467bdu, 0x8c564bu, 0xe377c2u}) {
      EXPECT_GE(image->Count(colour), 144u + 150u) << std::hex << colour;
    }
  }
}

// The check itself sees what it must: a page that fetches an image and fails a script
// gives the request and the console messages.
TEST(HtmlReportBrowserTest, ARequestAndAConsoleErrorAreSeen) {
  REQUIRE_CHROMIUM(chromium);
  const PageVisit visit =
      Visit(*chromium, "fetching_page",
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>"
            "<p>fetching</p><img src=\"http://127.0.0.1:9/missing.png\">"
            "<script>console.error('seen'); undefinedFunction();</script></body></html>");
  EXPECT_EQ(Joined(visit.requests), "http://127.0.0.1:9/missing.png\n");
  const std::string errors = Joined(visit.console_errors);
  EXPECT_NE(errors.find("console.error"), std::string::npos) << errors;
  EXPECT_NE(errors.find("exception:"), std::string::npos) << errors;
  EXPECT_NE(errors.find("log error:"), std::string::npos) << errors;
  EXPECT_EQ(visit.text, "fetching");
}

}  // namespace
}  // namespace client_robot::report
