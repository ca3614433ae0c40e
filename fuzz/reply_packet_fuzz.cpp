// The server's OK, ERR and EOF packets and the reply to a prepare, each read from the
// same bytes.

#include <cstddef>
#include <cstdint>

#include "database/protocol/command.h"
#include "database/protocol/reply.h"
#include "fuzz_support.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto payload = fuzz::Bytes(data, size);
  (void)db::ParseOkPacket(payload);
  if (!payload.empty() && payload[0] == db::kErrMarker) {
    const db::ServerError error = db::ParseErrorPacket(payload);
    fuzz::Touch(error.message);
    fuzz::Touch(error.sql_state);
    fuzz::Touch(error.Text());
  }
  if (db::IsEofPacket(payload)) (void)db::EofStatus(payload);
  (void)db::ParsePrepareOk(payload);
  return 0;
}
