// The client error lines on standard error.
#include "mysql/client_error_log.h"

#include <gtest/gtest.h>

namespace client_robot::mysql {
namespace {

// std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 2 must print as
// 2024/03; the one-digit values check the zero padding.
TEST(ClientErrorLogTest, LineLayout) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 2;
  // The expected text takes its number from this object, so moving the test does not break it.
  const auto site = std::source_location::current();
  EXPECT_EQ(FormatClientErrorLine(local, site, "busy buffer"),
            "[mysql] 2024/03/05 09:07:02 client_error_log_test.cpp:" + std::to_string(site.line()) +
                ": busy buffer\n");
}

TEST(ClientErrorLogTest, WritesOneWholeLineToStandardError) {
  ::testing::internal::CaptureStderr();
  LogClientError("unknown auth plugin:dialog");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[mysql] ", 0), 0u);
  // The first newline is also the last character, which proves there is exactly one.
  EXPECT_EQ(err.find('\n'), err.size() - 1);
  EXPECT_TRUE(err.ends_with(": unknown auth plugin:dialog\n")) << err;
  EXPECT_NE(err.find(" client_error_log_test.cpp:"), std::string::npos) << err;
}

}  // namespace
}  // namespace client_robot::mysql
