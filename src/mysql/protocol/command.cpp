/*
 * Builds command payloads at the end of the caller's buffer and reads the reply to a prepare. The
 * id that ParsePrepareOk returns is what the execute and close commands name. Packet headers are
 * not written here, so the caller has to frame each payload, as OpenCommand and CloseCommand do.
 */
#include "mysql/protocol/command.h"

#include "mysql/protocol/datetime_codec.h"
#include "mysql/protocol/packet_codec.h"
#include "mysql/protocol/reply.h"

namespace client_robot::mysql {

void AppendSimpleCommand(std::string& out, Command command) { AppendInt1(out, command); }

void AppendComQuery(std::string& out, std::string_view sql) {
  AppendInt1(out, kComQuery);
  out.append(sql);
}

void AppendComStmtPrepare(std::string& out, std::string_view sql) {
  AppendInt1(out, kComStmtPrepare);
  out.append(sql);
}

void AppendComStmtClose(std::string& out, uint32_t statement_id) {
  AppendInt1(out, kComStmtClose);
  AppendInt4(out, statement_id);
}

// The payload is a fixed head, the null bitmap, one type pair for each parameter, then the values.
// The number of parameters is not written, so `params` has to match what the prepare reply
// reported.
Result<void> AppendComStmtExecute(std::string& out, uint32_t statement_id,
                                  std::span<const Param> params) {
  AppendInt1(out, kComStmtExecute);
  AppendInt4(out, statement_id);
  AppendInt1(out, 0);  // no cursor
  AppendInt4(out, 1);  // iteration count
  if (params.empty()) return {};

  const size_t bitmap_at = out.size();
  // One bit for each parameter, rounded up to whole bytes: 8 parameters take 1 byte, 9 take 2. The
  // place is kept as an index because later appends may move the buffer.
  out.append((params.size() + 7) / 8, '\0');
  AppendInt1(out, 1);  // new parameters bound: the types follow
  for (size_t i = 0; i < params.size(); ++i) {
    uint8_t type = kTypeString;
    if (std::holds_alternative<Null>(params[i])) {
      type = kTypeNull;
      // Parameter 10 sets bit 2 of byte 1.
      out[bitmap_at + i / 8] = static_cast<char>(out[bitmap_at + i / 8] | (1 << (i % 8)));
    } else if (std::holds_alternative<int64_t>(params[i])) {
      type = kTypeLongLong;
    }
    AppendInt1(out, type);
    AppendInt1(out, 0);  // signed
  }
  // A null matches no branch and adds no bytes: its bitmap bit already tells the server.
  for (const Param& p : params) {
    if (const auto* i = std::get_if<int64_t>(&p)) {
      AppendInt8(out, static_cast<uint64_t>(*i));
    } else if (const auto* s = std::get_if<std::string_view>(&p)) {
      AppendLengthEncodedString(out, *s);
    } else if (const auto* dt = std::get_if<DateTime>(&p)) {
      // The text is at most 29 bytes, so its length fits the one-byte form.
      const size_t length_at = out.size();
      out.push_back('\0');
      if (auto r = AppendDateTimeParam(out, *dt); !r) return r;
      // Fills in the byte reserved above, not counting that byte itself: "2024-05-01" gives 10.
      out[length_at] = static_cast<char>(out.size() - length_at - 1);
    }
  }
  return {};
}

Result<PrepareOk> ParsePrepareOk(std::span<const uint8_t> payload) {
  PayloadReader r(payload);
  // An error packet also ends up here as malformed, so a caller that wants the server's own error
  // has to look for it first.
  if (r.Int1() != kOkMarker) return std::unexpected(MalformedPacket());
  PrepareOk ok;
  ok.statement_id = r.Int4();
  ok.columns = r.Int2();
  ok.params = r.Int2();
  if (!r.ok()) return std::unexpected(MalformedPacket());
  return ok;
}

}  // namespace client_robot::mysql
