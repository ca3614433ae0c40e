#pragma once
// Encoding of the client's commands. Each function appends one payload to `out`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mysql/error.h"
#include "mysql/value.h"

namespace client_robot::mysql {

enum Command : uint8_t {
  kComQuit = 0x01,
  kComQuery = 0x03,
  kComPing = 0x0E,
  kComStmtPrepare = 0x16,
  kComStmtExecute = 0x17,
  kComStmtClose = 0x19,
};

void AppendSimpleCommand(std::string& out, Command command);
void AppendComQuery(std::string& out, std::string_view sql);
void AppendComStmtPrepare(std::string& out, std::string_view sql);
void AppendComStmtClose(std::string& out, uint32_t statement_id);

// COM_STMT_EXECUTE with the parameters bound: integers as LONGLONG, texts as strings,
// date-times as strings in local time, nulls as NULL. Fails (leaving `out` partly
// written) for a date-time that cannot be written.
Result<void> AppendComStmtExecute(std::string& out, uint32_t statement_id,
                                  std::span<const Param> params);

// The reply to COM_STMT_PREPARE (COM_STMT_PREPARE_OK).
struct PrepareOk {
  uint32_t statement_id = 0;
  uint16_t columns = 0;
  uint16_t params = 0;
};
Result<PrepareOk> ParsePrepareOk(std::span<const uint8_t> payload);

}  // namespace client_robot::mysql
