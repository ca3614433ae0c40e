// The insert's columns and the values bound to them come from the one field table: each
// value lands in its own column, in the table's order, the key last when named.
#include "alarm_store/alarm_statements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace client_robot::alarm_store {
namespace {

// Every field a value of its own.
Alarm DistinctAlarm() {
  Alarm alarm;
  alarm.Id = 77;
  alarm.AlarmSeq = 1001;
  alarm.AlarmId = "alarm-id";
  alarm.NeId = "ne-id";
  alarm.AlarmCode = 300201;
  alarm.AlarmTitle = "title";
  alarm.EventTime = "2024-03-05 09:07:02";
  alarm.AlarmType = "type";
  alarm.OrigSeverity = "severity";
  alarm.PVFlag = "pv";
  alarm.NeName = "ne-name";
  alarm.NeType = "ne-type";
  alarm.ObjectName = "object-name";
  alarm.ObjectUID = "object-uid";
  alarm.ObjectType = "object-type";
  alarm.LocationInfo = "location";
  alarm.Province = "province";
  alarm.AlarmStatus = 2;
  alarm.SpecificProblem = "problem";
  alarm.SpecificProblemID = "problem-id";
  alarm.AddInfo = "add-info";
  alarm.ClearType = 3;
  alarm.ClearTime = DateTime{2024, 3, 5, 10, 0, 0, 250'000'000};
  return alarm;
}

// The value each column must be given, column by column.
std::map<std::string, mysql::Param> ExpectedByColumn(const Alarm& a) {
  return {{"id", a.Id},
          {"alarm_seq", a.AlarmSeq},
          {"alarm_id", std::string_view(a.AlarmId)},
          {"ne_id", std::string_view(a.NeId)},
          {"alarm_code", a.AlarmCode},
          {"alarm_title", std::string_view(a.AlarmTitle)},
          {"event_time", std::string_view(a.EventTime)},
          {"alarm_type", std::string_view(a.AlarmType)},
          {"orig_severity", std::string_view(a.OrigSeverity)},
          {"pv_flag", std::string_view(a.PVFlag)},
          {"ne_name", std::string_view(a.NeName)},
          {"ne_type", std::string_view(a.NeType)},
          {"object_name", std::string_view(a.ObjectName)},
          {"object_uid", std::string_view(a.ObjectUID)},
          {"object_type", std::string_view(a.ObjectType)},
          {"location_info", std::string_view(a.LocationInfo)},
          {"province", std::string_view(a.Province)},
          {"alarm_status", a.AlarmStatus},
          {"specific_problem", std::string_view(a.SpecificProblem)},
          {"specific_problem_id", std::string_view(a.SpecificProblemID)},
          {"add_info", std::string_view(a.AddInfo)},
          {"clear_type", a.ClearType},
          {"clear_time", a.ClearTime}};
}

// The column names of an insert, in its order, without their quotes.
std::vector<std::string> InsertColumns(const std::string& sql) {
  const size_t open = sql.find('(');
  const std::string list = sql.substr(open + 1, sql.find(')') - open - 1);
  std::vector<std::string> columns;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    columns.push_back(list.substr(start + 1, comma - start - 2));
    start = comma + 1;
  }
  return columns;
}

TEST(AlarmStatementsTest, InsertBindsEachValueToItsColumnInTheFieldTablesOrder) {
  const Alarm alarm = DistinctAlarm();
  const std::map<std::string, mysql::Param> expected = ExpectedByColumn(alarm);
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "with key" : "key left to the server");
    // The table's order, the key taken out and named last when the record has one.
    std::vector<std::string> table_order;
    for (const AlarmField& field : AlarmFields()) {
      if (&field != &AlarmKeyField()) table_order.push_back(field.column_name);
    }
    if (with_key) table_order.push_back(AlarmKeyField().column_name);

    const std::vector<std::string> columns = InsertColumns(InsertSql(false, with_key));
    EXPECT_EQ(columns, table_order);
    const InsertValues bound = BindInsertValues(alarm, with_key);
    ASSERT_EQ(bound.Span().size(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(bound.Span()[i], expected.at(columns[i])) << columns[i];
    }
  }
}

// A field held as NULL is bound as NULL whatever value it holds; every other field keeps
// its value and kind. Each field alone, then the NULLs of an active alarm's template.
TEST(AlarmStatementsTest, InsertBindsNullForTheFieldsHeldAsNull) {
  const Alarm alarm = DistinctAlarm();
  const std::map<std::string, mysql::Param> expected = ExpectedByColumn(alarm);
  std::vector<std::vector<AlarmPlace>> cases;
  for (const AlarmField* field : InsertFields(true)) cases.push_back({field->place});
  cases.push_back({AlarmPlace::kAlarmType, AlarmPlace::kAlarmStatus, AlarmPlace::kClearTime});
  for (const std::vector<AlarmPlace>& nulls : cases) {
    Alarm with_nulls = alarm;
    for (AlarmPlace place : nulls) with_nulls.Nulls.Set(place);
    const std::vector<std::string> columns = InsertColumns(InsertSql(false, true));
    const InsertValues bound = BindInsertValues(with_nulls, true);
    ASSERT_EQ(bound.Span().size(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      const AlarmPlace place = InsertFields(true)[i]->place;
      const bool is_null = std::find(nulls.begin(), nulls.end(), place) != nulls.end();
      EXPECT_EQ(bound.Span()[i], is_null ? mysql::Param(mysql::Null{}) : expected.at(columns[i]))
          << columns[i] << " with " << nulls.size() << " NULL fields";
    }
  }
}

}  // namespace
}  // namespace client_robot::alarm_store
