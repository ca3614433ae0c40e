/*
 * Runs statements of one transaction on the single connection its state holds until the
 * transaction ends. Query lends that connection to a Rows by raw pointer, Execute returns just the
 * counts, and Commit and Rollback both end in Finish, which gives the connection up. From then on,
 * or once the object has been moved from, calls return the TransactionDone error.
 */
#include "mysql/pool.h"
#include "mysql/rows_state.h"
#include "mysql/transaction_state.h"

namespace client_robot::mysql {

namespace {

Error TransactionDone() { return Error("transaction has already been committed or rolled back"); }

}  // namespace

Transaction::Transaction(std::unique_ptr<State> state) : state_(std::move(state)) {}

Transaction::Transaction(Transaction&&) noexcept = default;

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    Transaction old(std::move(*this));  // finished and recycled as it goes out of scope
    state_ = std::move(other.state_);
  }
  return *this;
}

Transaction::~Transaction() {
  if (!state_) return;
  // A transaction left open is rolled back before its state is recycled; a destructor cannot
  // return the outcome, so it is dropped.
  if (!state_->done) (void)Rollback();
  Pool* pool = state_->pool;
  pool->RecycleTransactionState(std::move(state_));
}

Result<Rows> Transaction::Query(std::string_view sql, std::span<const Param> params,
                                Preparation preparation) {
  if (!state_ || state_->done) return std::unexpected(TransactionDone());
  auto rows = state_->pool->TakeRowsState();
  if (auto started = state_->conn->StartQuery(sql, params, rows->rows, preparation); !started) {
    // The row state came from the pool, so a query that fails to start must hand it back.
    state_->pool->RecycleRowsState(std::move(rows));
    return std::unexpected(std::move(started.error()));
  }
  rows->conn = state_->conn.get();
  rows->closed = false;
  return Rows(std::move(rows));
}

Result<ExecResult> Transaction::Execute(std::string_view sql, std::span<const Param> params,
                                        Preparation preparation) {
  if (!state_ || state_->done) return std::unexpected(TransactionDone());
  // Without parameters the statement goes as text and `preparation` has no effect.
  auto ok = params.empty() ? state_->conn->ExecText(sql)
                           : state_->conn->ExecPrepared(sql, params, preparation);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return ExecResult{static_cast<int64_t>(ok->affected_rows),
                    static_cast<int64_t>(ok->last_insert_id)};
}

namespace {

Result<void> Finish(Transaction::State& state, std::string_view statement) {
  if (state.done) return std::unexpected(TransactionDone());
  // Set before the statement runs, so even a failed COMMIT ends the transaction: a second call
  // gets the done error and the destructor sends no ROLLBACK.
  state.done = true;
  if (state.conn->closed()) {
    state.conn.reset();
    return std::unexpected(InvalidConnection());
  }
  auto ok = state.conn->ExecText(statement);
  state.pool->Release(std::move(state.conn));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

}  // namespace

Result<void> Transaction::Commit() {
  if (!state_) return std::unexpected(TransactionDone());
  return Finish(*state_, "COMMIT");
}

Result<void> Transaction::Rollback() {
  if (!state_) return std::unexpected(TransactionDone());
  return Finish(*state_, "ROLLBACK");
}

}  // namespace client_robot::mysql
