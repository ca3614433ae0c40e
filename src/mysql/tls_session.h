#pragma once
// TLS for connections: the client context of a database handle (made once, shared by
// all its connections) and the TLS session that it runs over a connection's socket.
//
// The session reads and writes through the plain stream beneath it, not through a
// file descriptor, so it works the same over any socket layer.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mysql/byte_stream.h"
#include "mysql/error.h"
#include "mysql/tls_mode.h"

struct ssl_ctx_st;

namespace client_robot::mysql {

class TlsContext {
 public:
  // TLS 1.2 or later; for kVerifyCa and kVerifyIdentity the server's chain must lead
  // to a certificate of `ca_file` (PEM). Not for kDisabled.
  static Result<std::unique_ptr<TlsContext>> Create(TlsMode mode, const std::string& ca_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  TlsMode mode() const { return mode_; }

  struct HandshakeFailure {
    std::string cause;
    // The stream beneath failed (the cause is its own), rather than TLS refusing.
    bool stream_failed = false;
    bool eof = false;
  };

  // Runs the client side of the TLS handshake over `plain` with the server `host`
  // (a name or an IP address): the name goes out as SNI unless it is an address, and
  // under kVerifyIdentity the certificate must carry it.
  std::expected<std::unique_ptr<ByteStream>, HandshakeFailure> Handshake(
      std::unique_ptr<ByteStream> plain, const std::string& host) const;

 private:
  TlsContext(ssl_ctx_st* ctx, TlsMode mode) : ctx_(ctx), mode_(mode) {}
  ssl_ctx_st* ctx_;
  TlsMode mode_;
};

}  // namespace client_robot::mysql
