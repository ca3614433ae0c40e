/*
 * Starts the robot once per refused command line, one after another, and checks its exit status
 * and both output streams.
 */
#include "support/refused_runs.h"

#include <gtest/gtest.h>

#include "support/robot_process.h"

namespace client_robot::testing {

void ExpectRefused(const ScratchDatabase& db, int port, std::span<const RefusedRun> runs) {
  for (const RefusedRun& run : runs) {
    SCOPED_TRACE(run.error);
    auto robot = RobotWith(db, run.arguments, {{"ROBOT_DB_PORT", std::to_string(port)}});
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 2);
    const std::string err = robot->Err();
    EXPECT_TRUE(err.starts_with(run.error)) << err;
    // Compared with `run.usage`, so the usage text must be absent when that is false, not merely
    // optional.
    EXPECT_EQ(err.find("\nUsage of " + std::string(CLIENT_ROBOT_BINARY) + ":\n  -c string\n") !=
                  std::string::npos,
              run.usage)
        << err;
    EXPECT_EQ(robot->Out(), "");
  }
}

}  // namespace client_robot::testing
