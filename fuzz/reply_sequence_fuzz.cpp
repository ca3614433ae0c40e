// The replies of commands sent one after the other: bytes cut into pieces of any size,
// matched in order to the replies awaited. Every reply comes out with the tag of the
// oldest awaited one, and no read takes more bytes than it was given.
//
// Input: the number of replies awaited (first byte, 1 to 16), the size of the pieces
// (second byte, 1 to 256), then one byte per awaited reply choosing its shape, then the
// received bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mysql/protocol/packet_codec.h"
#include "mysql/protocol/reply_sequence.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t awaited = data[0] % 16 + 1;
  const size_t piece = size_t{data[1]} + 1;
  if (size < 2 + awaited) return 0;
  mysql::ReplySequence sequence(awaited);
  for (size_t i = 0; i < awaited; ++i) {
    const auto shape = static_cast<mysql::ReplyShape>(data[2 + i] % 3);
    if (!sequence.Expect(shape, static_cast<uint32_t>(i))) __builtin_trap();
  }
  const auto stream = fuzz::Bytes(data + 2 + awaited, size - 2 - awaited);
  std::string pending;
  mysql::Reply reply;
  uint32_t next_tag = 0;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(piece, stream.size() - at);
    pending.append(mysql::AsText(stream.subspan(at, n)));
    at += n;
    while (true) {
      auto step = sequence.Read(mysql::AsBytes(pending), reply);
      if (!step) return 0;
      if (step->consumed > pending.size()) __builtin_trap();
      pending.erase(0, step->consumed);
      if (!step->done) break;
      if (reply.tag != next_tag++) __builtin_trap();
      fuzz::Touch(reply.error.message);
      fuzz::Touch(reply.error.sql_state);
      if (sequence.Awaited() != awaited - next_tag) __builtin_trap();
    }
  }
  return 0;
}
