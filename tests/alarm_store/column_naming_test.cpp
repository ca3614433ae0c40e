#include "alarm_store/column_naming.h"

#include <gtest/gtest.h>

#include <string>

namespace client_robot::alarm_store {
namespace {

struct NamingCase {
  const char* field;
  const char* column;
};

class ColumnNamingTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(ColumnNamingTest, DerivesColumnFromFieldName) {
  EXPECT_EQ(ColumnName(GetParam().field), GetParam().column) << "field " << GetParam().field;
}

// The fields of the alarm record.
INSTANTIATE_TEST_SUITE_P(
    AlarmFields, ColumnNamingTest,
    ::testing::Values(
        NamingCase{"Id", "id"}, NamingCase{"AlarmSeq", "alarm_seq"},
        NamingCase{"AlarmId", "alarm_id"}, NamingCase{"NeId", "ne_id"},
        NamingCase{"AlarmCode", "alarm_code"}, NamingCase{"AlarmTitle", "alarm_title"},
        NamingCase{"EventTime", "event_time"}, NamingCase{"AlarmType", "alarm_type"},
        NamingCase{"OrigSeverity", "orig_severity"}, NamingCase{"PVFlag", "pv_flag"},
        NamingCase{"NeName", "ne_name"}, NamingCase{"NeType", "ne_type"},
        NamingCase{"ObjectName", "object_name"}, NamingCase{"ObjectUID", "object_uid"},
        NamingCase{"ObjectType", "object_type"}, NamingCase{"LocationInfo", "location_info"},
        NamingCase{"Province", "province"}, NamingCase{"AlarmStatus", "alarm_status"},
        NamingCase{"SpecificProblem", "specific_problem"},
        NamingCase{"SpecificProblemID", "specific_problem_id"}, NamingCase{"AddInfo", "add_info"},
        NamingCase{"ClearType", "clear_type"}, NamingCase{"ClearTime", "clear_time"}));

INSTANTIATE_TEST_SUITE_P(
    Initialisms, ColumnNamingTest,
    ::testing::Values(
        // Case-sensitive: "Id" is no initialism, "ID" is.
        NamingCase{"ID", "id"}, NamingCase{"UserID", "user_id"}, NamingCase{"IDCard", "id_card"},
        // HTTP comes before HTTPS in the list, so the S stands alone.
        NamingCase{"HTTPSPort", "http_s_port"}, NamingCase{"HTTPServer", "http_server"},
        // UID comes before UI; UI still applies where UID does not begin.
        NamingCase{"UIDX", "uid_x"}, NamingCase{"UIColor", "ui_color"},
        NamingCase{"UUIDKey", "uuid_key"},
        // Scanning resumes after a replaced initialism.
        NamingCase{"APIURL", "api_url"}, NamingCase{"JSONAPI", "json_api"},
        NamingCase{"XSSXSRF", "xss_xsrf"}, NamingCase{"UTF8Name", "utf8_name"}));

INSTANTIATE_TEST_SUITE_P(
    SnakeCase, ColumnNamingTest,
    ::testing::Values(
        NamingCase{"", ""}, NamingCase{"A", "a"}, NamingCase{"name", "name"},
        // A last capital gets an underscore only after a non-capital.
        NamingCase{"ValueX", "value_x"}, NamingCase{"PV", "pv"}, NamingCase{"ABCd", "ab_cd"},
        // Inside a run of capitals, a capital before a capital or digit joins the run.
        NamingCase{"ABC", "abc"}, NamingCase{"AB1", "ab1"},
        NamingCase{"Level2Alarm", "level2_alarm"}, NamingCase{"Ipv4Addr", "ipv4_addr"},
        NamingCase{"IPv4", "ipv4"}, NamingCase{"PV2Flag", "pv2_flag"},
        // No underscore next to an existing one.
        NamingCase{"Ne_Id", "ne_id"}, NamingCase{"_Hidden", "_hidden"},
        NamingCase{"Name_", "name_"}, NamingCase{"a_B", "a__b"}));

}  // namespace
}  // namespace client_robot::alarm_store
