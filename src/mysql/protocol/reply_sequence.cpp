/*
 * Keeps a queue of the replies still owed to sent commands and reads them in order from the
 * received bytes. ReplySequence holds shapes and tags in a ring and runs one ReplyReader for the
 * oldest entry; the reader takes whole payloads and steps through its states, from the header over
 * definitions to rows. Expect must be called in the order the commands are sent. After each
 * successful Read the caller drops the consumed bytes, done or not, and passes the rest again with
 * new ones. After a failure the entry stays awaited until Clear.
 */
#include "mysql/protocol/reply_sequence.h"

#include "mysql/protocol/packet_codec.h"

namespace client_robot::mysql {

void ReplyReader::Start(ReplyShape shape, Reply& reply) {
  // TakeHeader leaves the kind alone when it is already kRows, so one left from the previous reply
  // would mislabel this one.
  reply.kind = Reply::Kind::kOk;
  reply.ok = OkPacket{};
  reply.rows = 0;
  reply.first_integer.reset();
  shape_ = shape;
  state_ = State::kHeader;
  sequence_ = 1;
  remaining_ = 0;
  column_count_ = 0;
}

Result<ReplyReader::Step> ReplyReader::Read(std::span<const uint8_t> bytes, Reply& reply) {
  Step step;
  while (true) {
    auto extracted = ExtractPayload(bytes.subspan(step.consumed), sequence_, joined_);
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    if (!extracted->complete) return step;
    step.consumed += extracted->consumed;
    // An empty payload has to stop here, because TakeHeader and TakeRow read p[0] unchecked.
    if (extracted->payload.empty()) return std::unexpected(MalformedPacket());
    auto taken = Take(extracted->payload, reply);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) {
      step.done = true;
      return step;
    }
  }
}

Result<bool> ReplyReader::Take(std::span<const uint8_t> p, Reply& reply) {
  switch (state_) {
    case State::kHeader: return TakeHeader(p, reply);
    case State::kColumns:
      // With three columns `remaining_` runs 3, 2, 1 and gives the indexes 0, 1, 2.
      if (!ParseColumnDefinition(p, columns_[column_count_ - remaining_])) {
        return std::unexpected(MalformedPacket());
      }
      if (--remaining_ == 0) state_ = State::kColumnsEnd;
      return false;
    case State::kColumnsEnd:
      // An EOF packet must stand between definitions and rows, so the connection must not have
      // negotiated leaving it out.
      if (!IsEofPacket(p)) return std::unexpected(MalformedPacket());
      state_ = State::kRows;
      return false;
    case State::kRows: return TakeRow(p, reply);
    case State::kPrepareParams:
      // The definitions of a prepared statement are counted, not decoded.
      if (--remaining_ == 0) state_ = State::kPrepareParamsEnd;
      return false;
    case State::kPrepareParamsEnd:
      if (!IsEofPacket(p)) return std::unexpected(MalformedPacket());
      return AfterPrepareParams(reply);
    case State::kPrepareColumns:
      if (--remaining_ == 0) state_ = State::kPrepareColumnsEnd;
      return false;
    case State::kPrepareColumnsEnd:
      if (!IsEofPacket(p)) return std::unexpected(MalformedPacket());
      return true;
  }
  return std::unexpected(MalformedPacket());
}

Result<bool> ReplyReader::TakeHeader(std::span<const uint8_t> p, Reply& reply) {
  if (p[0] == kErrMarker) {
    reply.kind = Reply::Kind::kError;
    reply.error = ParseErrorPacket(p);
    return true;
  }
  if (shape_ == ReplyShape::kPrepared) {
    auto prepared = ParsePrepareOk(p);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    reply.kind = Reply::Kind::kPrepared;
    reply.prepared = *prepared;
    if (prepared->params > 0) {
      remaining_ = prepared->params;
      state_ = State::kPrepareParams;
      return false;
    }
    return AfterPrepareParams(reply);
  }
  if (p[0] == kOkMarker) {
    auto ok = ParseOkPacket(p);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // After rows, a further result keeps the reply one of rows.
    if (reply.kind != Reply::Kind::kRows) reply.kind = Reply::Kind::kOk;
    reply.ok = *ok;
    // When more results are announced the state is still kHeader, so the next payload is read as a
    // new header within the same reply.
    return (ok->status & kServerMoreResultsExist) == 0;
  }
  // A local file request cannot be answered here: the commands sent after this one
  // would be read as the file.
  if (p[0] == kLocalInfileMarker) return std::unexpected(MalformedPacket());
  PayloadReader r(p);
  const uint64_t count = r.LengthEncodedInt();
  // A count of 0 would make `--remaining_` wrap around, and 0xFFFF bounds the column storage one
  // result can claim.
  if (!r.ok() || !r.AtEnd() || count == 0 || count > 0xFFFF) {
    return std::unexpected(MalformedPacket());
  }
  column_count_ = static_cast<size_t>(count);
  if (columns_.size() < column_count_) columns_.resize(column_count_);
  remaining_ = column_count_;
  state_ = State::kColumns;
  reply.kind = Reply::Kind::kRows;
  return false;
}

Result<bool> ReplyReader::TakeRow(std::span<const uint8_t> p, Reply& reply) {
  if (p[0] == kErrMarker) {
    reply.kind = Reply::Kind::kError;
    reply.error = ParseErrorPacket(p);
    return true;
  }
  if (IsEofPacket(p)) {
    reply.ok = OkPacket{.status = EofStatus(p)};
    if ((reply.ok.status & kServerMoreResultsExist) == 0) return true;
    state_ = State::kHeader;
    return false;
  }
  // Only the first row of the reply is decoded, for first_integer; later rows, those of further
  // results included, are just counted.
  if (++reply.rows == 1) {
    const std::span<const ColumnDef> columns(columns_.data(), column_count_);
    auto decoded = shape_ == ReplyShape::kBinaryResult
                       ? DecodeBinaryRow(p, columns, cells_, scratch_)
                       : DecodeTextRow(p, columns, cells_, scratch_);
    if (!decoded) {
      // A value that does not read as its type leaves the stream in step; a row that
      // does not hold together does not.
      if (decoded.error().text() == kMalformedPacket) return std::unexpected(MalformedPacket());
    } else if (const auto* value = std::get_if<int64_t>(&cells_.front())) {
      reply.first_integer = *value;
    }
  }
  return false;
}

bool ReplyReader::AfterPrepareParams(const Reply& reply) {
  if (reply.prepared.columns == 0) return true;
  remaining_ = reply.prepared.columns;
  state_ = State::kPrepareColumns;
  return false;
}

ReplySequence::ReplySequence(size_t capacity) : awaited_(capacity) {}

bool ReplySequence::Expect(ReplyShape shape, uint32_t tag) {
  // At capacity 4 with head 3 and two awaited, the new entry goes to slot (3 + 2) % 4 = 1. A
  // capacity of 0 counts as full here, which keeps the modulo below from dividing by zero.
  if (count_ == awaited_.size()) return false;
  awaited_[(head_ + count_) % awaited_.size()] = Entry{shape, tag};
  ++count_;
  return true;
}

void ReplySequence::Clear() {
  head_ = 0;
  count_ = 0;
  started_ = false;
}

Result<ReplyReader::Step> ReplySequence::Read(std::span<const uint8_t> bytes, Reply& reply) {
  if (count_ == 0) {
    if (bytes.empty()) return ReplyReader::Step{};
    return std::unexpected(MalformedPacket());
  }
  const Entry& oldest = awaited_[head_];
  // Start runs once per reply; a later call with more bytes must resume where the reader stopped.
  if (!started_) {
    reader_.Start(oldest.shape, reply);
    started_ = true;
  }
  auto step = reader_.Read(bytes, reply);
  if (!step) return step;
  if (step->done) {
    // The tag is filled in only now, so until the reply is done `reply` may still show an earlier
    // one.
    reply.tag = oldest.tag;
    head_ = (head_ + 1) % awaited_.size();
    --count_;
    started_ = false;
  }
  return step;
}

}  // namespace client_robot::mysql
