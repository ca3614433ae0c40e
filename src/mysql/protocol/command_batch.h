#pragma once
// Several commands in one write buffer. Each command begins an exchange of its own, so
// each is framed from sequence number 0; the server reads them in order and answers them
// in order. Pure functions over the buffer: nothing is sent here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mysql/error.h"
#include "mysql/value.h"

namespace client_robot::mysql {

// Starts a command at the end of `out`: reserves its packet header and returns where the
// command begins. Its payload is then appended to `out` (AppendComQuery, ...).
size_t OpenCommand(std::string& out);

// Frames the command that OpenCommand began at `start`, from sequence number 0. A payload
// longer than this client sends (kMaxSendPayload) is refused and the command taken off
// `out` again, which then ends where it did before OpenCommand.
Result<void> CloseCommand(std::string& out, size_t start);

// Appends one command: the text statement `sql`.
Result<void> AppendTextCommand(std::string& out, std::string_view sql);

// Appends the three commands that run a prepared statement in a transaction of its own:
// START TRANSACTION, the execute of `statement_id` with `params`, COMMIT. On failure (a
// value that cannot be written, a payload too long) nothing is appended.
Result<void> AppendStatementTransaction(std::string& out, uint32_t statement_id,
                                        std::span<const Param> params);

}  // namespace client_robot::mysql
