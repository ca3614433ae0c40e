// Command payloads, above all COM_STMT_EXECUTE with its typed parameters.
#include "mysql/protocol/command.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "mysql/protocol/packet_codec.h"
#include "support/bytes.h"

namespace client_robot::mysql {
namespace {

using ::client_robot::testing::Bytes;

TEST(CommandTest, SimpleCommands) {
  std::string q, p, c, ping;
  AppendComQuery(q, "START TRANSACTION");
  AppendComStmtPrepare(p, "SELECT ?");
  // The value 0x01020304 has four different bytes, so the expected 04 03 02 01 shows that the
  // statement id is written low byte first.
  AppendComStmtClose(c, 0x01020304);
  AppendSimpleCommand(ping, kComPing);
  EXPECT_EQ(q, "\x03START TRANSACTION");
  EXPECT_EQ(p, "\x16SELECT ?");
  EXPECT_EQ(c, Bytes({0x19, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(ping, "\x0E");
}

// One parameter of each kind goes in, with the date in three shapes, and the whole payload is
// compared, so a shift in any field shows up.
TEST(CommandTest, ExecuteCarriesTypesNullBitmapAndValues) {
  const Param params[] = {int64_t{-2},
                          std::string_view("ab"),
                          Null{},
                          DateTime{2024, 3, 5, 10, 20, 30, 500'000'000},
                          DateTime{2024, 3, 5, 0, 0, 0, 0},
                          DateTime{}};
  std::string out;
  ASSERT_TRUE(AppendComStmtExecute(out, 9, params).has_value());
  // Ten fixed bytes come first: the command, the statement id, the flags and an iteration count of
  // 1. Then come the null bitmap, the byte saying that types follow, and two bytes of type per
  // parameter. The null keeps its type entry but adds nothing to the values.
  const std::string want =
      Bytes({0x17, 9, 0, 0, 0, 0x00, 1, 0, 0, 0}) + Bytes({0x04}) +  // the third value is null
      Bytes({0x01}) + Bytes({0x08, 0, 0xFE, 0, 0x06, 0, 0xFE, 0, 0xFE, 0, 0xFE, 0}) +
      Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + Bytes({2}) + "ab" + Bytes({21}) +
      "2024-03-05 10:20:30.5" + Bytes({10}) + "2024-03-05" + Bytes({10}) + "0000-00-00";
  EXPECT_EQ(out, want);
}

TEST(CommandTest, NullBitmapSpansSeveralBytes) {
  std::vector<Param> params(22, Param(int64_t{1}));
  params[0] = Null{};
  params[8] = Null{};
  params[21] = Null{};
  std::string out;
  ASSERT_TRUE(AppendComStmtExecute(out, 1, params).has_value());
  // 22 parameters need (22 + 7) / 8 = 3 bitmap bytes, which start after the 10 fixed bytes. Index
  // 8 is bit 0 of the second byte, and index 21 is bit 5 of the third, hence 0x20.
  EXPECT_EQ(out.substr(10, 3), Bytes({0x01, 0x01, 0x20}));
  EXPECT_EQ(out[13], 0x01);
}

// An insert's 22 values of all kinds with one of them NULL, at each place in turn: only
// its bit is set, its type is NULL and it sends no value; every other value keeps its
// type and its bytes.
TEST(CommandTest, NullTakesItsBitAndTypeAndLeavesTheOtherValuesAlone) {
  std::vector<Param> values;
  for (int i = 0; i < 22; ++i) {
    switch (i % 3) {
      case 0: values.emplace_back(int64_t{i}); break;
      case 1: values.emplace_back(std::string_view("text")); break;
      default: values.emplace_back(DateTime{2024, 3, 5, 10, 20, static_cast<uint8_t>(i), 0}); break;
    }
  }
  constexpr size_t kHeader = 10;  // command, statement id, flags, iteration count
  constexpr size_t kBitmap = 3;
  constexpr size_t kTypesAt = kHeader + kBitmap + 1;
  // The bytes that one value sends: what follows its bitmap, flag and type when alone.
  const auto ValueBytes = [](const Param& value) {
    std::string alone;
    EXPECT_TRUE(AppendComStmtExecute(alone, 1, std::span(&value, 1)).has_value());
    return alone.substr(kHeader + 1 + 1 + 2);
  };
  std::string all_values;
  ASSERT_TRUE(AppendComStmtExecute(all_values, 1, values).has_value());
  for (size_t null_at = 0; null_at < values.size(); ++null_at) {
    SCOPED_TRACE("NULL at " + std::to_string(null_at));
    std::vector<Param> params = values;
    params[null_at] = Null{};
    std::string out;
    ASSERT_TRUE(AppendComStmtExecute(out, 1, params).has_value());
    std::string bitmap(kBitmap, '\0');
    bitmap[null_at / 8] = static_cast<char>(1 << (null_at % 8));
    EXPECT_EQ(out.substr(kHeader, kBitmap), bitmap);
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t type_at = kTypesAt + 2 * i;
      if (i == null_at) {
        EXPECT_EQ(out.substr(type_at, 2), Bytes({0x06, 0}));
      } else {
        EXPECT_EQ(out.substr(type_at, 2), all_values.substr(type_at, 2)) << "type of " << i;
      }
    }
    // The values section: each value but the NULL's, as it is sent alone.
    std::string expected_values;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != null_at) expected_values += ValueBytes(values[i]);
    }
    EXPECT_EQ(out.substr(kTypesAt + 2 * values.size()), expected_values);
  }
}

TEST(CommandTest, ExecuteWithoutParametersHasNoBitmap) {
  std::string out;
  ASSERT_TRUE(AppendComStmtExecute(out, 7, {}).has_value());
  EXPECT_EQ(out, Bytes({0x17, 7, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(CommandTest, DateTimeOutsideTheYearRangeFails) {
  const Param params[] = {DateTime{10000, 1, 1, 0, 0, 0, 0}};
  std::string out;
  auto r = AppendComStmtExecute(out, 1, params);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "year is not in the range [1, 9999]: 10000");
}

TEST(CommandTest, PrepareReply) {
  // The fields are a status byte, a four-byte id, then two-byte counts of columns and parameters,
  // so 0x16 gives 22 parameters.
  const std::string ok = Bytes({0x00, 0x05, 0, 0, 0, 0x02, 0, 0x16, 0, 0, 0, 0});
  auto r = ParsePrepareOk(AsBytes(ok));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statement_id, 5u);
  EXPECT_EQ(r->columns, 2);
  EXPECT_EQ(r->params, 22);
  // Six bytes end in the middle of the column count.
  EXPECT_FALSE(ParsePrepareOk(AsBytes(ok.substr(0, 6))).has_value());
  // Nine bytes are enough to reach the end of both counts, so it is the first byte, 0xFF, that
  // makes this one fail.
  EXPECT_FALSE(ParsePrepareOk(AsBytes(Bytes({0xFF, 0, 0, 0, 0, 0, 0, 0, 0}))).has_value());
}

}  // namespace
}  // namespace client_robot::mysql
