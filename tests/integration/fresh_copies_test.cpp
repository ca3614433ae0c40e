// -fresh-times and -unique-alarm-ids through the real program against the sandbox
// MariaDB, one worker at a time, with workers and pipelined: each copy's event_time falls
// within the run, in its template's layout and the program's local zone, its clear_time
// as far after it as in the template; each copy's alarm_id is its template's and its
// number, within the column's width.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing::fresh_copies {
namespace {

using Clock = std::chrono::system_clock;

// The program's local zone in these tests: UTC+05:30, a POSIX zone that needs no zone
// database.
constexpr const char* kZone = "<+0530>-5:30";
constexpr int64_t kZoneOffset = 5 * 3600 + 30 * 60;

std::string Insert(int64_t seq, const std::string& alarm_id, const std::string& event_time,
                   const std::string& clear_time) {
  return "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time, "
         "clear_time) VALUES (" +
         std::to_string(seq) + ", " + alarm_id + ", 'SZ_01', 'SMF', 'Link down', " + event_time +
         ", " + clear_time + ");\n";
}

// Microseconds since 1970 UTC of a text `pattern` matches: year, month, day, hour, minute,
// second, then optionally the fraction and an offset sign, hours and minutes. Empty when it
// does not match.
std::optional<int64_t> Instant(const std::string& text, const std::regex& pattern,
                               int64_t local_offset) {
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  std::tm fields{};
  fields.tm_year = std::stoi(m[1]) - 1900;
  fields.tm_mon = std::stoi(m[2]) - 1;
  fields.tm_mday = std::stoi(m[3]);
  fields.tm_hour = std::stoi(m[4]);
  fields.tm_min = std::stoi(m[5]);
  fields.tm_sec = std::stoi(m[6]);
  int64_t micros = static_cast<int64_t>(timegm(&fields)) * 1'000'000;
  if (m.size() > 7 && m[7].matched) {
    std::string fraction = m[7].str() + "000000";
    micros += std::stoll(fraction.substr(0, 6));
  }
  int64_t offset = local_offset;
  if (m.size() > 10 && m[8].matched) {
    offset = std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60;
    if (m[8] == "-") offset = -offset;
  }
  return micros - offset * 1'000'000;
}

int64_t MicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

struct RunOptions {
  const char* name;
  std::vector<std::string> arguments;
};

const RunOptions kRuns[] = {
    {"one worker", {"-count=40"}},
    {"-workers", {"-workers=3", "-count=120"}},
    {"-pipeline -workers", {"-pipeline=8", "-workers=2", "-count=200"}},
};

// The run's figures: its copies must lie between these moments.
struct Ran {
  int64_t count = 0;
  int64_t started_us = 0;
  int64_t ended_us = 0;
  std::string err;
};

Ran RunRobot(const ScratchDatabase& db, const RunOptions& run,
             const std::vector<std::string>& options) {
  std::vector<std::string> arguments = options;
  arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
  Ran ran;
  ran.count = std::stoll(run.arguments.back().substr(run.arguments.back().find('=') + 1));
  ran.started_us = MicrosNow();
  auto robot = RobotWith(db, arguments, {{"TZ", kZone}});
  EXPECT_TRUE(robot->WaitEnd()) << "still running";
  ran.ended_us = MicrosNow();
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err().substr(0, 2000);
  ran.err = robot->Err();
  return ran;
}

TEST(FreshCopiesTest, FreshTimesFallWithinTheRunInTheTemplatesLayout) {
  REQUIRE_SANDBOX();
  // Each template's event_time layout, and how its copies' texts must look.
  struct Template {
    std::string event_time;
    std::string clear_time;
    std::regex copy_layout;  // groups as Instant reads them
    int64_t offset;          // of a copy's text without its own zone suffix
  };
  const std::vector<Template> templates = {
      {"'2024-03-05 09:07:02.120'", "'2024-03-05 09:17:02.500000'",
       std::regex(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}))"), kZoneOffset},
      {"'2024/03/05T09:07:02Z'", "NULL",
       std::regex(R"((\d{4})/(\d\d)/(\d\d)T(\d\d):(\d\d):(\d\d)()Z)"), 0},
      {"'2024-03-05T09:07:02,5+08:00'", "'2024-03-05 04:37:02.500000'",
       std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d),(\d)([+-])(05):(30))"), 0},
      {"'no time'", "'2024-03-05 10:00:00.000000'", std::regex("no time"), 0},
      {"NULL", "NULL", std::regex(""), 0},
  };
  // How far each template's clear_time lies after its event, in microseconds: 600.38 s;
  // none; 09:07:02.5+08:00 is 06:37:02.5 at +05:30, so 2 h before.
  const std::optional<int64_t> clear_after[] = {600'380'000, std::nullopt, -7'200'000'000,
                                                std::nullopt, std::nullopt};
  const int64_t n = static_cast<int64_t>(templates.size());
  for (const RunOptions& run : kRuns) {
    SCOPED_TRACE(run.name);
    ScratchDatabase db;
    std::string sql;
    for (int64_t i = 0; i < n; ++i) {
      sql += Insert(i + 1, "'A-" + std::to_string(i + 1) + "'", templates[i].event_time,
                    templates[i].clear_time);
    }
    db.Sql(sql);
    const Ran ran = RunRobot(db, run, {"-fresh-times", "-templates=5"});
    // Template 4's text is named once, template 5's NULL too; nothing else is warned of.
    const std::vector<std::string> warnings = [&] {
      std::vector<std::string> found;
      for (const std::string& line : Lines(ran.err)) {
        if (line.find("[WARN]") != std::string::npos) found.push_back(line);
      }
      return found;
    }();
    ASSERT_EQ(warnings.size(), 2u) << ran.err;
    EXPECT_NE(warnings[0].find("element SMF/SZ_01: the event_time of template alarm_seq 4 \"no "
                               "time\" is no date-time in a layout it knows; -fresh-times leaves "
                               "it as it is in its copies"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("template alarm_seq 5 is NULL"), std::string::npos) << warnings[1];

    const std::vector<std::string> rows = Lines(
        db.Sql("SELECT alarm_seq, IFNULL(event_time, 'NULL'), IFNULL(clear_time, 'NULL'), "
               "IFNULL(TIMESTAMPDIFF(MICROSECOND, CAST(event_time AS DATETIME(6)), clear_time), "
               "'none') FROM alarm WHERE alarm_seq > " +
               std::to_string(n) + " ORDER BY alarm_seq;"));
    ASSERT_EQ(static_cast<int64_t>(rows.size()), ran.count);
    int shown = 0;
    for (const std::string& row : rows) {
      std::vector<std::string> cells;
      for (size_t begin = 0;;) {
        const size_t tab = row.find('\t', begin);
        cells.push_back(row.substr(begin, tab - begin));
        if (tab == std::string::npos) break;
        begin = tab + 1;
      }
      ASSERT_EQ(cells.size(), 4u) << row;
      const int64_t seq = std::stoll(cells[0]);
      const size_t t = static_cast<size_t>((seq - n - 1) % n);
      const auto fail = [&](const std::string& what) {
        if (shown++ < 5)
          ADD_FAILURE() << "copy " << seq << " of template " << t + 1 << ": " << what;
      };
      if (t == 3) {
        if (cells[1] != "no time" || cells[2] != "2024-03-05 10:00:00.000000") fail(row);
        continue;
      }
      if (t == 4) {
        if (cells[1] != "NULL" || cells[2] != "NULL") fail(row);
        continue;
      }
      const std::optional<int64_t> at =
          Instant(cells[1], templates[t].copy_layout, templates[t].offset);
      if (!at) {
        fail("event_time \"" + cells[1] + "\" is not in its template's layout");
        continue;
      }
      // The text keeps the layout's digits only: a millisecond's (or second's) truncation.
      if (*at < ran.started_us - 1'000'000 || *at > ran.ended_us) {
        fail("event_time " + cells[1] + " outside the run");
      }
      if (!clear_after[t] && cells[2] != "NULL") fail("clear_time " + cells[2] + " not NULL");
      if (t == 0 && cells[3] != std::to_string(*clear_after[0])) {
        fail("clear_time " + cells[2] + " " + cells[3] + " µs after the event");
      }
      if (t == 2) {
        // This event text has a zone of its own: the distance is between the two instants.
        const std::optional<int64_t> cleared =
            Instant(cells[2], std::regex(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}))"),
                    kZoneOffset);
        if (!cleared || *cleared - *at != *clear_after[2]) fail("clear_time " + cells[2]);
      }
    }
  }
}

TEST(FreshCopiesTest, UniqueAlarmIdsEndInTheNumberWithinTheColumn) {
  REQUIRE_SANDBOX();
  for (const RunOptions& run : kRuns) {
    SCOPED_TRACE(run.name);
    ScratchDatabase db;
    // A narrow column: the longer template's part is shortened to leave room for the number.
    db.Sql("ALTER TABLE alarm MODIFY alarm_id VARCHAR(14);\n" +
           Insert(1, "'A-1'", "'2024-03-05 09:07:02'", "NULL") +
           Insert(2, "'SMF-SZ01-0001'", "'2024-03-05 09:07:02'", "NULL") +
           Insert(3, "'Zürich-Nœud-01'", "'2024-03-05 09:07:02'", "NULL") +
           Insert(4, "NULL", "'2024-03-05 09:07:02'", "NULL"));
    const Ran ran = RunRobot(db, run, {"-unique-alarm-ids"});
    EXPECT_EQ(db.Sql("SELECT COUNT(*), COUNT(alarm_id), COUNT(DISTINCT alarm_id) FROM alarm "
                     "WHERE alarm_seq > 4;"),
              std::to_string(ran.count) + "\t" + std::to_string(ran.count * 3 / 4) + "\t" +
                  std::to_string(ran.count * 3 / 4) + "\n");
    // Each copy's alarm_id: its template's, shortened by whole characters, "-", its number.
    EXPECT_EQ(db.Sql("SELECT c.alarm_seq, c.alarm_id, t.alarm_id FROM alarm c JOIN alarm t ON "
                     "t.alarm_seq = 1 + (c.alarm_seq - 5) % 4 WHERE c.alarm_seq > 4 AND NOT "
                     "(c.alarm_id <=> CONCAT(LEFT(t.alarm_id, 14 - 1 - LENGTH(c.alarm_seq)), "
                     "'-', c.alarm_seq)) LIMIT 5;"),
              "");
    EXPECT_EQ(db.Sql("SELECT alarm_id FROM alarm WHERE alarm_seq IN (5, 6, 7) ORDER BY "
                     "alarm_seq;"),
              "A-1-5\nSMF-SZ01-000-6\nZürich-Nœud--7\n");
  }
}

}  // namespace
}  // namespace client_robot::testing::fresh_copies
