#pragma once
// The replies to commands sent one after the other without waiting: each reply is read
// from the received bytes as they come, however they are cut, and matched in order to the
// command it answers. Pure code over byte buffers: the caller receives the bytes and says
// which replies it expects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mysql/error.h"
#include "mysql/protocol/command.h"
#include "mysql/protocol/reply.h"
#include "mysql/value.h"

namespace client_robot::mysql {

// What a command's reply may hold.
enum class ReplyShape : uint8_t {
  kTextResult,    // a text statement: OK, ERR, or rows in the text protocol (dropped)
  kBinaryResult,  // an executed prepared statement: OK, ERR, or rows in the binary protocol
  kPrepared,      // COM_STMT_PREPARE: PREPARE_OK with its definitions, or ERR
};

// One whole reply. Reused from one reply to the next, so that reading allocates nothing
// once its storage has grown (but for the texts of errors).
struct CommandReply {
  enum class Kind : uint8_t { kOk, kError, kRows, kPrepared };
  Kind kind = Kind::kOk;
  uint32_t tag = 0;   // the tag its command was expected with
  OkPacket ok;        // kOk: the OK packet; kRows: the status of the end of the rows
  ServerError error;  // kError
  uint64_t rows = 0;  // kRows: the rows read
  std::optional<int64_t> first_integer;  // kRows: the first row's first value, an integer
  PrepareOk prepared;                    // kPrepared
};

// Reads one reply, packet by packet, from bytes given in any pieces.
class ReplyReader {
 public:
  struct Step {
    size_t consumed = 0;  // bytes of the input taken: whole packets only
    bool done = false;    // the reply is complete in `reply`
  };

  // Starts reading into `reply` the reply to a command of `shape`; its first packet has
  // sequence 1.
  void Start(ReplyShape shape, CommandReply& reply);
  // Takes the reply's packets off the front of `bytes`. Fails when they cannot belong to
  // it (a sequence gap, a malformed packet, a local file request): the stream is then out
  // of step and the connection cannot be used again.
  Result<Step> Read(std::span<const uint8_t> bytes, CommandReply& reply);
  // No packet of the reply begun has been taken yet.
  bool AtFirstPacket() const { return sequence_ == 1; }

 private:
  enum class State : uint8_t {
    kHeader,
    kColumns,
    kColumnsEnd,
    kRows,
    kPrepareParams,
    kPrepareParamsEnd,
    kPrepareColumns,
    kPrepareColumnsEnd,
  };
  // Handles one payload; true when it completed the reply.
  Result<bool> Take(std::span<const uint8_t> payload, CommandReply& reply);
  Result<bool> TakeHeader(std::span<const uint8_t> payload, CommandReply& reply);
  Result<bool> TakeRow(std::span<const uint8_t> payload, CommandReply& reply);
  // After the parameter definitions of a prepared statement: its column definitions, or
  // the end of the reply.
  bool AfterPrepareParams(const CommandReply& reply);

  ReplyShape shape_ = ReplyShape::kTextResult;
  State state_ = State::kHeader;
  uint8_t sequence_ = 1;
  size_t remaining_ = 0;  // definitions still to come
  size_t column_count_ = 0;
  std::vector<ColumnDef> columns_;
  std::vector<Cell> cells_;
  std::string scratch_;
  std::string joined_;
};

// The replies awaited on one connection, oldest first, each with the tag of its command.
// Holds at most `capacity` of them, so its memory is fixed once made.
class ReplySequence {
 public:
  explicit ReplySequence(size_t capacity);

  // Awaits the reply to the command just sent; false (nothing changed) when full.
  bool Expect(ReplyShape shape, uint32_t tag);
  size_t Awaited() const { return count_; }
  size_t capacity() const { return awaited_.size(); }
  // Forgets every awaited reply (the connection is gone).
  void Clear();

  // Reads the oldest awaited reply from the front of `bytes`; when done it is in `reply`
  // with its tag and no longer awaited. Bytes when nothing is awaited fail as malformed.
  Result<ReplyReader::Step> Read(std::span<const uint8_t> bytes, CommandReply& reply);
  // No packet of the oldest awaited reply has been taken yet.
  bool OldestUntouched() const { return !started_ || reader_.AtFirstPacket(); }

 private:
  struct Entry {
    ReplyShape shape = ReplyShape::kTextResult;
    uint32_t tag = 0;
  };
  std::vector<Entry> awaited_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool started_ = false;  // the reader has begun the oldest reply
  ReplyReader reader_;
};

}  // namespace client_robot::mysql
