// Copies made from their templates with -fresh-times and -unique-alarm-ids, on a wall
// clock and a local zone of the test's own.
#include "replay/copy_maker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "replay/event_time_layout.h"

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;

// 2027-01-04 18:40:05.987654321 UTC.
constexpr int64_t kNowNs = 1'799'088'005'987'654'321;
// The local zone: UTC+05:30.
constexpr int64_t kLocalOffset = 5 * 3600 + 30 * 60;

WallClock FixedClock(const int64_t& now_ns) {
  return WallClock{.now =
                       [&now_ns] {
                         return std::chrono::system_clock::time_point(
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::nanoseconds(now_ns)));
                       },
                   .local_offset = [](int64_t) { return kLocalOffset; }};
}

Alarm Template(int64_t seq, std::string event_time, DateTime clear_time = {}) {
  Alarm alarm;
  alarm.Id = 100 + seq;
  alarm.AlarmSeq = seq;
  alarm.AlarmId = "A-" + std::to_string(seq);
  alarm.EventTime = std::move(event_time);
  alarm.ClearTime = clear_time;
  return alarm;
}

// One element, its templates as given.
struct Fixture {
  explicit Fixture(std::vector<Alarm> templates)
      : plan(std::vector<ElementStart>{ElementStart{{"SMF", "SZ_01"}, std::move(templates), 10}}) {}

  // The copies of a pass, made by `maker`.
  std::vector<Alarm> Pass(CopyMaker& maker) {
    std::vector<Alarm> copies;
    Alarm copy;
    for (size_t i = 0; i < plan.element(0).templates.size(); ++i) {
      maker.Make(plan.Take(), copy);
      copies.push_back(copy);
    }
    return copies;
  }

  CopyPlan plan;
};

// The local clock reading of kNowNs, truncated to `digits` fraction digits.
DateTime LocalNow(int digits) {
  int64_t unit = 1'000'000'000;
  for (int i = 0; i < digits; ++i) unit /= 10;
  return ClockFields(kNowNs / unit * unit + kLocalOffset * 1'000'000'000);
}

TEST(CopyMakerTest, FreshTimeIsNowInTheTemplatesLayoutAndTheClearTimeKeepsItsDistance) {
  const DateTime cleared{2024, 3, 5, 9, 17, 2, 500'000'000};
  std::vector<Alarm> templates = {
      Template(1, "2024-03-05 09:07:02.120", cleared),
      Template(2, "2024/03/05T09:07:02Z", cleared),
      Template(3, "2024-03-05 09:07:02+0800", cleared),
      Template(4, "2024-03-05 09:07:02"),  // a zero clear time: none set
      Template(5, "2024-03-05 09:07:02", cleared),
  };
  templates[4].Nulls.Set(AlarmPlace::kClearTime);
  templates[4].ClearTime = {};
  Fixture fixture(templates);
  const int64_t now = kNowNs;
  CopyMaker maker(fixture.plan, CopyChanges{.fresh_times = true}, FixedClock(now));
  const std::vector<Alarm> copies = fixture.Pass(maker);

  EXPECT_EQ(copies[0].EventTime, "2027-01-05 00:10:05.987");
  EXPECT_EQ(copies[1].EventTime, "2027/01/04T18:40:05Z");
  EXPECT_EQ(copies[2].EventTime, "2027-01-05 00:10:05+0530");
  EXPECT_EQ(copies[3].EventTime, "2027-01-05 00:10:05");
  // Ten minutes and 0.38 s after the event in the template, so in the copy.
  EXPECT_EQ(copies[0].ClearTime, ClockFields(ClockNanoseconds(LocalNow(3)) + 600'380'000'000));
  // The template's event was 09:07:02 UTC, its clear time 09:17:02.5 local (03:47:02.5 UTC).
  EXPECT_EQ(copies[1].ClearTime,
            ClockFields(ClockNanoseconds(LocalNow(0)) + ClockNanoseconds(cleared) -
                        kLocalOffset * 1'000'000'000 -
                        ClockNanoseconds(DateTime{2024, 3, 5, 9, 7, 2, 0})));
  // 09:07:02+08:00 is 01:07:02 UTC, 06:37:02 local: the clear time is 2 h 40 min 0.5 s after.
  EXPECT_EQ(copies[2].ClearTime, ClockFields(ClockNanoseconds(LocalNow(0)) + 9'600'500'000'000));
  EXPECT_TRUE(copies[3].ClearTime.IsZero());
  EXPECT_FALSE(copies[3].Nulls.Has(AlarmPlace::kClearTime));
  EXPECT_TRUE(copies[4].Nulls.Has(AlarmPlace::kClearTime));
  EXPECT_TRUE(copies[4].ClearTime.IsZero());
  // Everything else is the template's.
  for (size_t i = 0; i < copies.size(); ++i) {
    Alarm expected = templates[i];
    MakeCopy(templates[i], 11 + static_cast<int64_t>(i), expected);
    expected.EventTime = copies[i].EventTime;
    expected.ClearTime = copies[i].ClearTime;
    EXPECT_EQ(copies[i], expected) << i;
  }
  EXPECT_TRUE(maker.KeptEventTimes().empty());
}

TEST(CopyMakerTest, EventTimeThatIsNoDateTimeIsKeptAndNamed) {
  std::vector<Alarm> templates = {Template(1, ""), Template(2, "yesterday"),
                                  Template(3, "2024-03-05 09:07:02"), Template(4, "")};
  templates[3].Nulls.Set(AlarmPlace::kEventTime);
  templates[1].ClearTime = DateTime{2024, 3, 5, 9, 17, 2, 0};
  Fixture fixture(templates);
  const int64_t now = kNowNs;
  CopyMaker maker(fixture.plan, CopyChanges{.fresh_times = true}, FixedClock(now));
  const std::vector<Alarm> copies = fixture.Pass(maker);
  EXPECT_EQ(copies[0].EventTime, "");
  EXPECT_EQ(copies[1].EventTime, "yesterday");
  EXPECT_EQ(copies[1].ClearTime, templates[1].ClearTime);
  EXPECT_EQ(copies[2].EventTime, "2027-01-05 00:10:05");
  EXPECT_TRUE(copies[3].Nulls.Has(AlarmPlace::kEventTime));
  const std::vector<KeptEventTime> kept = maker.KeptEventTimes();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].alarm_seq, 1);
  EXPECT_EQ(kept[0].text, "");
  EXPECT_EQ(kept[1].text, "yesterday");
  EXPECT_EQ(kept[2].alarm_seq, 4);
  EXPECT_TRUE(kept[2].null);
}

// Each copy reads the clock anew; a maker copied for another worker keeps its own offset.
TEST(CopyMakerTest, EachCopyTakesTheMomentItIsMade) {
  Fixture fixture({Template(1, "2024-03-05 09:07:02.1")});
  int64_t now = kNowNs;
  const CopyMaker run_maker(fixture.plan, CopyChanges{.fresh_times = true}, FixedClock(now));
  CopyMaker maker = run_maker;
  Alarm copy;
  maker.Make(fixture.plan.Take(), copy);
  EXPECT_EQ(copy.EventTime, "2027-01-05 00:10:05.9");
  now += 1'250'000'000;
  maker.Make(fixture.plan.Take(), copy);
  EXPECT_EQ(copy.EventTime, "2027-01-05 00:10:07.2");
  EXPECT_EQ(copy.AlarmSeq, 12);
}

TEST(CopyMakerTest, UniqueAlarmIdsEndInTheNumberAndANullStaysNull) {
  std::vector<Alarm> templates = {Template(1, "e"), Template(2, "e"), Template(3, "e")};
  templates[1].AlarmId = "SMF-SZ01-0001";
  templates[2].AlarmId = "";
  templates[2].Nulls.Set(AlarmPlace::kAlarmId);
  Fixture fixture(templates);
  CopyMaker maker(fixture.plan,
                  CopyChanges{.unique_alarm_ids = true,
                              .alarm_id_width = alarm_store::ColumnWidth{.limit = 11}});
  std::vector<Alarm> copies = fixture.Pass(maker);
  EXPECT_EQ(copies[0].AlarmId, "A-1-11");
  EXPECT_EQ(copies[1].AlarmId, "SMF-SZ01-12");
  EXPECT_TRUE(copies[2].Nulls.Has(AlarmPlace::kAlarmId));
  EXPECT_EQ(copies[2].AlarmId, "");
  EXPECT_EQ(copies[0].EventTime, "e") << "fresh times not asked for";
  // The next pass: the record reused, the template's part as long as before.
  copies = fixture.Pass(maker);
  EXPECT_EQ(copies[0].AlarmId, "A-1-14");
  EXPECT_EQ(copies[1].AlarmId, "SMF-SZ01-15");
}

TEST(CopyMakerTest, WithoutChangesACopyIsItsTemplateNumbered) {
  Fixture fixture({Template(1, "2024-03-05 09:07:02")});
  CopyMaker maker;
  Alarm copy;
  maker.Make(fixture.plan.Take(), copy);
  Alarm expected;
  MakeCopy(fixture.plan.element(0).templates[0], 11, expected);
  EXPECT_EQ(copy, expected);
}

}  // namespace
}  // namespace client_robot::replay
