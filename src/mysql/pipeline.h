#pragma once
// One statement with values run again and again, each run in a transaction of its own
// (START TRANSACTION, the prepared statement's execute, COMMIT), with several runs in
// flight on one connection: a run's three commands go out in one write, and later runs
// go out before the replies of earlier ones are read. The replies are matched to their
// runs in order (mysql/protocol/reply_sequence.h), and each run's outcome is given back in
// the order the runs were queued.
//
// A run committed when its execute and its COMMIT answered OK. Its outcome is in doubt
// when its row may be stored although it did not commit: the connection broke before its
// COMMIT answered (and its execute had not answered an error), or START TRANSACTION
// failed while its execute did not (the execute then ran in autocommit). A run whose
// execute found the statement unknown to the server (error 1243) is prepared again and
// sent once more; so are the runs sent after it. Runs that had not gone out when a write
// failed are sent on the next connection.
//
// One pipeline serves one thread. Its memory is fixed by the depth once warm: queueing,
// sending and reading a run allocate nothing (but for the texts of errors).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/error.h"
#include "mysql/protocol/reply_sequence.h"
#include "mysql/sql_trace.h"
#include "mysql/value.h"

namespace client_robot::mysql {

class Connection;
class Pool;

// How one run ended.
struct RunOutcome {
  bool committed = false;
  // Not committed, but its row may be stored (see above).
  bool in_doubt = false;
  // Why it did not commit: the first error of START TRANSACTION, the execute and COMMIT,
  // else the connection's.
  std::optional<Error> error;
  int64_t rows = 0;  // rows its execute affected or returned
  int64_t key = 0;   // the key its execute generated, or the first integer it returned
  MonoTime sent{};   // when its commands were written (the last time, when sent again)
};

class Pipeline {
 public:
  // Runs `sql` on connections of `pool`, up to `depth` runs in flight.
  Pipeline(Pool& pool, std::string sql, size_t depth);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // Gives the connection back to the pool when nothing is in flight on it, else closes it.
  ~Pipeline();

  size_t depth() const { return units_.size(); }
  // Runs queued and not yet given back.
  size_t Queued() const { return count_; }
  // The pipeline holds a connection that has not failed it (it may have served nothing
  // yet).
  bool Connected() const;
  // The pipeline holds a connection on which a run has committed. Until then a caller keeps
  // one run in flight: a server that refuses the connection (a Galera node without its
  // primary component answers every statement with 1047) then fails one run a connection,
  // not a whole pipeline's worth.
  bool Served() const { return Connected() && served_; }

  // Queues a run with `params`, which stay valid and unchanged until its outcome is given
  // back. There must be room: Queued() below depth().
  void Queue(std::span<const Param> params);
  // Writes every queued run not yet sent, on a connection taken from the pool when it
  // holds none. A run that cannot be sent (no connection, a value that cannot be written)
  // gets its outcome at once.
  void Send();
  // The outcome of the oldest run queued, once known, reading replies for it `timeout` at
  // most (none: until it is known); nothing when the time ran out first.
  std::optional<RunOutcome> Next(std::optional<std::chrono::nanoseconds> timeout);
  // Takes in the replies already received, without reading or waiting: true when the
  // oldest run's outcome is then known (or the connection failed it), so that Next gives
  // it back at once. Lets a caller tell every outcome that arrived together before it
  // writes again, in one write for all the runs that take their places.
  bool Ready();

 private:
  struct Unit {
    enum class State : uint8_t { kHeld, kSent, kLost, kDone };
    State state = State::kHeld;
    std::span<const Param> params;
    bool sent_again = false;  // its execute found the statement lost once already
    bool in_write = false;    // encoded into the buffer not yet written
    bool doubt = false;       // sent on a connection that broke before it was answered
    uint8_t replies = 0;      // of START TRANSACTION, the execute and COMMIT, in order
    bool executed = false;    // the execute answered OK
    std::optional<Error> begin_error;
    std::optional<Error> execute_error;
    std::optional<Error> commit_error;
    // Set when done without its replies (no connection, the connection broken).
    std::optional<Error> failure;
    int64_t rows = 0;
    int64_t key = 0;
    MonoTime sent{};
  };

  bool Waiting(const Unit& unit) const {
    return unit.state == Unit::State::kHeld || unit.state == Unit::State::kLost;
  }
  // A connection to send on; false (the waiting runs failed with the reason) when none.
  bool EnsureConnection();
  enum class WriteEnd : uint8_t { kWritten, kBroken, kNothingWentOut };
  // Writes the waiting runs (or the prepare they wait for), a write whenever the buffer
  // has grown to kWriteAtOnce and one at the end.
  WriteEnd WriteWaiting();
  // Writes the buffer. A failed write breaks the connection; the runs it carried wait
  // again when nothing of it went out, else they are in doubt.
  WriteEnd Flush();
  enum class Arrival : uint8_t { kReply, kMore, kUnreadable };
  // Reads what has been received of the oldest awaited reply, taking its whole packets off
  // the buffer (the reader keeps what it has read of them), and handles the reply once it
  // is whole. Bytes that cannot be read break the connection.
  Arrival TakeArrived();
  // Handles one whole reply.
  void Handle(const CommandReply& reply);
  void HandlePrepared(const CommandReply& reply);
  // How many more bytes to wait for before reading: at least those sure to come of the
  // oldest run's replies. With `like_last`, as many as the last run's replies took, as
  // long as the replies awaited are sure to bring them.
  size_t BytesToAwait(bool like_last) const;
  // The connection broke: every run sent on it is done, in doubt unless an error of its
  // own already failed it; the waiting ones stay for the next connection.
  void Broken(const Error& error);
  // Fails every waiting run with `error`.
  void FailWaiting(const Error& error);
  RunOutcome OutcomeOf(Unit& unit);
  Unit& At(size_t i) { return units_[(head_ + i) % units_.size()]; }
  const Unit& At(size_t i) const { return units_[(head_ + i) % units_.size()]; }

  Pool& pool_;
  const std::string sql_;
  std::unique_ptr<Connection> conn_;
  bool dial_new_ = false;  // the last connection broke: do not take an idle one
  bool served_ = false;    // a run committed on the connection held
  std::optional<uint32_t> statement_;  // prepared on conn_
  bool preparing_ = false;             // a prepare is in flight on conn_
  size_t param_count_ = 0;
  std::vector<Unit> units_;  // a ring: head_ is the oldest run queued
  size_t head_ = 0;
  size_t count_ = 0;
  ReplySequence awaited_;
  // Bytes taken of the replies since the last run's COMMIT reply: of the oldest run's.
  size_t run_bytes_ = 0;
  // Bytes the last run's three replies took, from the end of the run before.
  size_t last_run_bytes_ = 0;
  CommandReply reply_;
  std::string wbuf_;
};

}  // namespace client_robot::mysql
