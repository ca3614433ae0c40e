// The packet framing of a received byte stream: every payload taken off it in turn,
// with split payloads joined.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mysql/protocol/packet_codec.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t sequence = data[0];
  auto stream = fuzz::Bytes(data + 1, size - 1);
  std::string joined;
  while (!stream.empty()) {
    auto extracted = mysql::ExtractPayload(stream, sequence, joined);
    if (!extracted || !extracted->complete || extracted->consumed == 0) break;
    fuzz::Touch(mysql::AsText(extracted->payload));
    stream = stream.subspan(extracted->consumed);
  }
  // The primitive readers over the same bytes.
  mysql::PayloadReader r(fuzz::Bytes(data, size));
  while (r.ok() && !r.AtEnd()) {
    bool is_null = false;
    fuzz::Touch(r.LengthEncodedString(&is_null));
    fuzz::Touch(r.NulTerminated());
    (void)r.Int3();
  }
  return 0;
}
