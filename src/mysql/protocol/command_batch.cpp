/*
 * Frames commands one after another in a single buffer. OpenCommand reserves a blank header, the
 * caller appends the payload, and CloseCommand measures it and fills in the header. The payload is
 * taken to run to the end of the buffer, so a command must be closed before the next one is
 * opened.
 */
#include "mysql/protocol/command_batch.h"

#include "mysql/protocol/command.h"
#include "mysql/protocol/packet_codec.h"

namespace client_robot::mysql {

size_t OpenCommand(std::string& out) {
  const size_t start = out.size();
  out.append(kPacketHeaderSize, '\0');
  return start;
}

Result<void> CloseCommand(std::string& out, size_t start) {
  const size_t payload = out.size() - start - kPacketHeaderSize;
  if (payload > kMaxSendPayload) {
    // Cuts off header and payload together; commands framed earlier in the buffer stay.
    out.resize(start);
    return std::unexpected(Error(std::string(kPacketTooLarge)));
  }
  // kMaxSendPayload is below one packet's largest payload: a sent command is never split.
  static_assert(kMaxSendPayload < kMaxPacketPayload);
  // The length goes out low byte first: a payload of 300 bytes gives 0x2C, 0x01, 0x00.
  out[start] = static_cast<char>(payload & 0xFF);
  out[start + 1] = static_cast<char>((payload >> 8) & 0xFF);
  out[start + 2] = static_cast<char>((payload >> 16) & 0xFF);
  out[start + 3] = 0;
  return {};
}

Result<void> AppendTextCommand(std::string& out, std::string_view sql) {
  const size_t start = OpenCommand(out);
  AppendComQuery(out, sql);
  return CloseCommand(out, start);
}

Result<void> AppendStatementTransaction(std::string& out, uint32_t statement_id,
                                        std::span<const Param> params) {
  const size_t before = out.size();
  if (auto begin = AppendTextCommand(out, "START TRANSACTION"); !begin) return begin;
  const size_t execute = OpenCommand(out);
  auto encoded = AppendComStmtExecute(out, statement_id, params);
  if (encoded) encoded = CloseCommand(out, execute);
  if (encoded) encoded = AppendTextCommand(out, "COMMIT");
  // A failed encoding leaves part of the execute behind a complete START TRANSACTION. Cutting back
  // to `before` removes both, so the buffer never opens a transaction without its COMMIT.
  if (!encoded) out.resize(before);
  return encoded;
}

}  // namespace client_robot::mysql
