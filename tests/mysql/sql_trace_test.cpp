/*
 * Checks how the SQL tracer turns statements, errors and messages into terminal entries, mostly
 * byte for byte. Tables of cases cover the filling of placeholders, and short tests the call site
 * text. The fixture then drives a tracer through replaceable clocks and an output kept in memory:
 * a test moves the monotonic clock, calls the tracer and reads what was collected. After that,
 * several threads share one tracer, and outside Windows the process-wide tracer writes to a
 * redirected standard output, once a file and once a full device.
 */
#include "mysql/sql_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace client_robot::mysql {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// ---------------------------------------------------------------------------
// Statement rendering

struct RenderCase {
  std::string name;
  std::string sql;
  // Taken from left to right, one per placeholder; the list may be shorter or longer than the
  // number of placeholders.
  std::vector<Param> params;
  std::string expected;
};

// The fraction is in nanoseconds, so 1'000'000 is one millisecond, the smallest fraction that the
// rendered text shows.
DateTime At(int32_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
            uint32_t nanosecond = 0) {
  return DateTime{year, month, day, hour, minute, second, nanosecond};
}

TEST(RenderTraceSqlTest, WritesValuesInPlaceOfPlaceholders) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of a literal. The case with an embedded NUL depends on it,
  // since a plain character pointer would end the text at that byte. Question marks count only in
  // the statement itself: "why?" goes in for the first one, and 7 still lands in the second.
  const std::vector<RenderCase> cases = {
      {"integers in decimal",
       "a = ? and b = ?",
       {int64_t{42}, int64_t{-9'000'000'000}},
       "a = 42 and b = -9000000000"},
      {"apostrophe gets a backslash", "n = ?", {"O'Neil"sv}, "n = 'O\\'Neil'"},
      {"backslash unchanged", "p = ?", {"C:\\tmp\\x"sv}, "p = 'C:\\tmp\\x'"},
      {"escaped apostrophe keeps its backslash", "p = ?", {"a\\'b"sv}, "p = 'a\\\\'b'"},
      {"empty text", "t = ?", {""sv}, "t = ''"},
      {"null", "v = ?", {Null{}}, "v = NULL"},
      {"zero date-time", "c = ?", {DateTime{}}, "c = '0000-00-00 00:00:00'"},
      {"date-time without fraction",
       "c = ?",
       {At(2024, 3, 5, 9, 7, 2)},
       "c = '2024-03-05 09:07:02'"},
      {"fraction of half a second",
       "c = ?",
       {At(2024, 3, 5, 9, 7, 2, 500'000'000)},
       "c = '2024-03-05 09:07:02.5'"},
      {"trailing zero removed",
       "c = ?",
       {At(2024, 3, 5, 9, 7, 2, 120'000'000)},
       "c = '2024-03-05 09:07:02.12'"},
      {"fraction below a millisecond not shown",
       "c = ?",
       {At(2024, 3, 5, 9, 7, 2, 900'000)},
       "c = '2024-03-05 09:07:02'"},
      {"fraction cut, not rounded",
       "c = ?",
       {At(2024, 12, 31, 23, 59, 59, 999'999'999)},
       "c = '2024-12-31 23:59:59.999'"},
      {"one millisecond",
       "c = ?",
       {At(2024, 1, 1, 0, 0, 0, 1'000'000)},
       "c = '2024-01-01 00:00:00.001'"},
      {"midnight of a date is not the zero date-time",
       "c = ?",
       {At(2024, 1, 1, 0, 0, 0)},
       "c = '2024-01-01 00:00:00'"},
      {"year padded to four digits",
       "c = ?",
       {At(987, 6, 7, 8, 9, 1)},
       "c = '0987-06-07 08:09:01'"},
      {"more placeholders than values",
       "a = ? and b = ? and c = ?",
       {int64_t{1}, int64_t{2}},
       "a = 1 and b = 2 and c = ?"},
      {"placeholder inside a value stays",
       "a = ? and b = ?",
       {"why?"sv, int64_t{7}},
       "a = 'why?' and b = 7"},
      {"placeholder inside a statement literal is replaced",
       "a = '?' and b = ?",
       {int64_t{1}, int64_t{2}},
       "a = '1' and b = 2"},
      {"values beyond the placeholders not shown",
       "a = ?",
       {int64_t{1}, "extra"sv, Null{}},
       "a = 1"},
      {"no values", "SELECT ? FROM t", {}, "SELECT ? FROM t"},
      {"no placeholders", "COMMIT", {int64_t{1}}, "COMMIT"},
      {"adjacent placeholders", "(?,?,?)", {int64_t{1}, "x"sv, Null{}}, "(1,'x',NULL)"},
      // Control characters of a text are shown, never sent to the terminal.
      {"line feed and carriage return as escapes",
       "t = ?",
       {"a\nforged\r"sv},
       "t = 'a\\nforged\\r'"},
      {"terminal sequences shown in hex",
       "t = ?",
       {"\x1b]0;PWNED\x07\x1b[2J"sv},
       "t = '\\x1b]0;PWNED\\x07\\x1b[2J'"},
      {"tab kept, NUL, other C0 and DEL in hex",
       "t = ?",
       {"a\tb\0c\x01\x1f\x7f"sv},
       "t = 'a\tb\\x00c\\x01\\x1f\\x7f'"},
      {"apostrophe and backslash beside an escape", "t = ?", {"O'N\\\n"sv}, "t = 'O\\'N\\\\n'"},
      {"UTF-8 text unchanged", "t = ?", {"Nœud Zürich 東"sv}, "t = 'Nœud Zürich 東'"},
  };
  for (const RenderCase& c : cases) {
    // A failed expectation does not leave the loop, so the remaining cases still run and each
    // failure carries its case name.
    EXPECT_EQ(RenderTraceSql(c.sql, c.params), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Call sites

TEST(FindCallSiteTest, NamesFileRelativeToProjectRootAndLine) {
  const auto site = std::source_location::current();
  // The line is read from the captured location and so follows edits above it, but the path is
  // written out. Moving this file means changing it here and in SiteText().
  EXPECT_EQ(FindCallSite(site), "tests/mysql/sql_trace_test.cpp:" + std::to_string(site.line()));
}

TEST(FindCallSiteTest, UnknownPositionGivesEmptyText) {
  EXPECT_EQ(FindCallSite(std::source_location{}), "");
}

// ---------------------------------------------------------------------------
// Entries

void SetTimeZone(const char* zone) {
#if defined(_WIN32)
  // On Windows an empty value removes the variable, which matches unsetenv in the other branch.
  _putenv_s("TZ", zone == nullptr ? "" : zone);
  _tzset();
#else
  if (zone == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", zone, 1);
  }
  // Changing the variable alone is not enough: tzset makes the C library read TZ again.
  tzset();
#endif
}

// A tracer with a hand-moved monotonic clock, a fixed wall clock and its entries
// collected in memory. Local time is fixed to UTC+2 without daylight saving.
class SqlTracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before SetTimeZone runs, because changing the environment may invalidate
    // the pointer that getenv returned.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    // The sign in a TZ string is the reverse of the usual notation: "EET-2" is two hours ahead of
    // UTC. Without a second zone name there is no daylight saving.
    SetTimeZone("EET-2");
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow. An absent
  // saved value unsets the variable instead of leaving it empty.
  void TearDown() override { SetTimeZone(saved_tz_ ? saved_tz_->c_str() : nullptr); }

  // Runs one traced operation that took `elapsed_ns`.
  void Trace(int64_t elapsed_ns, const Error* error, TracedStatement statement = {"SELECT 1", 1}) {
    // The start is read before the clock moves, so the tracer sees a difference of exactly
    // `elapsed_ns`. Time adds up over repeated calls, but only this difference matters.
    const MonoTime begin = tracer_.Now();
    mono_now_ += nanoseconds(elapsed_ns);
    tracer_.TraceStatement(
        begin,
        [&] {
          // Counts how often the tracer asks for the statement. The tests use it to show that
          // nothing is rendered for an operation that writes no entry.
          ++producer_calls_;
          return statement;
        },
        error, site_);
  }

  // Takes the line from site_ itself, because current() in a default member initializer may report
  // the position of the constructor rather than that of the member.
  std::string SiteText() const {
    return "tests/mysql/sql_trace_test.cpp:" + std::to_string(site_.line());
  }

  MonoTime mono_now_{std::chrono::hours(1000)};
  // 2024-03-05 07:07:02.750 UTC, 09:07:02 in the fixed local zone.
  system_clock::time_point wall_now_ =
      system_clock::from_time_t(1709622422) + std::chrono::milliseconds(750);
  std::vector<std::string> entries_;
  int producer_calls_ = 0;
  const std::source_location site_ = std::source_location::current();
  // The callbacks capture `this` and read the members at each call, so a test can change a clock
  // after construction. Keep this member after the clocks and entries_: it is then built after
  // them and destroyed before them.
  SqlTracer tracer_{[this] { return mono_now_; }, [this] { return wall_now_; },
                    [this](std::string_view entry) { entries_.emplace_back(entry); }};

 private:
  // Empty when TZ was not set at all, which differs from TZ being set to an empty text.
  std::optional<std::string> saved_tz_;
};

TEST_F(SqlTracerTest, SuccessfulOperationUpToThresholdWritesNothingAndRendersNothing) {
  // The limit itself, 200'000'000 ns, still counts as fast; the next test goes one nanosecond
  // beyond it.
  for (int64_t elapsed : {int64_t{0}, int64_t{1}, int64_t{199'999'999}, int64_t{200'000'000}}) {
    Trace(elapsed, nullptr);
    EXPECT_TRUE(entries_.empty()) << elapsed;
    EXPECT_EQ(producer_calls_, 0) << elapsed;
  }
}

TEST_F(SqlTracerTest, OneNanosecondOverThresholdIsSlow) {
  Trace(200'000'001, nullptr);
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(producer_calls_, 1);
  EXPECT_NE(entries_[0].find("SLOW SQL >= 200ms"), std::string::npos);
  // The duration is 200.000001 ms, which shows as 200.000 with three decimals. The decision is
  // therefore made on the nanoseconds and not on the printed value.
  EXPECT_NE(entries_[0].find("[200.000ms]"), std::string::npos);
}

TEST_F(SqlTracerTest, EveryErrorIsWrittenOnceAsErrorEntryHoweverLong) {
  const Error not_found = RecordNotFound();
  for (int64_t elapsed : {int64_t{0}, int64_t{200'000'000}, int64_t{5'000'000'000}}) {
    // Entries and counter are cleared on each pass so that "exactly one" refers to the current
    // duration. At five seconds the operation is also over the slow limit, but the error decides
    // the kind of entry.
    entries_.clear();
    producer_calls_ = 0;
    Trace(elapsed, &not_found);
    ASSERT_EQ(entries_.size(), 1u) << elapsed;
    EXPECT_EQ(producer_calls_, 1) << elapsed;
    EXPECT_NE(entries_[0].find("\33[35;1mrecord not found\n"), std::string::npos) << elapsed;
    EXPECT_EQ(entries_[0].find("SLOW SQL"), std::string::npos) << elapsed;
  }
}

TEST_F(SqlTracerTest, ElapsedAndRowsFields) {
  struct Case {
    int64_t elapsed_ns;
    int64_t rows;
    std::string expected;
  };
  // Milliseconds are rounded here, 1'234'567 ns to 1.235, whereas the fraction of a date-time
  // value is cut. A row count of -1 is shown as "-", and long durations stay in milliseconds: 61 s
  // is 61000.000ms.
  const std::vector<Case> cases = {
      {1'234'567, 3, "[1.235ms] \33[34;1m[rows:3]"},
      {0, 0, "[0.000ms] \33[34;1m[rows:0]"},
      {731'000, -1, "[0.731ms] \33[34;1m[rows:-]"},
      {61'000'000'000, 1'000'000'000'000, "[61000.000ms] \33[34;1m[rows:1000000000000]"},
  };
  // Passing an error gets an entry written for each duration, even for 0 ns, which would be silent
  // on success.
  const Error failed("Error 1146 (42S02): Table 'pexaro_db.alarm' doesn't exist",
                     ErrorKind::kServer);
  for (const Case& c : cases) {
    entries_.clear();
    Trace(c.elapsed_ns, &failed, {"SELECT 1", c.rows});
    ASSERT_EQ(entries_.size(), 1u);
    EXPECT_NE(entries_[0].find(c.expected), std::string::npos) << entries_[0];
  }
}

TEST_F(SqlTracerTest, StatementErrorEntryBytes) {
  const Error not_found = RecordNotFound();
  const std::string sql =
      "SELECT * FROM `alarm` WHERE ne_type = 'SMF' and ne_id = 'SZ_01' ORDER BY alarm_seq "
      "desc,`alarm`.`id` LIMIT 1";
  // At 0.731 ms this is far below the slow limit, so it is the error that causes the entry.
  Trace(731'000, &not_found, {sql, 0});
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_[0], "\r\n2024/03/05 09:07:02 \33[31;1m" + SiteText() +
                             " \33[35;1mrecord not found\n\33[0m\33[33m[0.731ms] "
                             "\33[34;1m[rows:0]\33[0m " +
                             sql + "\n");
}

TEST_F(SqlTracerTest, SlowStatementEntryBytes) {
  Trace(250'000'000, nullptr, {"INSERT INTO `alarm` (`alarm_seq`) VALUES (7)", 1});
  ASSERT_EQ(entries_.size(), 1u);
  // The colour reset comes after the statement here, so the SQL text is coloured. In an error
  // entry the reset stands before the statement, which is printed plain.
  EXPECT_EQ(entries_[0], "\r\n2024/03/05 09:07:02 \33[32m" + SiteText() +
                             " \33[33mSLOW SQL >= 200ms\n\33[0m\33[31;1m[250.000ms] "
                             "\33[33m[rows:1]\33[35m INSERT INTO `alarm` (`alarm_seq`) VALUES "
                             "(7)\33[0m\n");
}

TEST_F(SqlTracerTest, ErrorMessageEntryBytes) {
  tracer_.ErrorMessage(
      site_, "failed to initialize database, got error Error 1045 (28000): Access denied");
  ASSERT_EQ(entries_.size(), 1u);
  // A message entry has neither a duration nor a row count; its second line starts with the
  // "[error]" tag.
  EXPECT_EQ(entries_[0], "\r\n2024/03/05 09:07:02 \33[35m" + SiteText() +
                             "\n\33[0m\33[31m[error] \33[0mfailed to initialize database, got "
                             "error Error 1045 (28000): Access denied\n");
}

TEST_F(SqlTracerTest, DateAndTimeAreLocalWithTwoDigitFields) {
  // 2023-12-31 22:05:09 UTC is already the new year in UTC+2.
  wall_now_ = system_clock::from_time_t(1704060309);
  tracer_.ErrorMessage(site_, "m");
  ASSERT_EQ(entries_.size(), 1u);
  // The first 22 characters are the two line-break bytes, 19 for date and time, and one space.
  EXPECT_EQ(entries_[0].substr(0, 22), "\r\n2024/01/01 00:05:09 ");
}

// An entry ends in a single line feed, added only when the text lacks one. With an empty message
// the entry still gets it, right after the colour reset.
TEST_F(SqlTracerTest, MessageEndingInLineFeedGetsNoSecondOne) {
  const Error failed("broken");
  tracer_.ErrorMessage(site_, "already ended\n");
  Trace(0, &failed, {"SELECT 1\n", 0});
  tracer_.ErrorMessage(site_, "");
  ASSERT_EQ(entries_.size(), 3u);
  EXPECT_TRUE(entries_[0].ends_with("[error] \33[0malready ended\n")) << entries_[0];
  EXPECT_TRUE(entries_[1].ends_with("\33[0m SELECT 1\n")) << entries_[1];
  EXPECT_TRUE(entries_[2].ends_with("[error] \33[0m\n")) << entries_[2];
}

TEST_F(SqlTracerTest, UnknownCallSiteLeavesItEmpty) {
  tracer_.ErrorMessage(std::source_location{}, "m");
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_[0], "\r\n2024/03/05 09:07:02 \33[35m\n\33[0m\33[31m[error] \33[0mm\n");
}

TEST(SqlTracerConcurrencyTest, EntriesFromSeveralThreadsNeverInterleave) {
  // The output copies byte by byte and yields in between, so that two entries
  // written at once would mix unless the tracer serialises them.
  std::string written;
  // The clocks are left empty, as neither time nor duration is checked here. `written` has no lock
  // of its own and relies on the tracer calling the output for one entry at a time.
  SqlTracer tracer({}, {}, [&](std::string_view entry) {
    for (char c : entry) {
      written.push_back(c);
      std::this_thread::yield();
    }
  });
  constexpr int kThreads = 4;
  constexpr int kEntries = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&tracer, t] {
      const Error failed("thread " + std::to_string(t));
      for (int i = 0; i < kEntries; ++i) {
        // Even numbers go through ErrorMessage and odd ones through TraceStatement, so the two
        // paths compete for the same output. The error makes the tracer write each traced
        // statement whatever its duration.
        if (i % 2 == 0) {
          tracer.ErrorMessage(std::source_location::current(),
                              "thread " + std::to_string(t) + " entry " + std::to_string(i));
        } else {
          tracer.TraceStatement(
              tracer.Now(),
              [&] {
                return TracedStatement{"entry " + std::to_string(i), i};
              },
              &failed, std::source_location::current());
        }
      }
    });
  }
  // All threads must have finished before `written` is read below without a lock.
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> seen;
  size_t start = 0;
  while (start < written.size()) {
    // Splits the output into entries again. After the leading "\r\n" an entry has two line feeds,
    // one ending the header and one ending the body, so the search begins two characters after the
    // start. Mixed entries would break this pattern or give a wrong key.
    ASSERT_EQ(written.compare(start, 2, "\r\n"), 0) << "at " << start;
    const size_t first_lf = written.find('\n', start + 2);
    ASSERT_NE(first_lf, std::string::npos);
    const size_t end = written.find('\n', first_lf + 1);
    ASSERT_NE(end, std::string::npos);
    const std::string body = written.substr(first_lf + 1, end - first_lf - 1);
    const std::string header = written.substr(start, first_lf - start);
    // Both kinds of entry are reduced to the form "thread 2 entry 7", so that one set can hold
    // them all.
    std::string key;
    if (body.starts_with("\33[0m\33[31m[error] \33[0m")) {
      key = body.substr(std::string_view("\33[0m\33[31m[error] \33[0m").size());
    } else {
      // "... [rows:i]\33[0m entry i" under the header naming the thread.
      const size_t text = header.find("\33[35;1mthread ");
      ASSERT_NE(text, std::string::npos) << header;
      const size_t sql = body.find("\33[0m entry ");
      ASSERT_NE(sql, std::string::npos) << body;
      // Skips the 7 characters of the colour code before "thread" and the 5 of the reset and space
      // before "entry", then joins the two parts.
      key = header.substr(text + 7) + " " + body.substr(sql + 5);
    }
    // A failed insertion means that the same entry was written twice.
    EXPECT_TRUE(seen.insert(key).second) << key;
    start = end + 1;
  }
  // 4 threads with 50 entries each make 200 different keys; the loops below then name any that is
  // absent.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      EXPECT_TRUE(seen.contains("thread " + std::to_string(t) + " entry " + std::to_string(i)))
          << t << " " << i;
    }
  }
}

#if !defined(_WIN32)
// The process-wide tracer writes to file descriptor 1; a failed write changes nothing.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(const char* path, int flags) {
    // Text still buffered by stdio would otherwise be written to the new target later on.
    std::fflush(stdout);
    // Keeps the original output open under another descriptor, so that the destructor can put it
    // back.
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path, flags, 0600);
    dup2(fd, STDOUT_FILENO);
    // Descriptor 1 now refers to the opened file by itself, so the extra descriptor is not needed.
    close(fd);
  }
  // Does not flush stdio: text still buffered at this point goes to the restored output, not to
  // the redirect target.
  ~StdoutRedirect() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(ProcessTracerTest, WritesEachEntryToStandardOutput) {
  const std::string path = ::testing::TempDir() + "sql_trace_stdout.txt";
  {
    // The inner block ends the redirection before the file is read, so failure messages of the
    // expectations go to the normal output.
    StdoutRedirect redirect(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    Tracer().ErrorMessage(std::source_location::current(), "to standard output");
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("\r\n")) << text;
  EXPECT_TRUE(text.ends_with("\33[31m[error] \33[0mto standard output\n")) << text;
  std::remove(path.c_str());
}

TEST(ProcessTracerTest, FailedWriteIsIgnored) {
  // /dev/full can be opened, but each write to it fails as if the disk were full.
  StdoutRedirect redirect("/dev/full", O_WRONLY);
  const Error failed("Error 2013: lost connection");
  Tracer().ErrorMessage(std::source_location::current(), "nowhere to go");
  int calls = 0;
  Tracer().TraceStatement(
      Tracer().Now(),
      [&] {
        ++calls;
        return TracedStatement{"SELECT 1", 0};
      },
      &failed, std::source_location::current());
  // The statement is produced once although its entry cannot be written: the failure neither skips
  // the producer nor makes it run again.
  EXPECT_EQ(calls, 1);
}
#endif

}  // namespace
}  // namespace client_robot::mysql
