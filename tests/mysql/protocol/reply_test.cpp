// Decoding of OK, ERR and EOF packets, column definitions, and text and binary rows.
#include "mysql/protocol/reply.h"

#include <gtest/gtest.h>

#include "mysql/protocol/packet_codec.h"
#include "support/bytes.h"

namespace client_robot::mysql {
namespace {

using ::client_robot::testing::Bytes;

TEST(ReplyTest, OkPacket) {
  // The 0xFC prefix announces a two-byte little-endian integer, so 0x10 0x27 is 0x2710, or 10000
  // affected rows. The next byte, 0x05, is small enough to stand for itself, and the status and
  // warning count follow as two bytes each.
  const std::string ok = Bytes({0x00, 0xFC, 0x10, 0x27, 0x05, 0x03, 0x00, 0x01, 0x00});
  auto r = ParseOkPacket(AsBytes(ok));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->affected_rows, 10000u);
  EXPECT_EQ(r->last_insert_id, 5u);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->warnings, 1);
  // Three bytes end inside the length-encoded integer: the header, 0xFC and 0x10 are there, but
  // the high byte 0x27 is not.
  auto truncated = ParseOkPacket(AsBytes(ok.substr(0, 3)));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().text(), "malformed packet");
}

TEST(ReplyTest, ErrorPacketWithAndWithoutState) {
  // Bytes 0x26 0x04 are the little-endian error code 0x0426, or 1062. A '#' after the code marks
  // five characters of SQL state; without it the message starts at once, and the rendered text
  // then has no parentheses.
  const std::string with_state =
      Bytes({0xFF, 0x26, 0x04}) + "#23000Duplicate entry '1' for key 'PRIMARY'";
  const std::string without = Bytes({0xFF, 0x26, 0x04}) + "Duplicate";
  EXPECT_EQ(ParseErrorPacket(AsBytes(with_state)).Text(),
            "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  EXPECT_EQ(ParseErrorPacket(AsBytes(without)).Text(), "Error 1062: Duplicate");
}

TEST(ReplyTest, EofPacketIsShortAndCarriesStatus) {
  // The byte 0xFE is followed by two bytes of warnings and two of status, so 0x0A is the low byte
  // of the status. The first byte alone does not settle the packet kind; the length must be looked
  // at too.
  EXPECT_TRUE(IsEofPacket(AsBytes(Bytes({0xFE, 0, 0, 0x0A, 0}))));
  EXPECT_EQ(EofStatus(AsBytes(Bytes({0xFE, 0, 0, 0x0A, 0}))), 0x0A);
  // A row whose first value has an 8-byte length starts with 0xFE too.
  EXPECT_FALSE(IsEofPacket(AsBytes(Bytes({0xFE, 1, 0, 0, 0, 0, 0, 0, 0, 'x'}))));
}

// Builds the body of a column definition packet in wire order: six length-encoded strings, then
// the fixed-size fields. The column name goes in twice, as the name and as the original name.
std::string ColumnDefinition(std::string_view name, uint8_t type, uint16_t flags) {
  std::string p;
  for (std::string_view part : {std::string_view("def"), std::string_view("db"),
                                std::string_view("t"), std::string_view("t"), name, name}) {
    AppendLengthEncodedString(p, part);
  }
  // The length of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12 bytes. It has to change
  // if one of the appends below does.
  AppendLengthEncodedInt(p, 0x0C);
  AppendInt2(p, 45);
  AppendInt4(p, 20);
  AppendInt1(p, type);
  AppendInt2(p, flags);
  AppendInt1(p, 0);
  AppendInt2(p, 0);
  return p;
}

TEST(ReplyTest, ColumnDefinitionReusesItsStorage) {
  ColumnDef c;
  const std::string def = ColumnDefinition("alarm_seq", kTypeLongLong, kUnsignedFlag);
  ASSERT_TRUE(ParseColumnDefinition(AsBytes(def), c).has_value());
  EXPECT_EQ(c.name, "alarm_seq");
  EXPECT_EQ(c.type, kTypeLongLong);
  EXPECT_EQ(c.flags, kUnsignedFlag);
  // Dropping 8 of the 12 fixed bytes leaves 4, so the packet ends before the type and the flags.
  // The same ColumnDef is passed again although it already holds a parsed column.
  EXPECT_FALSE(ParseColumnDefinition(AsBytes(def.substr(0, def.size() - 8)), c).has_value());
}

// Makes one column per pair of type and flags. The decoders tested below get just these two
// properties varied; name and character set are the same throughout.
std::vector<ColumnDef> Columns(std::initializer_list<std::pair<uint8_t, uint16_t>> types) {
  std::vector<ColumnDef> out;
  for (auto [type, flags] : types) out.push_back({"c", type, flags, 45});
  return out;
}

TEST(ReplyTest, BinaryRowValuesByType) {
  const auto columns = Columns({{kTypeTiny, 0},
                                {kTypeTiny, kUnsignedFlag},
                                {kTypeLongLong, kUnsignedFlag},
                                {kTypeLongLong, 0},
                                {kTypeDateTime, 0},
                                {kTypeVarString, 0},
                                {kTypeLong, 0},
                                {kTypeTime, 0},
                                {kTypeDouble, 0},
                                {kTypeDate, 0},
                                {kTypeShort, 0},
                                {kTypeInt24, kUnsignedFlag}});
  // After the 0x00 header comes the null bitmap, whose first two bits are reserved. Twelve columns
  // need (12 + 2 + 7) / 8 = 2 bytes, and column 6 has bit 6 + 2 = 8, the lowest bit of the second
  // byte. A null column has no value bytes, so nothing is appended for it below.
  std::string row = Bytes({0x00, 0x00, 0x01});  // column 6 is null (bit 8)
  // The same byte is stored twice: it decodes to -1 in the signed column and to 255 in the
  // unsigned one.
  row += Bytes({0xFF});
  row += Bytes({0xFF});
  // Eight 0xFF bytes are 2^64 - 1 when unsigned. That does not fit int64_t, so the expected cell
  // is decimal text; the signed column after it gives -1.
  row += std::string(8, '\xFF');
  row += std::string(8, '\xFF');
  // Length 7 means date and time without microseconds. The year is 0xE8 0x07, little-endian 0x07E8
  // = 2024.
  row += Bytes({7, 0xE8, 0x07, 3, 5, 10, 20, 30});
  row += Bytes({3}) + "h\xC3\xA9";
  // A negative TIME: sign byte 1, then one day in four bytes, then 2:03:04. The day is folded into
  // the hours, 24 + 2 = 26, which gives "-26:03:04".
  row += Bytes({8, 1, 1, 0, 0, 0, 2, 3, 4});
  row += Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F});  // 1.5
  // A date of length zero carries no fields and decodes to the all-zero DateTime.
  row += Bytes({0});
  // Little-endian 0xFF85 is 65413, and 65413 - 65536 = -123 as a signed 16-bit value.
  row += Bytes({0x85, 0xFF});
  // A 24-bit integer takes four bytes in a binary row. Bit 23 is set here, so the value stays
  // positive only if the unsigned flag is respected.
  row += Bytes({0x01, 0x00, 0x80, 0x00});
  std::vector<Cell> cells;
  std::string scratch;
  ASSERT_TRUE(DecodeBinaryRow(AsBytes(row), columns, cells, scratch).has_value());
  const std::vector<Cell> want = {int64_t{-1},
                                  int64_t{255},
                                  std::string_view("18446744073709551615"),
                                  int64_t{-1},
                                  DateTime{2024, 3, 5, 10, 20, 30, 0},
                                  std::string_view("h\xC3\xA9"),
                                  Null{},
                                  std::string_view("-26:03:04"),
                                  std::string_view("1.5"),
                                  DateTime{},
                                  int64_t{-123},
                                  int64_t{0x800001}};
  EXPECT_EQ(cells, want);
}

TEST(ReplyTest, TextRowValuesByType) {
  const auto columns = Columns({{kTypeLong, 0},
                                {kTypeLongLong, kUnsignedFlag},
                                {kTypeDateTime, 0},
                                {kTypeVarString, 0},
                                {kTypeVarString, 0},
                                {kTypeNewDecimal, 0}});
  std::string row;
  AppendLengthEncodedString(row, "-5");
  AppendLengthEncodedString(row, "18446744073709551615");
  AppendLengthEncodedString(row, "2024-03-05 10:20:30.5");
  // 0xFB in the place of a length means NULL. The empty string after it has length 0, and the two
  // must end up as different cells.
  row += Bytes({0xFB});
  AppendLengthEncodedString(row, "");
  AppendLengthEncodedString(row, "12.50");
  std::vector<Cell> cells;
  std::string scratch;
  ASSERT_TRUE(DecodeTextRow(AsBytes(row), columns, cells, scratch).has_value());
  const std::vector<Cell> want = {int64_t{-5},
                                  std::string_view("18446744073709551615"),
                                  DateTime{2024, 3, 5, 10, 20, 30, 500'000'000},
                                  Null{},
                                  std::string_view(""),
                                  std::string_view("12.50")};
  EXPECT_EQ(cells, want);
}

TEST(ReplyTest, TruncatedOrOverlongRowsAreMalformed) {
  // A well-formed binary row for these columns is the header, one bitmap byte, four integer bytes
  // and a length-prefixed string. Each binary case below breaks one of these parts, for example
  // three integer bytes instead of four, or a string length of 9 with one byte left.
  const auto columns = Columns({{kTypeLong, 0}, {kTypeVarString, 0}});
  struct Case {
    std::string name;
    bool binary;
    std::string row;
  } cases[] = {
      {"binary value cut short", true, Bytes({0x00, 0x00, 1, 0, 0})},
      {"binary string longer than the packet", true, Bytes({0x00, 0x00, 1, 0, 0, 0, 9, 'a'})},
      {"binary bytes after the last value", true, Bytes({0x00, 0x00, 1, 0, 0, 0, 1, 'a', 'b'})},
      {"binary header not 0x00", true, Bytes({0x01, 0x00, 1, 0, 0, 0, 1, 'a'})},
      {"text value missing", false, Bytes({1, '7'})},
      {"text integer not a number", false, Bytes({1, 'x', 1, 'a'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Cell> cells;
    std::string scratch;
    auto r = c.binary ? DecodeBinaryRow(AsBytes(c.row), columns, cells, scratch)
                      : DecodeTextRow(AsBytes(c.row), columns, cells, scratch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "malformed packet");
  }
}

}  // namespace
}  // namespace client_robot::mysql
