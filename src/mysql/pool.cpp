/*
 * Hands out connections and reusable state objects to the threads that share one database handle.
 * Acquire pops an idle connection or dials a new one, Release puts it back or quits it, and the
 * Take and Recycle pairs do the same for row-set and transaction states. One mutex guards the
 * three lists; dialling and quitting happen outside it, so that slow network work does not hold up
 * other threads.
 */
#include "mysql/pool.h"

#include <algorithm>

#include "mysql/rows_state.h"
#include "mysql/transaction_state.h"

namespace client_robot::mysql {

Pool::Pool(ParsedDescription settings, std::unique_ptr<TlsContext> tls)
    : settings_(std::move(settings)), tls_(std::move(tls)) {
  idle_.reserve(kMaxIdle);
  free_rows_.reserve(4);
  free_transactions_.reserve(4);
}

Pool::~Pool() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  for (auto& conn : idle) conn->Quit();
}

Result<std::unique_ptr<Connection>> Pool::Acquire(bool force_new) {
  if (!force_new) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // The connection given back last is reused first.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  auto conn = Connection::Open(settings_, tls_.get());
  if (!conn) {
    const ErrorKind kind = conn.error().kind();
    // kServer and kBadConnection pass through unchanged. WithAttempts tries again on
    // kBadConnection alone, so a failure turned into kDialFailed ends its loop at once.
    if (kind != ErrorKind::kServer && kind != ErrorKind::kBadConnection) {
      return std::unexpected(Error(conn.error().text(), ErrorKind::kDialFailed));
    }
    return conn;
  }
  opened_.fetch_add(1, std::memory_order_relaxed);
  if (opened_observer_) opened_observer_();
  return conn;
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  if (!conn || conn->closed()) return;
  if (conn->unusable()) {
    // The server has said it will not serve this connection: it is let go, politely.
    conn->Quit();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The test and the push share one lock, so two threads cannot both take the last place. When
    // the list is full, `conn` has not been moved from and is still there for the Quit below.
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  conn->Quit();
}

void Pool::SetMaxIdle(size_t count) {
  std::lock_guard lock(mutex_);
  // A count of 1 gives 2, a count of 8 gives 8. A later, smaller count lowers the limit but closes
  // no connection that is already idle.
  max_idle_ = std::max(kMaxIdle, count);
  // Room for all of them now, so that giving one back never allocates.
  idle_.reserve(max_idle_);
}

size_t Pool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::unique_ptr<Rows::State> Pool::TakeRowsState() {
  {
    std::lock_guard lock(mutex_);
    if (!free_rows_.empty()) {
      auto state = std::move(free_rows_.back());
      free_rows_.pop_back();
      return state;
    }
  }
  auto state = std::make_unique<Rows::State>();
  state->pool = this;
  return state;
}

void Pool::RecycleRowsState(std::unique_ptr<Rows::State> state) {
  // Cleared before the lock is taken, while this thread is the sole owner of the state. `pool` is
  // left set, so a reused state needs no further setup here.
  state->owned.reset();
  state->conn = nullptr;
  state->closed = true;
  std::lock_guard lock(mutex_);
  free_rows_.push_back(std::move(state));
}

std::unique_ptr<Transaction::State> Pool::TakeTransactionState() {
  {
    std::lock_guard lock(mutex_);
    if (!free_transactions_.empty()) {
      auto state = std::move(free_transactions_.back());
      free_transactions_.pop_back();
      return state;
    }
  }
  auto state = std::make_unique<Transaction::State>();
  state->pool = this;
  return state;
}

void Pool::RecycleTransactionState(std::unique_ptr<Transaction::State> state) {
  // This does not give a connection back to the pool: one meant for reuse has to go through
  // Release before this call.
  state->conn.reset();
  state->done = true;
  std::lock_guard lock(mutex_);
  free_transactions_.push_back(std::move(state));
}

}  // namespace client_robot::mysql
