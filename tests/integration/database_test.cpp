// The database layer against the sandbox MariaDB: login, values in both directions,
// server errors, the pool and transactions, and a connection killed by the server.
#include "mysql/database.h"

#include <gtest/gtest.h>

#include <string>

#include "support/keep_alive_probe.h"
#include "support/sandbox.h"

namespace client_robot::mysql {
namespace {

using testing::AdminSql;
using testing::Sandbox;
using testing::ScratchDatabase;

// A failed open is recorded without ending the test and gives null, so the caller checks the
// pointer before using it.
std::unique_ptr<Database> OpenOrFail(const std::string& description) {
  auto db = Database::Open(description);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  return db ? std::move(*db) : nullptr;
}

// Sandbox() is dereferenced unchecked, so callers make sure first that there is a sandbox. The
// password goes in unescaped, whatever separators it holds.
std::string Description(const std::string& user, const std::string& password,
                        const std::string& database) {
  const auto* server = Sandbox();
  return user + ":" + password + "@tcp(" + server->host + ":" + std::to_string(server->port) +
         ")/" + database + "?charset=utf8mb4&parseTime=True&loc=Local";
}

// All rows of a query, each cell copied out.
struct CopiedRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  // Each string has its own allocation because short text lives inside the string object: held by
  // value, it would move when the vector grows, and the views in rows would dangle. The views last
  // only as long as this struct.
  std::vector<std::unique_ptr<std::string>> texts;  // owns what text cells view
};

// Takes over the rows, so they are gone once the calling statement ends. An error is recorded as a
// test failure and whatever was read so far is returned; callers therefore check the row count
// before indexing.
CopiedRows ReadAll(Result<Rows> rows) {
  CopiedRows out;
  if (!rows) {
    ADD_FAILURE() << rows.error().text();
    return out;
  }
  out.columns = rows->Columns();
  while (true) {
    auto next = rows->Next();
    if (!next) {
      ADD_FAILURE() << next.error().text();
      break;
    }
    // Next tells two endings apart: no value is an error, a value of false is the end of the rows.
    if (!*next) break;
    std::vector<Cell> row;
    for (const Cell& c : rows->Row()) {
      // A text cell is only a view, so its bytes are copied before the next call of Next; cells of
      // other kinds go in as they are.
      if (const auto* s = std::get_if<std::string_view>(&c)) {
        out.texts.push_back(std::make_unique<std::string>(*s));
        row.emplace_back(std::string_view(*out.texts.back()));
      } else {
        row.push_back(c);
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The server's own number for the connection that served this query. Comparing two results shows
// whether the pool handed out the same connection again; -1 means no number could be read.
int64_t ConnectionId(Database& db) {
  auto r = ReadAll(db.Query("SELECT CONNECTION_ID()"));
  if (r.rows.size() != 1) return -1;
  const auto* id = std::get_if<int64_t>(&r.rows[0][0]);
  return id ? *id : -1;
}

// Waits until the server no longer lists the connection.
void AwaitGone(int64_t id) {
  // There is no sleep: each query to the server takes the place of a pause, so the limit is 2000
  // attempts and not a span of time.
  for (int i = 0; i < 2000; ++i) {
    if (AdminSql("SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                 std::to_string(id) + ";") == "0\n") {
      return;
    }
  }
  // FAIL returns from this helper only; the calling test records the failure and goes on.
  FAIL() << "connection " << id << " still listed";
}

TEST(DatabaseLoginTest, OpensReadsVersionAndTurnsOnKeyReturningInserts) {
  REQUIRE_SANDBOX();
  ScratchDatabase scratch;
  auto db = OpenOrFail(scratch.Description());
  ASSERT_NE(db, nullptr);
  EXPECT_NE(db->ServerVersion().find("MariaDB"), std::string::npos) << db->ServerVersion();
  EXPECT_TRUE(db->KeyReturningInserts());
  auto r = ReadAll(db->Query("SELECT DATABASE(), @@character_set_connection"));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string_view>(r.rows[0][0]), scratch.name());
  EXPECT_EQ(std::get<std::string_view>(r.rows[0][1]), "utf8mb4");
}

TEST(DatabaseLoginTest, RefusalsAreServerErrorsWithoutThePassword) {
  REQUIRE_SANDBOX();
  // The password contains @, : and /, which also delimit the parts of the description. Split at
  // the wrong one, the description would yield another host or database, and the server's 1045
  // reply would not come.
  const std::string secret = "Zq7@dist:inct/ive";
  struct Case {
    std::string name;
    std::string description;
    std::string prefix;
  } cases[] = {
      {"wrong password", Description(Sandbox()->user, secret, Sandbox()->database),
       "Error 1045 (28000): Access denied for user"},
      {"unknown database", Description(Sandbox()->user, Sandbox()->password, "no_such_db_x"),
       "Error 1049 (42000): Unknown database 'no_such_db_x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto db = Database::Open(c.description);
    // Both captures end before the first assertion, since an ASSERT that returns early would
    // otherwise leave a stream captured into the next test.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db.has_value());
    // rfind from position 0 matches only at the start; what follows the prefix is left open, as
    // the server's text names the user and the client's host.
    EXPECT_EQ(db.error().text().rfind(c.prefix, 0), 0u) << db.error().text();
    EXPECT_EQ(db.error().kind(), ErrorKind::kServer);
    EXPECT_NE(out.find("failed to initialize database, got error " + db.error().text()),
              std::string::npos)
        << out;
    EXPECT_EQ(db.error().text().find(secret), std::string::npos);
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
}

// Gives each test a scratch database and a pool of its own. A skip or a fatal failure in SetUp
// keeps the test body from running, so the bodies use db_ without checking it.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sandbox() == nullptr) GTEST_SKIP() << "no sandbox MariaDB";
    scratch_ = std::make_unique<ScratchDatabase>();
    db_ = OpenOrFail(scratch_->Description());
    ASSERT_NE(db_, nullptr);
  }

  std::unique_ptr<ScratchDatabase> scratch_;
  // Declared after scratch_ and so destroyed before it: the pool goes while its database still
  // exists.
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, ValuesRoundTripThroughPreparedInsertAndSelect) {
  scratch_->Sql(
      "CREATE TABLE vals (id INT PRIMARY KEY, t VARCHAR(64) NULL, dt DATETIME(6) NULL, "
      "d DATE NULL, i BIGINT NULL, s SMALLINT NULL);");
  struct Case {
    std::string name;
    Param t, dt, d, i;
    Cell want_t, want_dt, want_d, want_i;
  };
  // The last field counts nanoseconds: 500'000'000 is half a second, which DATETIME(6) stores as
  // .500000.
  const DateTime fraction{2024, 3, 5, 10, 20, 30, 500'000'000};
  const DateTime midnight{2024, 3, 5, 0, 0, 0, 0};
  // The cases hold views of this string, so it must outlive them. Its last character takes four
  // bytes in UTF-8, which needs utf8mb4 on the connection.
  const std::string non_ascii = "Grüße – 東京 🚨";
  const Case cases[] = {
      {"empty text and zero date-time", std::string_view(""), DateTime{}, DateTime{}, int64_t{0},
       std::string_view(""), DateTime{}, DateTime{}, int64_t{0}},
      {"non-ASCII text and a fraction", std::string_view(non_ascii), fraction, midnight,
       int64_t{INT64_MIN}, std::string_view(non_ascii), fraction, midnight, int64_t{INT64_MIN}},
      {"nulls and midnight", Null{}, midnight, Null{}, int64_t{INT64_MAX}, Null{}, midnight, Null{},
       int64_t{INT64_MAX}},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted up before the insert, so the cases become rows 1, 2 and 3; the checks after the loop
    // read row 2, the one with the fraction.
    ++id;
    const Param params[] = {id, c.t, c.dt, c.d, c.i, int64_t{-7}};
    auto inserted = db_->Execute("INSERT INTO vals VALUES (?, ?, ?, ?, ?, ?)", params);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
    EXPECT_EQ(inserted->rows_affected, 1);
    const Param key[] = {id};
    auto r = ReadAll(db_->Query("SELECT t, dt, d, i, s FROM vals WHERE id = ?", key));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.columns, (std::vector<std::string>{"t", "dt", "d", "i", "s"}));
    EXPECT_EQ(r.rows[0][0], c.want_t);
    EXPECT_EQ(r.rows[0][1], c.want_dt);
    EXPECT_EQ(r.rows[0][2], c.want_d);
    EXPECT_EQ(r.rows[0][3], c.want_i);
    // The column is a SMALLINT, yet its value arrives as int64_t, sign kept.
    EXPECT_EQ(r.rows[0][4], Cell(int64_t{-7}));
  }
  // The text protocol gives the same values.
  auto text = ReadAll(db_->Query("SELECT dt, i, s FROM vals WHERE id = 2"));
  ASSERT_EQ(text.rows.size(), 1u);
  EXPECT_EQ(text.rows[0][0], Cell(fraction));
  EXPECT_EQ(text.rows[0][1], Cell(int64_t{INT64_MIN}));
  EXPECT_EQ(text.rows[0][2], Cell(int64_t{-7}));
  // What the server stored is the local wall-clock text.
  EXPECT_EQ(scratch_->Sql("SELECT dt, d FROM vals WHERE id = 2;"),
            "2024-03-05 10:20:30.500000\t2024-03-05\n");
}

// The kind of cell depends on the value, not on the column: 18446744073709551615 is above the
// int64_t maximum of 9223372036854775807 and comes as text, while 5 from the same column comes as
// an integer.
TEST_F(DatabaseTest, UnsignedBigintBeyondInt64ArrivesAsDecimalText) {
  scratch_->Sql(
      "CREATE TABLE u (v BIGINT UNSIGNED); INSERT INTO u VALUES (18446744073709551615), (5);");
  // The parameter is there to take the prepared path; v > 0 leaves out neither row.
  const Param none[] = {int64_t{0}};
  auto prepared = ReadAll(db_->Query("SELECT v FROM u WHERE v > ? ORDER BY v DESC", none));
  auto text = ReadAll(db_->Query("SELECT v FROM u ORDER BY v DESC"));
  for (const auto* r : {&prepared, &text}) {
    ASSERT_EQ(r->rows.size(), 2u);
    EXPECT_EQ(r->rows[0][0], Cell(std::string_view("18446744073709551615")));
    EXPECT_EQ(r->rows[1][0], Cell(int64_t{5}));
  }
}

TEST_F(DatabaseTest, TimestampIsReadAsTheSessionWallClockWithoutConversion) {
  scratch_->Sql(
      "CREATE TABLE ts (v TIMESTAMP(6) NULL); SET time_zone = '+00:00'; "
      "INSERT INTO ts VALUES ('2024-03-05 09:07:02.250000');");
  // One connection serves these statements one after another, so the session zone holds.
  ASSERT_TRUE(db_->Execute("SET time_zone = '+05:00'").has_value());
  const Param none[] = {int64_t{0}};
  auto prepared = ReadAll(db_->Query("SELECT v FROM ts WHERE ? = 0", none));
  auto text = ReadAll(db_->Query("SELECT v FROM ts"));
  // Stored as 09:07:02.25 at +00:00, the value is shifted by the server to 14:07:02.25 for a
  // session at +05:00. A further conversion in the client would change the hour.
  const DateTime want{2024, 3, 5, 14, 7, 2, 250'000'000};
  for (const auto* r : {&prepared, &text}) {
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0][0], Cell(want));
  }
}

TEST_F(DatabaseTest, DuplicateKeyIsError1062AndTheConnectionStaysUsable) {
  // Taken before the error so that the last check can tell a connection that was kept from one
  // quietly replaced.
  const int64_t before = ConnectionId(*db_);
  const Param row[] = {int64_t{41}, std::string_view("SZ_01")};
  ASSERT_TRUE(db_->Execute("INSERT INTO alarm (id, ne_id) VALUES (?, ?)", row).has_value());
  auto again = db_->Execute("INSERT INTO alarm (id, ne_id) VALUES (?, ?)", row);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "Error 1062 (23000): Duplicate entry '41' for key 'PRIMARY'");
  ASSERT_TRUE(again.error().server().has_value());
  EXPECT_EQ(again.error().server()->number, 1062);
  EXPECT_EQ(ConnectionId(*db_), before);
}

TEST_F(DatabaseTest, MissingTableIsAServerError) {
  const Param p[] = {int64_t{1}};
  auto r = db_->Query("SELECT * FROM missing_table WHERE id = ?", p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "Error 1146 (42S02): Table '" + scratch_->name() + ".missing_table' doesn't exist");
  // A server error ends the statement, not the connection's use: the next statement still
  // succeeds.
  EXPECT_TRUE(db_->Execute("DO 1").has_value());
}

TEST_F(DatabaseTest, ConnectionKilledWhileIdleFailsOnceThenANewOneServes) {
  const int64_t id = ConnectionId(*db_);
  AdminSql("KILL " + std::to_string(id) + ";");
  // KILL can return before the connection is gone; without the wait, the next statement might
  // still be served by it.
  AwaitGone(id);
  ::testing::internal::CaptureStderr();
  // The dead connection is found only on use, and the statement fails instead of being repeated on
  // another one.
  auto first = db_->Execute("DO 1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "invalid connection");
  EXPECT_NE(err.find("[mysql] "), std::string::npos) << err;
  const int64_t next = ConnectionId(*db_);
  // ConnectionId gives -1 on failure, which would also differ from id, so the number is checked to
  // be a real one first.
  EXPECT_GT(next, 0);
  EXPECT_NE(next, id);
}

TEST_F(DatabaseTest, RowsClosedEarlyAreDrainedBeforeTheConnectionIsReused) {
  const int64_t id = ConnectionId(*db_);
  ::testing::internal::CaptureStderr();
  {
    // One row of 5000 is read before Close. The other 4999 are still part of the reply, and left
    // unread they would be taken for the answer to the next statement on this connection.
    auto rows = db_->Query("SELECT seq FROM seq_1_to_5000");
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    auto next = rows->Next();
    ASSERT_TRUE(next.has_value() && *next);
    EXPECT_EQ(rows->Row()[0], Cell(int64_t{1}));
    EXPECT_TRUE(rows->Close().has_value());
  }
  EXPECT_EQ(ConnectionId(*db_), id);
  // Nothing may be logged: an early close is ordinary use, not a connection error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A procedure's reply announces further result sets (its last one is the OK of the
// CALL itself); they are read and dropped, whichever way the first one is read.
TEST_F(DatabaseTest, FurtherResultSetsOfAProcedureAreReadAndDropped) {
  ASSERT_TRUE(db_->Execute("CREATE PROCEDURE two_sets(x BIGINT) "
                           "BEGIN SELECT x AS a UNION ALL SELECT x + 1; SELECT 'b' AS b; END")
                  .has_value());
  const int64_t id = ConnectionId(*db_);
  const Param one[] = {int64_t{1}};
  ::testing::internal::CaptureStderr();
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    const std::string call = prepared ? "CALL two_sets(?)" : "CALL two_sets(1)";
    // An empty span sends the call as text, a filled one as a prepared statement; the two replies
    // are encoded differently, so each is tried.
    const std::span<const Param> params =
        prepared ? std::span<const Param>(one) : std::span<const Param>();
    auto all = ReadAll(db_->Query(call, params));
    EXPECT_EQ(all.columns, std::vector<std::string>{"a"});
    ASSERT_EQ(all.rows.size(), 2u);
    // With x = 1 the first set holds 1 and 2. Two rows under the single column a show that the set
    // with 'b' was not mixed in.
    EXPECT_EQ(all.rows[1][0], Cell(int64_t{2}));

    // Closed after its first row, this leaves the row 2 and the whole second set to be dropped.
    auto early = db_->Query(call, params);
    ASSERT_TRUE(early.has_value()) << early.error().text();
    // value_or(false) makes an error and an early end of the rows fail alike.
    ASSERT_TRUE(early->Next().value_or(false));
    EXPECT_TRUE(early->Close().has_value());

    auto executed = db_->Execute(call, params);
    EXPECT_TRUE(executed.has_value()) << executed.error().text();
  }
  EXPECT_EQ(ConnectionId(*db_), id);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DatabaseTest, TransactionsCommitRollBackAndReturnKeys) {
  const Param first[] = {std::string_view("rolled back")};
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    ASSERT_TRUE(tx->Execute("INSERT INTO alarm (alarm_title) VALUES (?)", first).has_value());
    ASSERT_TRUE(tx->Rollback().has_value());
    // A finished transaction refuses a commit, so a late Commit cannot pass for success.
    EXPECT_FALSE(tx->Commit().has_value());
  }
  EXPECT_EQ(scratch_->Sql("SELECT COUNT(*) FROM alarm;"), "0\n");

  const Param second[] = {std::string_view("kept")};
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.has_value());
  auto exec = tx->Execute("INSERT INTO alarm (alarm_title) VALUES (?)", second);
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(exec->rows_affected, 1);
  // Checked only as positive: the insert rolled back above may have used up a key, as
  // auto-increment values are not given back.
  EXPECT_GT(exec->last_insert_id, 0);
  auto returned =
      ReadAll(tx->Query("INSERT INTO alarm (alarm_title) VALUES (?) RETURNING `id`", second));
  ASSERT_EQ(returned.rows.size(), 1u);
  EXPECT_EQ(returned.columns, std::vector<std::string>{"id"});
  // Nothing else inserts into this scratch database, so the second key follows the first directly.
  EXPECT_EQ(returned.rows[0][0], Cell(exec->last_insert_id + 1));
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(scratch_->Sql("SELECT COUNT(*) FROM alarm WHERE alarm_title = 'kept';"), "2\n");
}

TEST_F(DatabaseTest, PoolKeepsTwoIdleConnectionsAndQuitsTheThird) {
  // Keeps all three transactions open at once. Each holds its connection until it ends, which
  // forces the pool to open three.
  std::vector<Transaction> txs;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.has_value());
    auto r = ReadAll(tx->Query("SELECT CONNECTION_ID()"));
    ASSERT_EQ(r.rows.size(), 1u);
    ids.push_back(std::get<int64_t>(r.rows[0][0]));
    txs.push_back(std::move(*tx));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  // Every connection carries keep-alive probes after 15 s of silence, every 15 s.
  EXPECT_EQ(testing::KeepAliveOfConnectionsTo(static_cast<uint16_t>(Sandbox()->port)),
            std::vector<testing::KeepAliveSettings>(
                3, {.on = true, .idle_seconds = 15, .interval_seconds = 15}));
  // Committed in the order they began, so the connections of ids[0] and ids[1] take the two idle
  // places and that of ids[2] comes back last.
  for (auto& tx : txs) ASSERT_TRUE(tx.Commit().has_value());
  // The last one returned found two idle connections and was closed.
  AwaitGone(ids[2]);
  const std::string listed =
      AdminSql("SELECT COUNT(*) FROM information_schema.processlist WHERE id IN (" +
               std::to_string(ids[0]) + "," + std::to_string(ids[1]) + ");");
  // The two idle connections must still be open on the server; closing all three would pass the
  // wait above as well.
  EXPECT_EQ(listed, "2\n");
}

}  // namespace
}  // namespace client_robot::mysql
