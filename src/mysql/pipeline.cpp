#include "mysql/pipeline.h"

#include <fmt/format.h>

#include "mysql/connection.h"
#include "mysql/pool.h"
#include "mysql/protocol/command.h"
#include "mysql/protocol/command_batch.h"
#include "mysql/protocol/packet_codec.h"

namespace client_robot::mysql {
namespace {

// ER_UNKNOWN_STMT_HANDLER: the server does not know the statement id it was sent.
constexpr uint16_t kStatementLost = 1243;
// The tag of a prepare's reply; a run's replies are tagged with its place and part.
constexpr uint32_t kPrepareTag = 0xFFFFFFFF;
constexpr uint32_t kParts = 3;  // START TRANSACTION, execute, COMMIT
constexpr size_t kPipelineWriteBufferStart = 16 * 1024;
// A write buffer this full goes out before more runs are encoded into it.
constexpr size_t kWriteAtOnce = 64 * 1024;
// The shortest reply a command can get: an OK packet, four bytes of header and seven of
// payload (its type, one byte each for the rows and the key, two of status, two of
// warnings). An error packet is longer, and so is a result set.
constexpr size_t kShortestReply = 11;

uint32_t Tag(size_t place, uint32_t part) { return static_cast<uint32_t>(place) * kParts + part; }

}  // namespace

Pipeline::Pipeline(Pool& pool, std::string sql, size_t depth)
    : pool_(pool), sql_(std::move(sql)), units_(depth), awaited_(depth * kParts + 1) {
  wbuf_.reserve(kPipelineWriteBufferStart);
}

Pipeline::~Pipeline() {
  if (!conn_) return;
  if (awaited_.Awaited() == 0 && conn_->Received().empty()) {
    pool_.Release(std::move(conn_));
  } else {
    conn_->Close();
  }
}

bool Pipeline::Connected() const { return conn_ && !conn_->closed() && !conn_->unusable(); }

void Pipeline::Queue(std::span<const Param> params) {
  Unit& unit = At(count_++);
  unit.state = Unit::State::kHeld;
  unit.params = params;
  unit.sent_again = false;
  unit.in_write = false;
  unit.doubt = false;
  unit.sent = MonoTime{};
  param_count_ = params.size();
}

bool Pipeline::EnsureConnection() {
  if (Connected()) return true;
  if (conn_ && !conn_->closed() && conn_->unusable()) {
    // The server said it will not serve this connection: once the runs on it are
    // answered, it is let go politely and another one dialled, as the pool does.
    if (awaited_.Awaited() > 0) return false;
    conn_->Quit();
    conn_.reset();
    dial_new_ = true;
  }
  if (conn_) Broken(InvalidConnection());
  auto conn = pool_.Acquire(dial_new_);
  if (!conn) {
    FailWaiting(conn.error());
    return false;
  }
  conn_ = std::move(*conn);
  dial_new_ = false;
  served_ = false;
  statement_ = conn_->KeptStatementOf(sql_);
  preparing_ = false;
  awaited_.Clear();
  run_bytes_ = 0;
  return true;
}

void Pipeline::Send() {
  // Attempts as the pool makes them for one command: nothing of a write that failed
  // before any byte went out reached the server, so it goes again on another connection.
  for (int attempt = 0; attempt < Pool::kAttempts; ++attempt) {
    bool waiting = false;
    for (size_t i = 0; i < count_ && !waiting; ++i) waiting = Waiting(At(i));
    if (!waiting || !EnsureConnection()) return;
    if (WriteWaiting() != WriteEnd::kNothingWentOut) return;
  }
}

Pipeline::WriteEnd Pipeline::WriteWaiting() {
  wbuf_.clear();
  for (size_t i = 0; i < count_; ++i) At(i).in_write = false;
  if (!statement_) {
    // The runs wait for the statement: its prepare goes out first, alone.
    if (preparing_) return WriteEnd::kWritten;
    const size_t start = OpenCommand(wbuf_);
    AppendComStmtPrepare(wbuf_, sql_);
    if (auto closed = CloseCommand(wbuf_, start); !closed) {
      FailWaiting(closed.error());
      return WriteEnd::kWritten;
    }
    awaited_.Expect(ReplyShape::kPrepared, kPrepareTag);
    preparing_ = true;
    return Flush();
  }
  const MonoTime now = Tracer().Now();
  for (size_t i = 0; i < count_; ++i) {
    Unit& unit = At(i);
    if (!Waiting(unit)) continue;
    const size_t place = (head_ + i) % units_.size();
    if (auto encoded = AppendStatementTransaction(wbuf_, *statement_, unit.params); !encoded) {
      // Nothing of it goes out; it failed as it was about to.
      unit.failure = std::move(encoded.error());
      unit.state = Unit::State::kDone;
      unit.sent = now;
      continue;
    }
    for (uint32_t part = 0; part < kParts; ++part) {
      awaited_.Expect(part == 1 ? ReplyShape::kBinaryResult : ReplyShape::kTextResult,
                      Tag(place, part));
    }
    unit.state = Unit::State::kSent;
    unit.in_write = true;
    unit.replies = 0;
    unit.executed = false;
    unit.begin_error.reset();
    unit.execute_error.reset();
    unit.commit_error.reset();
    unit.failure.reset();
    unit.rows = 0;
    unit.key = 0;
    unit.sent = now;
    // Large rows go out as they are encoded: the buffer holds one write's worth, not the
    // whole window.
    if (wbuf_.size() >= kWriteAtOnce) {
      if (const WriteEnd end = Flush(); end != WriteEnd::kWritten) return end;
    }
  }
  return Flush();
}

Pipeline::WriteEnd Pipeline::Flush() {
  if (wbuf_.empty()) return WriteEnd::kWritten;
  size_t sent = 0;
  auto written = conn_->WriteCommands(wbuf_, sent);
  wbuf_.clear();
  if (written) {
    for (size_t i = 0; i < count_; ++i) At(i).in_write = false;
    return WriteEnd::kWritten;
  }
  if (sent == 0) {
    // Nothing of this write went out: what it carried waits again. Runs of earlier writes
    // on this connection are in doubt all the same.
    for (size_t i = 0; i < count_; ++i) {
      Unit& unit = At(i);
      if (unit.in_write) unit.state = unit.sent_again ? Unit::State::kLost : Unit::State::kHeld;
      unit.in_write = false;
    }
  }
  Broken(written.error());
  return sent == 0 ? WriteEnd::kNothingWentOut : WriteEnd::kBroken;
}

std::optional<RunOutcome> Pipeline::Next(std::optional<std::chrono::nanoseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // A plain value beside the flag: GCC 12 at -O2 takes an optional's value for
  // uninitialized here.
  const bool bounded = timeout.has_value();
  const Clock::time_point deadline = bounded ? Clock::now() + *timeout : Clock::time_point{};
  while (count_ > 0) {
    Unit& oldest = At(0);
    if (oldest.state == Unit::State::kDone) {
      RunOutcome outcome = OutcomeOf(oldest);
      if (outcome.committed) served_ = true;
      head_ = (head_ + 1) % units_.size();
      --count_;
      return outcome;
    }
    if (awaited_.Awaited() == 0) {
      // Nothing is in flight for it: it waits to be sent.
      Send();
      if (awaited_.Awaited() == 0 && At(0).state != Unit::State::kDone) {
        FailWaiting(InvalidConnection());
      }
      continue;
    }
    if (TakeArrived() != Arrival::kMore) continue;
    std::optional<std::chrono::nanoseconds> left;
    if (bounded) {
      left = std::max(Clock::duration::zero(), deadline - Clock::now());
    }
    // A wait with a time limit is one for the next copy to send (the pipe has room): the
    // runs sent later may be far behind, and the oldest's outcome must not wait for them.
    auto received = conn_->ReceiveMore(left, BytesToAwait(/*like_last=*/!bounded));
    if (!received) {
      Broken(received.error());
      continue;
    }
    if (!*received) return std::nullopt;
  }
  return std::nullopt;
}

bool Pipeline::Ready() {
  while (count_ > 0) {
    if (At(0).state == Unit::State::kDone) return true;
    if (!conn_ || awaited_.Awaited() == 0) return false;
    // A reply that cannot be read fails the runs in flight: the loop then finds the
    // oldest done.
    if (TakeArrived() == Arrival::kMore) return false;
  }
  return false;
}

Pipeline::Arrival Pipeline::TakeArrived() {
  auto step = awaited_.Read(conn_->Received(), reply_);
  if (!step) {
    Broken(conn_->Break(step.error().text()));
    return Arrival::kUnreadable;
  }
  conn_->TakeReceived(step->consumed);
  run_bytes_ += step->consumed;
  if (!step->done) return Arrival::kMore;
  Handle(reply_);
  return Arrival::kReply;
}

size_t Pipeline::BytesToAwait(bool like_last) const {
  // The server answers every command, each reply in a write of its own: waiting for one
  // byte would wake the reader for each of a run's three replies.
  const Unit& oldest = At(0);
  if (oldest.state != Unit::State::kSent) return 1;
  // It is called when what is held does not complete the reply being read: held are the
  // first bytes of its next packet. That reply has at least one byte still to come, and
  // when none of its packets has been taken, the rest of the shortest reply; every later
  // reply awaited has at least the shortest reply's. Those bytes are sure to come.
  const size_t held = conn_->Received().size();
  const size_t current =
      awaited_.OldestUntouched() && held < kShortestReply ? kShortestReply - held : 1;
  const size_t replies_left = kParts - oldest.replies;
  const size_t oldest_sure = current + kShortestReply * (replies_left - 1);
  if (!like_last) return oldest_sure;
  const size_t all_sure = current + kShortestReply * (awaited_.Awaited() - 1);
  // A run's replies are longer than the shortest (the execute's may be a result set with
  // the key), and COMMIT's comes last, after the server has committed: waiting only for
  // what is sure of the oldest run would wake the reader before its COMMIT reply, and once
  // more for it. So the wait is for as many bytes as the last run's replies took; when the
  // oldest run's are shorter (an error's), the replies of the runs sent after it, already
  // on their way, make up the rest.
  const size_t taken = run_bytes_ + held;
  const size_t as_last = last_run_bytes_ > taken ? last_run_bytes_ - taken : 0;
  return std::max(oldest_sure, std::min(as_last, all_sure));
}

void Pipeline::Handle(const CommandReply& reply) {
  if (reply.tag == kPrepareTag) {
    HandlePrepared(reply);
    return;
  }
  Unit& unit = units_[reply.tag / kParts];
  const uint32_t part = reply.tag % kParts;
  unit.replies = static_cast<uint8_t>(part + 1);
  const bool failed = reply.kind == CommandReply::Kind::kError;
  switch (part) {
    case 0:
      if (failed) unit.begin_error = conn_->FromServer(reply.error);
      return;
    case 1:
      if (failed && reply.error.number == kStatementLost && !unit.sent_again) {
        // Nothing was executed; the runs sent after it meet the same. It is sent again once
        // the statement is prepared anew (by the next Send).
        unit.sent_again = true;
        unit.state = Unit::State::kLost;
        statement_.reset();
        return;
      }
      if (failed) {
        unit.execute_error = conn_->FromServer(reply.error);
      } else if (reply.kind == CommandReply::Kind::kRows) {
        unit.executed = true;
        unit.rows = static_cast<int64_t>(reply.rows);
        unit.key = reply.first_integer.value_or(0);
      } else {
        unit.executed = true;
        unit.rows = static_cast<int64_t>(reply.ok.affected_rows);
        unit.key = reply.ok.affected_rows > 0 ? static_cast<int64_t>(reply.ok.last_insert_id) : 0;
      }
      return;
    default:
      last_run_bytes_ = run_bytes_;
      run_bytes_ = 0;
      if (failed) unit.commit_error = conn_->FromServer(reply.error);
      // A lost run waits, with the ones sent after it, for the statement prepared anew.
      if (unit.state == Unit::State::kSent) unit.state = Unit::State::kDone;
      if (unit.state == Unit::State::kLost && !preparing_) Send();
      return;
  }
}

void Pipeline::HandlePrepared(const CommandReply& reply) {
  preparing_ = false;
  run_bytes_ = 0;
  if (reply.kind == CommandReply::Kind::kError) {
    FailWaiting(conn_->FromServer(reply.error));
    return;
  }
  if (reply.kind != CommandReply::Kind::kPrepared) {
    Broken(conn_->Break(kMalformedPacket));
    return;
  }
  if (reply.prepared.params != param_count_) {
    FailWaiting(Error(fmt::format("expected {} arguments, got {}", reply.prepared.params,
                                  param_count_)));
    return;
  }
  statement_ = reply.prepared.statement_id;
  conn_->KeepPrepared(sql_, *statement_);
  // The runs that waited for it go out at once.
  Send();
}

void Pipeline::Broken(const Error& error) {
  for (size_t i = 0; i < count_; ++i) {
    Unit& unit = At(i);
    if (unit.state != Unit::State::kSent) continue;
    unit.failure = error;
    unit.doubt = !unit.execute_error;
    unit.state = Unit::State::kDone;
  }
  if (conn_) conn_->Close();
  conn_.reset();
  statement_.reset();
  preparing_ = false;
  awaited_.Clear();
  run_bytes_ = 0;
  dial_new_ = true;
}

void Pipeline::FailWaiting(const Error& error) {
  for (size_t i = 0; i < count_; ++i) {
    Unit& unit = At(i);
    if (!Waiting(unit)) continue;
    unit.replies = 0;
    unit.executed = false;
    unit.doubt = false;
    unit.begin_error.reset();
    unit.execute_error.reset();
    unit.commit_error.reset();
    unit.failure = error;
    unit.state = Unit::State::kDone;
  }
}

RunOutcome Pipeline::OutcomeOf(Unit& unit) {
  RunOutcome outcome;
  outcome.rows = unit.rows;
  outcome.key = unit.key;
  outcome.sent = unit.sent;
  std::optional<Error>* const errors[] = {&unit.begin_error, &unit.execute_error,
                                          &unit.commit_error, &unit.failure};
  for (std::optional<Error>* e : errors) {
    if (e->has_value() && !outcome.error) outcome.error = std::move(**e);
  }
  outcome.committed = !outcome.error && unit.executed && unit.replies == kParts;
  if (!outcome.committed && !outcome.error) outcome.error = InvalidConnection();
  // After a failed START TRANSACTION its execute ran in autocommit: when that answered
  // OK, the row is stored by itself.
  outcome.in_doubt = !outcome.committed && (unit.doubt || (unit.begin_error && unit.executed));
  for (std::optional<Error>* e : errors) e->reset();
  unit.doubt = false;
  return outcome;
}

}  // namespace client_robot::mysql
