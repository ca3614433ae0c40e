// The server's OK, ERR and EOF packets and the reply to a prepare, each read from the
// same bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "mysql/protocol/command.h"
#include "mysql/protocol/reply.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto payload = fuzz::Bytes(data, size);
  (void)mysql::ParseOkPacket(payload);
  if (!payload.empty() && payload[0] == mysql::kErrMarker) {
    const mysql::ServerError error = mysql::ParseErrorPacket(payload);
    fuzz::Touch(error.message);
    fuzz::Touch(error.sql_state);
    fuzz::Touch(error.Text());
  }
  if (mysql::IsEofPacket(payload)) (void)mysql::EofStatus(payload);
  (void)mysql::ParsePrepareOk(payload);
  return 0;
}
