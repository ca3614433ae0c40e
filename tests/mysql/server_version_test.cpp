#include <gtest/gtest.h>

#include <string_view>

#include "mysql/database.h"

namespace client_robot::mysql {
namespace {

struct VersionCase {
  std::string_view version;
  bool key_returning;
};

class KeyReturningInsertsTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(KeyReturningInsertsTest, FollowsThePartWiseComparisonWithTenFive) {
  EXPECT_EQ(SupportsKeyReturningInserts(GetParam().version), GetParam().key_returning)
      << GetParam().version;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, KeyReturningInsertsTest,
    ::testing::Values(VersionCase{"10.5.8-MariaDB", true}, VersionCase{"11.0.2-MariaDB", true},
                      VersionCase{"10.11.6-MariaDB-0+deb12u1",
                                  true},  // what SELECT VERSION() gives
                      VersionCase{"10.6.0-MariaDB", true},
                      // Ten or more digits in a part still compare as numbers.
                      VersionCase{"100000000000000000000.0-MariaDB", true},
                      VersionCase{"10.4.27-MariaDB", false},
                      // Both parts equal and then no part left: not later than 10.5.
                      VersionCase{"10.5-MariaDB", false}, VersionCase{"10.5", false},
                      VersionCase{"8.0.33", false},
                      // A later version without "MariaDB" is not a MariaDB server.
                      VersionCase{"10.6.1", false}, VersionCase{"11.2.0-mariadb", false},
                      // The greeting's form with the "5.5.5-" prefix compares as 5.5.
                      VersionCase{"5.5.5-10.11.6-MariaDB-0+deb12u1", false},
                      // A part without leading digits counts as 0.
                      VersionCase{"MariaDB", false}, VersionCase{"10.x5.1-MariaDB", false},
                      VersionCase{"", false}),
    [](const ::testing::TestParamInfo<VersionCase>& info) {
      return "Case" + std::to_string(info.index);
    });

}  // namespace
}  // namespace client_robot::mysql
