/*
 * Checks, with rows made in memory, how a query result becomes an Alarm and how the statement
 * texts and the field table behind it look. Most tests go through Read, which matches the column
 * names to fields with MatchColumns and then lets ReadRow convert the cells into a fresh Alarm. A
 * NULL cell leaves the field's zero value and sets its mark in Nulls, so value and mark are
 * checked separately. A cell that cannot be converted fails the whole row, with an error naming
 * the column.
 */
#include "alarm_store/record_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm_store/alarm_statements.h"

namespace client_robot::alarm_store {
namespace {

using mysql::Cell;
using mysql::Null;
using mysql::Result;
using std::string_view_literals::operator""sv;

// Whole texts are compared, so a change of spacing, quoting or order fails too. With one argument
// InsertSql leaves the key out: 22 columns, 22 placeholders, and `id` only after RETURNING.
TEST(AlarmStatementsTest, TextsAreExact) {
  EXPECT_EQ(TemplateQuerySql(),
            "SELECT * FROM `alarm` WHERE ne_type = ? and ne_id = ? and alarm_seq >= ? ORDER BY "
            "alarm_seq asc LIMIT 5");
  EXPECT_EQ(LatestQuerySql(),
            "SELECT * FROM `alarm` WHERE ne_type = ? and ne_id = ? ORDER BY alarm_seq "
            "desc,`alarm`.`id` LIMIT 1");
  const std::string insert =
      "INSERT INTO `alarm` "
      "(`alarm_seq`,`alarm_id`,`ne_id`,`alarm_code`,`alarm_title`,`event_time`,`alarm_type`,"
      "`orig_severity`,`pv_flag`,`ne_name`,`ne_type`,`object_name`,`object_uid`,`object_type`,"
      "`location_info`,`province`,`alarm_status`,`specific_problem`,`specific_problem_id`,"
      "`add_info`,`clear_type`,`clear_time`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  EXPECT_EQ(InsertSql(false), insert);
  EXPECT_EQ(InsertSql(true), insert + " RETURNING `id`");
}

TEST(AlarmStatementsTest, InsertOfRecordWithKeyNamesKeyLast) {
  const std::string sql = InsertSql(false, true);
  EXPECT_NE(sql.find("`clear_time`,`id`) VALUES ("), std::string::npos) << sql;
  // The suffix begins at the opening parenthesis and so pins the count of placeholders: 22 fields
  // and the key make 23.
  EXPECT_TRUE(sql.ends_with("VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")) << sql;
  EXPECT_TRUE(InsertSql(true, true).ends_with(",?) RETURNING `id`"));
}

TEST(AlarmFieldsTest, KeyIsTheIdField) {
  // Asserted first, because front() and back() on an empty table would be undefined behaviour.
  ASSERT_EQ(AlarmFields().size(), 23u);
  EXPECT_EQ(AlarmFields().front().field_name, "Id");
  EXPECT_EQ(AlarmFields().back().column_name, "clear_time");
  EXPECT_EQ(AlarmKeyField().field_name, "Id");
}

// Reads one synthetic row with the given column names.
Result<Alarm> Read(const std::vector<std::string>& columns, const std::vector<Cell>& row) {
  const auto matches = MatchColumns(columns);
  // Starts at its zero values, which a field without a matching column keeps. On an error the
  // partly filled record is dropped.
  Alarm alarm;
  if (auto read = ReadRow(matches, row, columns, alarm); !read)
    return std::unexpected(read.error());
  return alarm;
}

TEST(ReadRowTest, ReadsEveryKindIntoItsField) {
  // The fraction, 120'000'000 ns or 0.12 s, must survive as well, since the whole DateTime is
  // compared below.
  const DateTime cleared{.year = 2024,
                         .month = 3,
                         .day = 5,
                         .hour = 9,
                         .minute = 7,
                         .second = 2,
                         .nanosecond = 120'000'000};
  auto alarm =
      Read({"id", "alarm_seq", "alarm_id", "pv_flag", "object_uid", "specific_problem_id",
            "alarm_status", "clear_time"},
           {int64_t{7}, int64_t{-3}, "A-1"sv, "1"sv, "obj'\\ü"sv, "SP9"sv, int64_t{2}, cleared});
  ASSERT_TRUE(alarm) << alarm.error().text();
  EXPECT_EQ(alarm->Id, 7);
  EXPECT_EQ(alarm->AlarmSeq, -3);
  EXPECT_EQ(alarm->AlarmId, "A-1");
  EXPECT_EQ(alarm->PVFlag, "1");
  EXPECT_EQ(alarm->ObjectUID, "obj'\\ü");
  EXPECT_EQ(alarm->SpecificProblemID, "SP9");
  EXPECT_EQ(alarm->AlarmStatus, 2);
  EXPECT_EQ(alarm->ClearTime, cleared);
}

TEST(ZeroFieldsTest, EveryFieldBecomesZero) {
  std::vector<std::string> columns;
  std::vector<Cell> row;
  // The row is built from the field table by member type, so a field added to the table is covered
  // without a change here.
  for (const AlarmField& field : AlarmFields()) {
    columns.push_back(field.column_name);
    if (std::holds_alternative<std::string Alarm::*>(field.member)) {
      // Too long to be held inside the string object, so zeroing is also tried on a string with
      // heap storage.
      row.push_back("a text longer than the small-string buffer"sv);
    } else if (std::holds_alternative<int64_t Alarm::*>(field.member)) {
      row.push_back(int64_t{5});
    } else {
      row.push_back(DateTime{.year = 2024, .month = 3, .day = 5});
    }
  }
  auto alarm = Read(columns, row);
  ASSERT_TRUE(alarm) << alarm.error().text();
  Alarm all_set = *alarm;
  // Every field was read, so every field differs from its zero value.
  for (const AlarmField& field : AlarmFields()) {
    std::visit(
        [&](auto member) { EXPECT_NE(all_set.*member, Alarm{}.*member) << field.field_name; },
        field.member);
  }
  // No cell was NULL, so a mark is set by hand for the record to carry one when ZeroFields runs.
  all_set.Nulls.Set(AlarmPlace::kClearTime);
  ZeroFields(all_set);
  EXPECT_EQ(all_set, Alarm{});
}

TEST(ReadRowTest, NullsAreMarkedAndLeaveZeroValues) {
  auto alarm =
      Read({"alarm_seq", "ne_name", "clear_time", "alarm_code"}, {Null{}, Null{}, Null{}, Null{}});
  ASSERT_TRUE(alarm) << alarm.error().text();
  // Walks the whole table, so a mark on a field that was not among the four columns fails too.
  for (const AlarmField& field : AlarmFields()) {
    const bool read_null = field.column_name == "alarm_seq" || field.column_name == "ne_name" ||
                           field.column_name == "clear_time" || field.column_name == "alarm_code";
    EXPECT_EQ(alarm->Nulls.Has(field.place), read_null) << field.field_name;
  }
  // The marks are cleared in a copy, which leaves the comparison to the values alone.
  Alarm values_only = *alarm;
  values_only.Nulls = {};
  EXPECT_EQ(values_only, Alarm{});
}

// Only a NULL is NULL: empty text, a zero date, zero and a field no column matches are
// values, sent as such.
TEST(ReadRowTest, EmptyTextZeroDateAndUnmatchedFieldsAreNotNull) {
  // "extra" belongs to no field, so its NULL must not leave a mark anywhere.
  auto alarm = Read({"alarm_type", "clear_time", "alarm_status", "extra"},
                    {""sv, DateTime{}, int64_t{0}, Null{}});
  ASSERT_TRUE(alarm) << alarm.error().text();
  EXPECT_TRUE(alarm->Nulls.None());
  EXPECT_EQ(*alarm, Alarm{});
}

// Two columns of one field (by column name and by field name): the later one wins, NULL
// or not, and a NULL never keeps the value before it.
TEST(ReadRowTest, LaterColumnOfAFieldDecidesWhetherItIsNull) {
  auto null_last = Read({"ne_name", "NeName"}, {"node-7"sv, Null{}});
  ASSERT_TRUE(null_last) << null_last.error().text();
  EXPECT_TRUE(null_last->Nulls.Has(AlarmPlace::kNeName));
  EXPECT_EQ(null_last->NeName, "");
  // The text must also take back the mark set by the NULL before it; otherwise an insert of this
  // record would bind NULL instead of "node-7".
  auto value_last = Read({"ne_name", "NeName"}, {Null{}, "node-7"sv});
  ASSERT_TRUE(value_last) << value_last.error().text();
  EXPECT_TRUE(value_last->Nulls.None());
  EXPECT_EQ(value_last->NeName, "node-7");
}

// The table and the AlarmPlace enumerators must keep the same order: Id comes first, so its place
// is 0. A field inserted in only one of them shifts the rest and fails here.
TEST(AlarmFieldsTest, EachFieldsPlaceIsItsPositionInTheRecord) {
  for (size_t i = 0; i < AlarmFields().size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(AlarmFields()[i].place), i) << AlarmFields()[i].field_name;
  }
}

TEST(ReadRowTest, IntegerFieldsTakeDecimalText) {
  struct Case {
    std::string_view text;
    int64_t value;
  };
  // The upper limit of int64_t is still accepted, and so is a leading plus, which std::from_chars
  // alone would refuse.
  for (const Case& c : {Case{"42", 42}, Case{"-17", -17}, Case{"+5", 5}, Case{"0", 0},
                        Case{"9223372036854775807", INT64_MAX}}) {
    auto alarm = Read({"alarm_seq"}, {c.text});
    ASSERT_TRUE(alarm) << c.text << ": " << alarm.error().text();
    EXPECT_EQ(alarm->AlarmSeq, c.value) << c.text;
  }
}

TEST(ReadRowTest, UnconvertibleValueFailsTheRow) {
  struct Case {
    const char* column;
    Cell cell;
  };
  const DateTime some{.year = 2024, .month = 1, .day = 1};
  // The text must be a whole integer in range: "1.5" is not cut to 1, nor "12x" to 12, and
  // 18446744073709551615 (2^64 - 1) must not wrap to -1. A date does not fit an integer field, and
  // clear_time takes neither text nor an integer.
  for (const Case& c :
       {Case{"alarm_seq", "abc"sv}, Case{"alarm_seq", ""sv}, Case{"alarm_seq", "12x"sv},
        Case{"alarm_seq", " 12"sv}, Case{"alarm_code", "1.5"sv},
        Case{"alarm_seq", "18446744073709551615"sv}, Case{"clear_type", Cell{some}},
        Case{"clear_time", "2024-01-01"sv}, Case{"clear_time", int64_t{5}}}) {
    // A good ne_id cell goes first, so the error has to name the column that failed and not just
    // the first one.
    auto alarm = Read({"ne_id", c.column}, {"SZ_01"sv, c.cell});
    ASSERT_FALSE(alarm) << c.column;
    EXPECT_NE(alarm.error().text().find(c.column), std::string::npos) << alarm.error().text();
  }
}

TEST(ReadRowTest, TextFieldsTakeIntegersAndDateTimesAsText) {
  const DateTime event{.year = 2024, .month = 3, .day = 5, .hour = 9, .minute = 7, .second = 2};
  auto alarm = Read({"alarm_title", "event_time"}, {int64_t{-12}, event});
  ASSERT_TRUE(alarm) << alarm.error().text();
  EXPECT_EQ(alarm->AlarmTitle, "-12");
  // Date and time are joined by "T". Only the start is compared, which leaves whatever follows the
  // seconds open.
  EXPECT_TRUE(alarm->EventTime.starts_with("2024-03-05T09:07:02")) << alarm->EventTime;
}

TEST(ReadRowTest, ColumnNameFirstThenFieldNameUnknownSkipped) {
  // "NeName" matches no column name and falls back to the field name; "Ne_Name",
  // "ALARM_SEQ" and "extra" match nothing (exact, case-sensitive) and are skipped.
  auto alarm = Read({"extra", "NeName", "ALARM_SEQ", "Ne_Name", "alarm_seq", "AlarmCode"},
                    {"ignored"sv, "node-7"sv, "x"sv, "y"sv, int64_t{9}, int64_t{3}});
  // A looser match would show: "x" under ALARM_SEQ would fail the row as a bad integer, and "y"
  // under Ne_Name would replace "node-7".
  ASSERT_TRUE(alarm) << alarm.error().text();
  EXPECT_EQ(alarm->NeName, "node-7");
  EXPECT_EQ(alarm->AlarmSeq, 9);
  EXPECT_EQ(alarm->AlarmCode, 3);
}

// The template and latest queries select every column with *, so a table with additional columns
// must stay readable whatever those hold.
TEST(ReadRowTest, UnknownColumnWithBadValueIsNotRead) {
  auto alarm = Read({"seq_text", "alarm_seq"}, {"not a number"sv, int64_t{1}});
  ASSERT_TRUE(alarm) << alarm.error().text();
  EXPECT_EQ(alarm->AlarmSeq, 1);
}

}  // namespace
}  // namespace client_robot::alarm_store
