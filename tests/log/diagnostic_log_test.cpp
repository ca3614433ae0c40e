/*
 * Checks how a log turns a level, a format and its arguments into one finished line, and which
 * levels it lets through. The fixture's log writes to a sink that keeps lines in memory and takes
 * its time from a fixed clock, so whole lines can be compared exactly. Tests read the stored lines
 * directly, after the writes have ended or the writing threads have been joined.
 */
#include "log/diagnostic_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/portable.h"

namespace client_robot {
namespace {

class CaptureSink : public LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mutex);
    // Copies the text, since the view need not stay valid after the call.
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class DiagnosticLogTest : public ::testing::Test {
 protected:
  // The expected stamp is in UTC, whatever zone the machine uses.
  void SetUp() override { testing::SetEnvironment("TZ", "UTC"); }
  // 2024-03-05 09:07:02 UTC.
  static std::chrono::system_clock::time_point FixedTime() {
    return std::chrono::system_clock::from_time_t(1709629622);
  }
  CaptureSink sink;
  // Declared after the sink it points to, so it is destroyed first.
  DiagnosticLog log{&sink, FixedTime};
};

// The write and __LINE__ must stay on one source line, because the expected text holds the
// caller's line number.
TEST_F(DiagnosticLogTest, LineHasDateTimeTagCallerAndMessage) {
  // clang-format off
  log.Write(LogLevel::Error, "open %s error, %s", "x", "boom"); const int line = __LINE__;
  // clang-format on
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "2024/03/05 09:07:02 [ERROR]diagnostic_log_test.cpp:" +
                               std::to_string(line) + ": open x error, boom\n");
}

TEST_F(DiagnosticLogTest, MessageEndingInLineFeedGetsNoSecondOne) {
  log.Write(LogLevel::Error, "done\n");
  log.Write(LogLevel::Error, "");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_TRUE(sink.lines[0].ends_with(": done\n"));
  EXPECT_FALSE(sink.lines[0].ends_with("\n\n"));
  EXPECT_TRUE(sink.lines[1].ends_with(": \n"));
}

TEST_F(DiagnosticLogTest, IsolationLevelDecidesWhichLevelsAreWritten) {
  struct Case {
    int64_t isolation;
    LogLevel level;
    bool written;
  };
  // The limit is inclusive: Error passes at 3 but not at 4. Out-of-range values work too: 9
  // silences even Fatal, -1 admits Debug.
  const Case cases[] = {
      {0, LogLevel::Debug, true},  {0, LogLevel::Error, true},  {3, LogLevel::Error, true},
      {3, LogLevel::Info, false},  {4, LogLevel::Error, false}, {5, LogLevel::Error, false},
      {9, LogLevel::Fatal, false}, {-1, LogLevel::Debug, true},
  };
  for (const Case& c : cases) {
    sink.lines.clear();
    log.SetIsolationLevel(c.isolation);
    log.Write(c.level, "m");
    EXPECT_EQ(sink.lines.size(), c.written ? 1u : 0u)
        << "isolation " << c.isolation << " level " << static_cast<int>(c.level);
    if (c.written) {
      EXPECT_NE(sink.lines[0].find(LevelTag(c.level)), std::string::npos);
    }
  }
}

TEST_F(DiagnosticLogTest, LinesFromSeveralThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) log.Write(LogLevel::Error, "thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(sink.lines.size(), 800u);
  for (const std::string& line : sink.lines) {
    // The first line feed must be the last character, so two messages run together would fail.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find("]diagnostic_log_test.cpp:"), std::string::npos) << line;
  }
}

TEST(LevelTagTest, EveryLevelHasItsTag) {
  EXPECT_EQ(LevelTag(LogLevel::Debug), "[DEBUG]");
  EXPECT_EQ(LevelTag(LogLevel::Info), "[INFO]");
  EXPECT_EQ(LevelTag(LogLevel::Warn), "[WARN]");
  EXPECT_EQ(LevelTag(LogLevel::Error), "[ERROR]");
  EXPECT_EQ(LevelTag(LogLevel::Panic), "[PANIC]");
  EXPECT_EQ(LevelTag(LogLevel::Fatal), "[FATAL]");
}

}  // namespace
}  // namespace client_robot
