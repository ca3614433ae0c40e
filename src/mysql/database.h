#pragma once
// The database handle: a pool of authenticated connections to one MySQL or MariaDB
// server, and the statements and transactions carried out on it.
//
// This header is the contract between the database layer and its callers (the
// alarm store and the replay). Statements without values go as text statements;
// statements with values always run as server-side prepared statements.
//
// It names nothing of the pool: pool.h includes this header and keeps the states of
// rows and transactions, and the states (rows_state.h, transaction_state.h) point at
// their pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/error.h"
#include "mysql/preparation.h"
#include "mysql/value.h"

namespace client_robot::mysql {

// Outcome of Execute: what the server's OK reply carries.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The rows of a Query. Holds its connection until closed; closing reads and drops
// what remains of the row set, closes the prepared statement and gives the
// connection back. The destructor closes.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Column names in result order.
  const std::vector<std::string>& Columns() const;
  // Moves to the next row: true when there is one, false at the end.
  Result<bool> Next();
  // The current row's values, valid until the next call of Next or Close.
  std::span<const Cell> Row() const;
  Result<void> Close();

  struct State;  // defined by the implementation
  explicit Rows(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  // A transaction still open when destroyed is rolled back.
  ~Transaction();

  // `preparation` applies to statements with values.
  Result<Rows> Query(std::string_view sql, std::span<const Param> params = {},
                     Preparation preparation = Preparation::kPerStatement);
  Result<ExecResult> Execute(std::string_view sql, std::span<const Param> params = {},
                             Preparation preparation = Preparation::kPerStatement);
  Result<void> Commit();
  Result<void> Rollback();

  struct State;
  explicit Transaction(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class Pipeline;

class Database {
 public:
  // Reads the connection description, creates the pool, asks the server's version
  // and pings it. A failure is also written as an error message of the statement
  // trace, with `site` (the caller) as its call site.
  static Result<std::unique_ptr<Database>> Open(
      std::string_view description, std::source_location site = std::source_location::current());

  ~Database();

  Result<Rows> Query(std::string_view sql, std::span<const Param> params = {});
  Result<ExecResult> Execute(std::string_view sql, std::span<const Param> params = {});
  Result<Transaction> Begin();
  // Runs of `sql`, a statement with values, each in a transaction of its own, up to `depth`
  // of them in flight on one connection of the pool (see pipeline.h). For one thread.
  std::unique_ptr<Pipeline> StartPipeline(std::string sql, size_t depth);

  const std::string& ServerVersion() const;
  // On when the server reported MariaDB 10.5 or later: inserts then end with
  // RETURNING and take the new key from the returned row.
  bool KeyReturningInserts() const;
  // For tests of the plain insert path.
  void SetKeyReturningInserts(bool on);
  // The pool keeps up to max(2, `count`) idle connections (2 unless set).
  void SetMaxIdleConnections(size_t count);
  // Connections opened so far, the one Open made included.
  uint64_t ConnectionsOpened() const;
  // Called after each connection opened from now on, on the opening thread. Set before
  // the handle is shared between threads.
  void SetConnectionOpenedObserver(std::function<void()> observer);

  struct State;
  explicit Database(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// The version rule for key-returning inserts: "MariaDB" in the text and 10.5 or later.
bool SupportsKeyReturningInserts(std::string_view server_version);

}  // namespace client_robot::mysql
