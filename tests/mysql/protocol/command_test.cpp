// Command payloads, above all COM_STMT_EXECUTE with its typed parameters.
#include "mysql/protocol/command.h"

#include <gtest/gtest.h>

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
