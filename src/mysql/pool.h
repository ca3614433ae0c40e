#pragma once
// The connection pool of a database handle: opens connections lazily, keeps at most
// two idle ones (more when the handle is shared by more workers), and carries out the rule for new
// attempts when nothing of a command reached the server. Also keeps the state objects of finished
// row sets and transactions for reuse, so that steady-state operations allocate nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "mysql/connection.h"
#include "mysql/connection_settings.h"
#include "mysql/database.h"
#include "mysql/error.h"
#include "mysql/tls_session.h"

namespace client_robot::mysql {

class Pool {
 public:
  // Idle connections kept by default.
  static constexpr size_t kMaxIdle = 2;
  // Two attempts on an idle or a new connection, then one on a new connection.
  static constexpr int kAttempts = 3;

  // `tls`: made once for the handle, used by every connection it opens; nullptr for
  // plain connections.
  Pool(ParsedDescription settings, std::unique_ptr<TlsContext> tls);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Sends the quit command on every idle connection.
  ~Pool();

  // An idle connection, or a new one when none is idle or `force_new` is set. A new one
  // that could not be opened fails with kDialFailed, unless the server refused it
  // (kServer) or nothing reached it (kBadConnection).
  Result<std::unique_ptr<Connection>> Acquire(bool force_new);
  // Takes a connection back: dropped when closed; closed with the quit command when the
  // server answered it with a connection exception (so the next operation dials again,
  // perhaps reaching another server behind a proxy) or when the idle limit is reached;
  // else kept idle.
  void Release(std::unique_ptr<Connection> conn);
  // Raises the idle limit to `count` (never below kMaxIdle).
  void SetMaxIdle(size_t count);

  // Runs `op(std::unique_ptr<Connection>&)` on a pooled connection. `op` may move the
  // connection out to keep it (rows, transactions); otherwise it goes back to the pool.
  // A "bad connection" result leads to a new attempt, up to kAttempts in all.
  template <class Op>
  auto WithAttempts(Op&& op) -> decltype(op(std::declval<std::unique_ptr<Connection>&>()));

  std::unique_ptr<Rows::State> TakeRowsState();
  void RecycleRowsState(std::unique_ptr<Rows::State> state);
  std::unique_ptr<Transaction::State> TakeTransactionState();
  void RecycleTransactionState(std::unique_ptr<Transaction::State> state);

  size_t IdleCount() const;
  // Connections opened so far.
  uint64_t OpenedCount() const { return opened_.load(std::memory_order_relaxed); }
  // Called after each connection is opened, on the opening thread; set before the pool
  // is shared between threads.
  void SetOpenedObserver(std::function<void()> observer) { opened_observer_ = std::move(observer); }

 private:
  const ParsedDescription settings_;
  const std::unique_ptr<TlsContext> tls_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t max_idle_ = kMaxIdle;
  std::vector<std::unique_ptr<Rows::State>> free_rows_;
  std::vector<std::unique_ptr<Transaction::State>> free_transactions_;
  std::atomic<uint64_t> opened_{0};
  std::function<void()> opened_observer_;
};

template <class Op>
auto Pool::WithAttempts(Op&& op) -> decltype(op(std::declval<std::unique_ptr<Connection>&>())) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto conn = Acquire(attempt == kAttempts - 1);
    if (!conn) {
      if (conn.error().kind() == ErrorKind::kBadConnection) continue;
      return std::unexpected(std::move(conn.error()));
    }
    auto result = op(*conn);
    if (!result && result.error().kind() == ErrorKind::kBadConnection) continue;
    if (*conn) Release(std::move(*conn));
    return result;
  }
  return std::unexpected(BadConnection());
}

}  // namespace client_robot::mysql
