// Runs in flight on one connection, against a scripted server: the commands of several
// runs arrive before any reply is sent, and each run's outcome follows its own replies:
// committed, failed by its execute or COMMIT, failed by START TRANSACTION while its execute
// stored the row (in doubt), in doubt when the connection breaks, prepared again and sent
// once more when the server lost the statement. A server that answers with large rows
// while the client still writes large runs does not stop the write.
#include "mysql/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mysql/connection_settings.h"
#include "mysql/pool.h"
#include "mysql/protocol/command.h"
#include "mysql/protocol/packet_codec.h"
#include "support/bytes.h"
#include "support/fake_mysql_server.h"

namespace client_robot::mysql {
namespace {

using ::client_robot::testing::Bytes;
using ::client_robot::testing::FakeMysqlServer;
using ::client_robot::testing::FakeSession;

constexpr std::string_view kPipelinePassword = "pipeline-pw";
constexpr std::string_view kPipelinedInsert = "INSERT INTO t (v) VALUES (?)";

// Answers the prepare of kPipelinedInsert with statement `id` and its one parameter.
bool ServePrepare(FakeSession& session, uint32_t id) {
  if (!session.ExpectCommand(kComStmtPrepare, kPipelinedInsert)) return false;
  std::string ok = Bytes({0x00});
  AppendInt4(ok, id);
  AppendInt2(ok, 0);  // columns
  AppendInt2(ok, 1);  // parameters
  ok += Bytes({0x00, 0x00, 0x00});
  session.Send(ok, 1);
  std::string column;
  for (int i = 0; i < 6; ++i) AppendLengthEncodedString(column, i == 4 ? "?" : "");
  column += Bytes({0x0C, 63, 0, 0, 0, 0, 0, 0xFD, 0, 0, 0, 0, 0});
  session.Send(column, 2);
  session.SendEof(3);
  return true;
}

// Receives one run's three commands; the statement id its execute names.
std::optional<uint32_t> ReceiveRun(FakeSession& session) {
  if (!session.ExpectCommand(kComQuery, "START TRANSACTION")) return std::nullopt;
  auto execute = session.Receive();
  if (!execute || execute->sequence != 0 || execute->payload.size() < 5 ||
      static_cast<uint8_t>(execute->payload[0]) != kComStmtExecute) {
    session.Fail("expected an execute");
    return std::nullopt;
  }
  if (!session.ExpectCommand(kComQuery, "COMMIT")) return std::nullopt;
  PayloadReader r(AsBytes(execute->payload));
  r.Int1();
  return r.Int4();
}

struct Outcome {
  bool committed;
  bool in_doubt;
  std::string error;
  int64_t key;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{committed " << o.committed << ", in doubt " << o.in_doubt << ", '" << o.error
             << "', key " << o.key << "}";
}

// Queues `values` on a pipeline of `depth` against `server`, sends them and gives every
// outcome in order.
std::vector<Outcome> RunAll(const FakeMysqlServer& server, const std::vector<std::string>& values,
                            size_t depth) {
  auto settings = ParseDescription(server.Description(kPipelinePassword));
  EXPECT_TRUE(settings.has_value());
  Pool pool(*settings, nullptr);
  std::vector<Outcome> outcomes;
  {
    Pipeline pipeline(pool, std::string(kPipelinedInsert), depth);
    std::vector<Param> params(values.begin(), values.end());
    size_t next = 0;
    while (outcomes.size() < values.size()) {
      while (next < values.size() && pipeline.Queued() < depth) {
        pipeline.Queue(std::span(&params[next++], 1));
      }
      pipeline.Send();
      auto run = pipeline.Next(std::nullopt);
      if (!run) {
        ADD_FAILURE() << "no outcome";
        break;
      }
      outcomes.push_back(
          {run->committed, run->in_doubt, run->error ? run->error->text() : "", run->key});
    }
  }
  return outcomes;
}

TEST(PipelineTest, EachRunEndsAsItsOwnRepliesSay) {
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPipelinePassword) || !ServePrepare(s, 7)) return;
    // Every command of the five runs arrives before any reply goes out.
    for (int run = 0; run < 5; ++run) {
      if (ReceiveRun(s) != 7u) return;
    }
    s.SendOk(1), s.SendOk(1, 1, 100), s.SendOk(1);                         // committed
    s.SendOk(1), s.SendError(1, 1062, "23000", "Duplicate"), s.SendOk(1);  // execute failed
    s.SendError(1, 1792, "25006", "read only"), s.SendOk(1, 1, 102), s.SendOk(1);  // begin
    s.SendOk(1), s.SendOk(1, 1, 103), s.SendError(1, 1213, "40001", "Deadlock");  // commit
    s.SendOk(1), s.SendOk(1, 1, 104);  // the connection breaks before COMMIT answers
    s.Close();
  });
  const auto outcomes = RunAll(server, {"a", "b", "c", "d", "e"}, 8);
  const std::vector<Outcome> want = {
      {true, false, "", 100},
      {false, false, "Error 1062 (23000): Duplicate", 0},
      {false, true, "Error 1792 (25006): read only", 102},
      {false, false, "Error 1213 (40001): Deadlock", 103},
      {false, true, "invalid connection", 104},
  };
  EXPECT_EQ(outcomes, want);
  EXPECT_EQ(server.Finish(), std::vector<std::string>{});
}

// The reader waits for as many bytes as the last run's replies took, but never for more
// than the replies awaited will bring: a last run whose replies are much shorter than the
// one before it is told as soon as they are in. (A reader that waited for the long run's
// length would sit until the server gave up, and tell a broken connection.)
TEST(PipelineTest, ShortRepliesAfterLongOnesAreToldWithoutWaitingForMore) {
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPipelinePassword) || !ServePrepare(s, 7)) return;
    // One run in flight at a time: the second is sent once the first is told, so the
    // reader waits for its replies.
    if (ReceiveRun(s) != 7u) return;
    s.SendOk(1), s.SendError(1, 1406, "22001", std::string(600, 'x')), s.SendOk(1);
    if (ReceiveRun(s) != 7u) return;
    s.SendOk(1), s.SendOk(1, 1, 101), s.SendOk(1);
    // The client quits once it has both outcomes; one still waiting for more is failed
    // when the session's receive limit has passed.
    s.ExpectCommand(kComQuit);
  });
  const auto outcomes = RunAll(server, {"a", "b"}, 1);
  const std::vector<Outcome> want = {
      {false, false, "Error 1406 (22001): " + std::string(600, 'x'), 0},
      {true, false, "", 101},
  };
  EXPECT_EQ(outcomes, want);
  EXPECT_EQ(server.Finish(), std::vector<std::string>{});
}

// The statement lost on the server (1243): the run that met it and the one sent after it
// are prepared again and sent once more; a run that meets it twice fails.
TEST(PipelineTest, LostStatementIsPreparedAgainAndItsRunsSentOnceMore) {
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPipelinePassword) || !ServePrepare(s, 7)) return;
    for (int run = 0; run < 3; ++run) {
      if (ReceiveRun(s) != 7u) return;
    }
    s.SendOk(1), s.SendOk(1, 1, 1), s.SendOk(1);
    for (int run = 1; run < 3; ++run) {
      s.SendOk(1), s.SendError(1, 1243, "HY000", "Unknown prepared statement handler"), s.SendOk(1);
    }
    if (!ServePrepare(s, 8)) return;
    for (int run = 1; run < 3; ++run) {
      if (ReceiveRun(s) != 8u) return;
    }
    s.SendOk(1), s.SendOk(1, 1, 2), s.SendOk(1);
    s.SendOk(1), s.SendError(1, 1243, "HY000", "Unknown prepared statement handler"), s.SendOk(1);
  });
  const auto outcomes = RunAll(server, {"a", "b", "c"}, 4);
  const std::vector<Outcome> want = {
      {true, false, "", 1},
      {true, false, "", 2},
      {false, false, "Error 1243 (HY000): Unknown prepared statement handler", 0},
  };
  EXPECT_EQ(outcomes, want);
  EXPECT_EQ(server.Finish(), std::vector<std::string>{});
}

// Replies that arrived together are taken in without waiting: the outcomes they settle are
// known at once, and a run still unanswered does not hold the caller.
TEST(PipelineTest, ReadyTellsWhatHasArrivedWithoutWaitingForMore) {
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPipelinePassword) || !ServePrepare(s, 7)) return;
    for (int run = 0; run < 3; ++run) {
      if (ReceiveRun(s) != 7u) return;
    }
    s.HoldWrites();
    s.SendOk(1), s.SendOk(1, 1, 1), s.SendOk(1);
    s.SendOk(1), s.SendOk(1, 1, 2), s.SendOk(1);
    s.FlushWrites();
    // The third run is answered once the client has sent a fourth.
    if (ReceiveRun(s) != 7u) return;
    for (uint64_t key = 3; key <= 4; ++key) s.SendOk(1), s.SendOk(1, 1, key), s.SendOk(1);
  });
  auto settings = ParseDescription(server.Description(kPipelinePassword));
  ASSERT_TRUE(settings.has_value());
  Pool pool(*settings, nullptr);
  {
    Pipeline pipeline(pool, std::string(kPipelinedInsert), 4);
    EXPECT_FALSE(pipeline.Ready()) << "nothing queued";
    const std::vector<Param> params = {std::string_view("a"), std::string_view("b"),
                                       std::string_view("c"), std::string_view("d")};
    for (size_t i = 0; i < 3; ++i) pipeline.Queue(std::span(&params[i], 1));
    pipeline.Send();
    auto first = pipeline.Next(std::nullopt);
    ASSERT_TRUE(first && first->committed);
    EXPECT_EQ(first->key, 1);
    ASSERT_TRUE(pipeline.Ready()) << "the second run's replies came with the first's";
    auto second = pipeline.Next(std::chrono::nanoseconds(0));
    ASSERT_TRUE(second && second->committed);
    EXPECT_EQ(second->key, 2);
    EXPECT_FALSE(pipeline.Ready()) << "the third run is not answered yet";
    pipeline.Queue(std::span(&params[3], 1));
    pipeline.Send();
    for (int64_t key = 3; key <= 4; ++key) {
      auto run = pipeline.Next(std::nullopt);
      ASSERT_TRUE(run && run->committed);
      EXPECT_EQ(run->key, key);
    }
  }
  EXPECT_EQ(server.Finish(), std::vector<std::string>{});
}

// An insert that returns its key answers with rows, several packets. When only some of
// them have arrived, Ready says the run is not answered, and what it has read of them is
// not read a second time by the Next that waits for the rest.
TEST(PipelineTest, ReadyOnPartOfAReplyLeavesItWhole) {
  const auto send_key_column = [](FakeSession& s) {
    s.Send(Bytes({0x01}), 1);
    std::string column;
    for (int i = 0; i < 6; ++i) AppendLengthEncodedString(column, i == 4 ? "id" : "");
    column += Bytes({0x0C, 63, 0, 20, 0, 0, 0, 0x08, 0, 0, 0, 0, 0});
    s.Send(column, 2);
  };
  const auto send_key_row = [](FakeSession& s, uint8_t key) {
    s.SendEof(3);
    s.Send(Bytes({0x00, 0x00, key, 0, 0, 0, 0, 0, 0, 0}), 4);
    s.SendEof(5);
  };
  FakeMysqlServer server([&](FakeSession& s) {
    if (!s.ServeLogin(kPipelinePassword) || !ServePrepare(s, 7)) return;
    for (int run = 0; run < 2; ++run) {
      if (ReceiveRun(s) != 7u) return;
    }
    s.HoldWrites();
    s.SendOk(1), send_key_column(s), send_key_row(s, 1), s.SendOk(1);
    s.SendOk(1), send_key_column(s);
    s.FlushWrites();
    // The rest of the second run's reply once the client has sent a third.
    if (ReceiveRun(s) != 7u) return;
    send_key_row(s, 2), s.SendOk(1);
    s.SendOk(1), send_key_column(s), send_key_row(s, 3), s.SendOk(1);
  });
  auto settings = ParseDescription(server.Description(kPipelinePassword));
  ASSERT_TRUE(settings.has_value());
  Pool pool(*settings, nullptr);
  {
    Pipeline pipeline(pool, std::string(kPipelinedInsert), 4);
    const std::vector<Param> params = {std::string_view("a"), std::string_view("b"),
                                       std::string_view("c")};
    for (size_t i = 0; i < 2; ++i) pipeline.Queue(std::span(&params[i], 1));
    pipeline.Send();
    auto first = pipeline.Next(std::nullopt);
    ASSERT_TRUE(first && first->committed);
    EXPECT_EQ(first->key, 1);
    // The first run's replies came in one write with the second run's first packets.
    EXPECT_FALSE(pipeline.Ready()) << "the second run's rows are not all there";
    pipeline.Queue(std::span(&params[2], 1));
    pipeline.Send();
    for (int64_t key = 2; key <= 3; ++key) {
      auto run = pipeline.Next(std::nullopt);
      ASSERT_TRUE(run.has_value());
      EXPECT_TRUE(run->committed) << (run->error ? run->error->text() : "");
      EXPECT_EQ(run->key, key);
    }
  }
  EXPECT_EQ(server.Finish(), std::vector<std::string>{});
}

// The server writes each run's large reply whole before it reads on, as a server does; the
// client writes eight large runs at once. A writer that did not read meanwhile would wait
// for ever on a server that waits for it.
TEST(PipelineTest, LargeRepliesDoNotStopALargeWrite) {
  constexpr int kRuns = 8;
  constexpr size_t kReplyRow = 8 * 1024 * 1024;
  FakeMysqlServer server([](FakeSession& s) {
    if (!s.ServeLogin(kPipelinePassword) || !ServePrepare(s, 7)) return;
    for (int run = 0; run < kRuns; ++run) {
      if (ReceiveRun(s) != 7u) return;
      s.SendOk(1);
      // One row of one text column, in the binary protocol.
      s.Send(Bytes({0x01}), 1);
      std::string column;
      for (int i = 0; i < 6; ++i) AppendLengthEncodedString(column, i == 4 ? "v" : "");
      column += Bytes({0x0C, 63, 0, 0, 0, 0, 0, 0xFD, 0, 0, 0, 0, 0});
      s.Send(column, 2);
      s.SendEof(3);
      std::string row = Bytes({0x00, 0x00});
      AppendLengthEncodedString(row, std::string(kReplyRow, 'r'));
      s.Send(row, 4);
      s.SendEof(5);
      s.SendOk(1);
    }
  });
  const std::vector<std::string> values(kRuns, std::string(3 * 1024 * 1024, 'v'));
  const auto outcomes = RunAll(server, values, kRuns);
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kRuns));
  for (const Outcome& outcome : outcomes) EXPECT_TRUE(outcome.committed) << outcome;
  EXPECT_EQ(server.Finish(), std::vector<std::string>{});
}

}  // namespace
}  // namespace client_robot::mysql
