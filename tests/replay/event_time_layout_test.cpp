// Date-time texts in the layouts that fresh event times keep: read into fields and layout,
// written back in the same layout, and refused when they are not date-times.
#include "replay/event_time_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace client_robot::replay {
namespace {

// Every layout recognized: the text read and written back with its own fields and offset
// is the same text.
TEST(EventTimeLayoutTest, EveryRecognizedLayoutIsWrittenBackAsItWasRead) {
  for (const char* text :
       {"2024-03-05 09:07:02", "2024/03/05 09:07:02", "2024.03.05 09:07:02", "2024-03-05T09:07:02",
        "2024-03-05 09:07:02.1", "2024-03-05 09:07:02,120", "2024-03-05 09:07:02.123456789",
        "2024-03-05T09:07:02Z", "2024-03-05T09:07:02.5Z", "2024-03-05T09:07:02+08:00",
        "2024-03-05T09:07:02-05:30", "2024-03-05 09:07:02+0800", "2024-03-05 09:07:02.000+08",
        "2024-02-29 23:59:59", "0001-01-01 00:00:00"}) {
    SCOPED_TRACE(text);
    const auto read = ReadEventTime(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->layout.Length(), std::string(text).size());
    std::string written = "previous text, longer than the new one";
    WriteEventTime(read->layout, read->fields, read->offset_seconds.value_or(0), written);
    EXPECT_EQ(written, text);
  }
}

TEST(EventTimeLayoutTest, FieldsAndOffsetAreRead) {
  const auto read = ReadEventTime("2024-03-05T09:07:02.120-05:30");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->fields, (DateTime{2024, 3, 5, 9, 7, 2, 120'000'000}));
  EXPECT_EQ(read->offset_seconds, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(read->layout.between, 'T');
  EXPECT_EQ(read->layout.fraction_digits, 3);
  EXPECT_EQ(read->layout.zone, EventTimeLayout::Zone::kColon);
  EXPECT_FALSE(ReadEventTime("2024-03-05 09:07:02")->offset_seconds.has_value());
}

TEST(EventTimeLayoutTest, TextsThatAreNoDateTimeInAKnownLayoutAreRefused) {
  for (const char* text : {"",
                           "not a time",
                           "2024-03-05",
                           "2024-03-05 09:07",
                           "2024-03-05 9:07:02",
                           "24-03-05 09:07:02",
                           "2024-03/05 09:07:02",
                           "2024-03-05_09:07:02",
                           " 2024-03-05 09:07:02",
                           "2024-03-05 09:07:02 ",
                           "2024-13-05 09:07:02",
                           "2023-02-29 09:07:02",
                           "2024-03-05 24:00:00",
                           "2024-03-05 09:60:02",
                           "0000-00-00 00:00:00",
                           "2024-03-05 09:07:02.",
                           "2024-03-05 09:07:02.1234567890",
                           "2024-03-05 09:07:02+8",
                           "2024-03-05 09:07:02+08:0",
                           "2024-03-05 09:07:02+24:00",
                           "2024-03-05 09:07:02 UTC",
                           "2024-03-05 09:07:02z"}) {
    EXPECT_FALSE(ReadEventTime(text).has_value()) << '"' << text << '"';
  }
}

// The zone suffix gives the offset written; +hh keeps minutes that are not zero.
TEST(EventTimeLayoutTest, OffsetIsWrittenInTheTemplatesForm) {
  struct Case {
    const char* layout_of;
    int32_t offset;
    const char* written;
  };
  const DateTime fields{2027, 1, 4, 18, 40, 5, 987'654'321};
  for (const Case& c : {Case{"2024-03-05T09:07:02+08:00", 3600, "2027-01-04T18:40:05+01:00"},
                        Case{"2024-03-05T09:07:02+08:00", -9000, "2027-01-04T18:40:05-02:30"},
                        Case{"2024-03-05 09:07:02+0800", 19800, "2027-01-04 18:40:05+0530"},
                        Case{"2024-03-05 09:07:02+08", 0, "2027-01-04 18:40:05+00"},
                        Case{"2024-03-05 09:07:02+08", 19800, "2027-01-04 18:40:05+0530"},
                        Case{"2024-03-05 09:07:02.12", 3600, "2027-01-04 18:40:05.98"},
                        Case{"2024-03-05T09:07:02Z", 0, "2027-01-04T18:40:05Z"}}) {
    SCOPED_TRACE(c.layout_of);
    std::string out;
    WriteEventTime(ReadEventTime(c.layout_of)->layout, fields, c.offset, out);
    EXPECT_EQ(out, c.written);
  }
}

TEST(EventTimeLayoutTest, ClockNanosecondsCountCalendarDays) {
  struct Case {
    DateTime fields;
    int64_t nanoseconds;
  };
  for (const Case& c : {Case{DateTime{1970, 1, 1, 0, 0, 0, 0}, 0},
                        Case{DateTime{1970, 1, 1, 0, 0, 1, 5}, 1'000'000'005},
                        Case{DateTime{1969, 12, 31, 23, 59, 59, 999'999'999}, -1},
                        Case{DateTime{2024, 2, 29, 12, 0, 0, 0}, 1'709'208'000'000'000'000},
                        Case{DateTime{2024, 3, 1, 0, 0, 0, 0}, 1'709'251'200'000'000'000}}) {
    EXPECT_EQ(ClockNanoseconds(c.fields), c.nanoseconds);
    EXPECT_EQ(ClockFields(c.nanoseconds), c.fields) << c.nanoseconds;
  }
}

}  // namespace
}  // namespace client_robot::replay
