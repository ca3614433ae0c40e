#pragma once
// How a connection uses TLS, named as MySQL and MariaDB clients name it.

#include <optional>
#include <string_view>

namespace client_robot::mysql {

enum class TlsMode {
  kDisabled,        // no TLS: the plain handshake, TLS not even asked for
  kRequired,        // encrypted, the server's certificate not checked
  kVerifyCa,        // encrypted, the certificate chain checked against a CA file
  kVerifyIdentity,  // as kVerifyCa, and the certificate must name the host
};

// "DISABLED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY" in any letter case.
std::optional<TlsMode> ParseTlsMode(std::string_view text);
// The upper-case name.
std::string_view TlsModeName(TlsMode mode);

inline bool VerifiesCertificate(TlsMode mode) {
  return mode == TlsMode::kVerifyCa || mode == TlsMode::kVerifyIdentity;
}

}  // namespace client_robot::mysql
