// A copy of a template: every field and NULL of it, its own number, no key.
#include "model/alarm.h"

#include <gtest/gtest.h>

namespace client_robot {
namespace {

TEST(MakeCopyTest, KeepsTheTemplatesNullsAndValuesAndTakesItsNumber) {
  Alarm source;
  source.Id = 9;
  source.AlarmSeq = 4;
  source.AlarmId = "A-4";
  source.Nulls.Set(AlarmPlace::kAlarmType);
  source.Nulls.Set(AlarmPlace::kClearTime);
  // A number and a key that were NULL in the template are the copy's own, not NULL.
  source.Nulls.Set(AlarmPlace::kAlarmSeq);
  source.Nulls.Set(AlarmPlace::kId);

  // A reused record: what it held before must not show through.
  Alarm copy;
  copy.AlarmTitle = "from the copy before";
  copy.Nulls.Set(AlarmPlace::kNeName);
  MakeCopy(source, 42, copy);

  Alarm expected = source;
  expected.Id = 0;
  expected.AlarmSeq = 42;
  expected.Nulls = {};
  expected.Nulls.Set(AlarmPlace::kAlarmType);
  expected.Nulls.Set(AlarmPlace::kClearTime);
  EXPECT_EQ(copy, expected);
}

TEST(NullFieldsTest, EachPlaceHasABitOfItsOwn) {
  for (uint8_t place = 0; place <= static_cast<uint8_t>(AlarmPlace::kClearTime); ++place) {
    NullFields nulls;
    nulls.Set(static_cast<AlarmPlace>(place));
    EXPECT_FALSE(nulls.None());
    for (uint8_t other = 0; other <= static_cast<uint8_t>(AlarmPlace::kClearTime); ++other) {
      EXPECT_EQ(nulls.Has(static_cast<AlarmPlace>(other)), other == place) << int{place};
    }
    nulls.Clear(static_cast<AlarmPlace>(place));
    EXPECT_TRUE(nulls.None());
  }
}

}  // namespace
}  // namespace client_robot
