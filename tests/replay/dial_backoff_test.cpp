// The pauses of a worker whose copies cannot reach the database, as a value.
#include "replay/dial_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;
using metrics::CopyOutcome;

TEST(DialBackoffTest, PausesDoubleUpToTheLongestAndStartOverOnceReached) {
  struct Case {
    DialBackoffPolicy policy;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  const Case cases[] = {
      {{}, {50ms, 100ms, 200ms, 400ms, 800ms, 1s, 1s, 1s}},
      {{.first = 300ms, .longest = 1s}, {300ms, 600ms, 1s, 1s}},
      // A first pause beyond the longest is cut to it.
      {{.first = 5s, .longest = 2s}, {2s, 2s}},
  };
  for (const Case& c : cases) {
    DialBackoff backoff(c.policy);
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      EXPECT_EQ(backoff.Next(), c.pauses[i]) << "failure " << i + 1;
    }
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), std::min(c.policy.first, c.policy.longest)) << "after a reset";
  }
}

TEST(DialBackoffTest, OnlyCopiesThatGotNoConnectionBackOff) {
  const struct {
    CopyOutcome outcome;
    bool backs_off;
  } cases[] = {
      {CopyOutcome::DialFailed(), true},
      {CopyOutcome::ServerError(1040), true},  // too many connections
      {CopyOutcome::ServerError(1203), true},  // the server's max_user_connections
      {CopyOutcome::ServerError(1226), true},  // the account's MAX_USER_CONNECTIONS
      {CopyOutcome::ServerError(1146), false},
      {CopyOutcome::ConnectionLost(), false},
      {CopyOutcome::Inserted(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CouldNotReachDatabase(c.outcome), c.backs_off)
        << static_cast<int>(c.outcome.kind) << " " << c.outcome.server_error;
  }
}

}  // namespace
}  // namespace client_robot::replay
