// Proves the wiring between scripts/test.sh and the integration tests: the sandbox
// MariaDB is reachable with the settings the script exports.
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace client_robot::testing {
namespace {

TEST(SandboxTest, MariadbClientLogsInOverTcpAndSeesTheAlarmTable) {
  REQUIRE_SANDBOX();
  EXPECT_EQ(AdminSql("SELECT CURRENT_USER();"), "root@127.0.0.1\n");
  ScratchDatabase scratch;
  EXPECT_EQ(scratch.Sql("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = "
                        "DATABASE() AND table_name = 'alarm';"),
            "23\n");
}

}  // namespace
}  // namespace client_robot::testing
