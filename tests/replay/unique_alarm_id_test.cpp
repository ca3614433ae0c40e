// A copy's alarm_id: its template's, "-" and its number, within the column's width, the
// template's part shortened by whole characters and the number never.
#include "replay/unique_alarm_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace client_robot::replay {
namespace {

using alarm_store::ColumnWidth;

TEST(UniqueAlarmIdTest, NumberIsAppendedAndTheTemplatesPartShortenedToFit) {
  struct Case {
    std::string id;
    int64_t seq;
    std::optional<ColumnWidth> width;
    std::string expected;
  };
  const Case cases[] = {
      {"A-1", 42, std::nullopt, "A-1-42"},
      {"", 7, std::nullopt, "-7"},
      {"A-1", -3, std::nullopt, "A-1--3"},
      {"SMF-SZ01-0001", 1234, ColumnWidth{.limit = 128}, "SMF-SZ01-0001-1234"},
      {"SMF-SZ01-0001", 1234, ColumnWidth{.limit = 18}, "SMF-SZ01-0001-1234"},
      {"SMF-SZ01-0001", 1234, ColumnWidth{.limit = 17}, "SMF-SZ01-000-1234"},
      {"SMF-SZ01-0001", 1234, ColumnWidth{.limit = 5}, "-1234"},
      // Narrower than the number: the number stays whole (the server then refuses it).
      {"SMF-SZ01-0001", 123456, ColumnWidth{.limit = 4}, "-123456"},
      // Characters, not bytes: "Zürich" is six characters in seven bytes.
      {"Zürich", 5, ColumnWidth{.limit = 8}, "Zürich-5"},
      {"Zürich", 5, ColumnWidth{.limit = 4}, "Zü-5"},
      {"東京東京", 12, ColumnWidth{.limit = 5}, "東京-12"},
      // A binary column counts bytes.
      {"Zürich", 5, ColumnWidth{.limit = 8, .in_bytes = true}, "Züric-5"},
      {"abcdef", 5, ColumnWidth{.limit = 5, .in_bytes = true}, "abc-5"},
      {"A", INT64_MAX, std::nullopt, "A-9223372036854775807"},
  };
  for (const Case& c : cases) {
    std::string id = c.id;
    AppendCopyNumber(id, c.seq, c.width);
    EXPECT_EQ(id, c.expected) << c.id << " " << c.seq;
  }
}

}  // namespace
}  // namespace client_robot::replay
