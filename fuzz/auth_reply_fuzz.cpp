// The server's replies during authentication: the switch request (0xFE, plug-in name,
// scramble), caching_sha2_password's more-data packets, and the public key reply whose
// PEM block encrypts the password. The switch request is read as the connection reads
// it, then answered through the plug-in responses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mysql/auth.h"
#include "mysql/protocol/packet_codec.h"
#include "mysql/protocol/reply.h"

using namespace client_robot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto payload = fuzz::Bytes(data, size);
  if (payload.empty()) return 0;
  constexpr std::string_view kPassword = "fuzz-password";
  std::string plugin(mysql::kCachingSha2Plugin);
  std::string scramble = "0123456789abcdefghij";
  switch (payload[0]) {
    case mysql::kEofMarker: {
      if (payload.size() == 1) {
        plugin = mysql::kOldPasswordPlugin;
        scramble.clear();
      } else {
        mysql::PayloadReader r(payload.subspan(1));
        plugin = r.NulTerminated();
        std::string_view rest = r.Rest();
        if (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
        scramble = rest;
      }
      auto response = mysql::AuthResponse(plugin, scramble, kPassword);
      if (response) fuzz::Touch(*response);
      break;
    }
    case mysql::kAuthMoreData: {
      // A public key reply (or sha256_password's first reply) after the marker.
      auto encrypted = mysql::EncryptPassword(
          kPassword, scramble, mysql::AsText(payload.subspan(1)), "No Pem data found, data: ");
      if (encrypted) fuzz::Touch(*encrypted);
      break;
    }
    default: {
      auto response = mysql::AuthResponse(plugin, mysql::AsText(payload), kPassword);
      if (response) fuzz::Touch(*response);
      break;
    }
  }
  return 0;
}
