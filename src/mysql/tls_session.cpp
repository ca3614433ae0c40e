#include "mysql/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "mysql/openssl_memory.h"

namespace client_robot::mysql {

namespace {

// What the BIO beneath a session knows about the plain stream under it.
struct StreamLink {
  ByteStream* plain = nullptr;
  bool read_while_writing = false;  // the current write is a WriteAllReading
  size_t bytes_written = 0;  // raw bytes that went out during the current write
  bool failed = false;       // the plain stream failed during the current call
  StreamIo failure;
};

int LinkWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* link = static_cast<StreamLink*>(BIO_get_data(bio));
  StreamIo io = link->read_while_writing ? link->plain->WriteAllReading(data, size)
                                         : link->plain->WriteAll(data, size);
  link->bytes_written += io.bytes;
  if (io.bytes == size) {
    *written = size;
    return 1;
  }
  link->failed = true;
  link->failure = std::move(io);
  *written = 0;
  return 0;
}

int LinkRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* link = static_cast<StreamLink*>(BIO_get_data(bio));
  StreamIo io = link->plain->ReadSome(data, size);
  if (io.bytes == 0) {
    link->failed = true;
    link->failure = std::move(io);
    *read = 0;
    return 0;
  }
  *read = io.bytes;
  return 1;
}

long LinkControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Writes go out at once, so there is never anything to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int LinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* LinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "client_robot stream");
    BIO_meth_set_write_ex(m, LinkWrite);
    BIO_meth_set_read_ex(m, LinkRead);
    BIO_meth_set_ctrl(m, LinkControl);
    BIO_meth_set_create(m, LinkCreate);
    return m;
  }();
  return method;
}

// The reason of the newest error on the thread's OpenSSL error queue, with the
// certificate check's own reason when that failed.
std::string TlsErrorText(const SSL* ssl) {
  const unsigned long code = ERR_peek_last_error();
  std::string text = "tls: ";
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  text += reason != nullptr ? reason : "handshake failed";
  if (ssl != nullptr && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(verify);
    }
  }
  ERR_clear_error();
  return text;
}

bool IsIpAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> plain, SSL* ssl) : plain_(std::move(plain)), ssl_(ssl) {
    link_.plain = plain_.get();
    BIO* bio = BIO_new(LinkMethod());
    BIO_set_data(bio, &link_);
    SSL_set_bio(ssl_, bio, bio);
  }
  ~TlsStream() override { SSL_free(ssl_); }

  SSL* ssl() const { return ssl_; }

  // Runs the handshake; the failure says whether TLS or the stream beneath failed.
  std::expected<void, TlsContext::HandshakeFailure> Connect() {
    StartCall();
    if (SSL_connect(ssl_) == 1) return {};
    if (link_.failed) {
      return std::unexpected(
          TlsContext::HandshakeFailure{std::move(link_.failure.error), true, link_.failure.eof});
    }
    return std::unexpected(TlsContext::HandshakeFailure{TlsErrorText(ssl_), false, false});
  }

  StreamIo ReadSome(void* data, size_t size) override {
    StartCall();
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_, data, size, &n);
    if (rc == 1) return StreamIo{n, false, {}};
    if (link_.failed) return StreamIo{0, link_.failure.eof, std::move(link_.failure.error)};
    if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return StreamIo{0, true, {}};
    return StreamIo{0, false, TlsErrorText(nullptr)};
  }

  StreamIo WriteAll(const void* data, size_t size) override {
    StartCall();
    size_t n = 0;
    if (SSL_write_ex(ssl_, data, size, &n) == 1 && n == size) return StreamIo{size, false, {}};
    StreamIo out;
    // Nothing reached the server only when not one raw byte went out.
    if (link_.bytes_written > 0) out.bytes = std::min(std::max<size_t>(n, 1), size - 1);
    out.error = link_.failed ? std::move(link_.failure.error) : TlsErrorText(nullptr);
    return out;
  }

  // The records go out through the plain stream's WriteAllReading: what the server sends
  // meanwhile waits there, still encrypted, for the next reads.
  StreamIo WriteAllReading(const void* data, size_t size) override {
    link_.read_while_writing = true;
    StreamIo io = WriteAll(data, size);
    link_.read_while_writing = false;
    return io;
  }

  bool WaitReadable(std::chrono::nanoseconds timeout) override {
    if (SSL_has_pending(ssl_) == 1) return true;
    return plain_->WaitReadable(timeout);
  }

  void Close() override { plain_->Close(); }

 private:
  void StartCall() {
    ERR_clear_error();
    link_.failed = false;
    link_.bytes_written = 0;
  }

  std::unique_ptr<ByteStream> plain_;
  StreamLink link_;
  SSL* ssl_;
};

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::Create(TlsMode mode, const std::string& ca_file) {
  UseRecyclingOpenSslAllocator();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::unexpected(Error(TlsErrorText(nullptr)));
  std::unique_ptr<TlsContext> context(new TlsContext(ctx, mode));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Reads take whole records and what follows them in one receive, not a header and
  // then a body.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (VerifiesCertificate(mode)) {
    if (SSL_CTX_load_verify_file(ctx, ca_file.c_str()) != 1) {
      return std::unexpected(
          Error("tls: cannot load CA file " + ca_file + ": " + TlsErrorText(nullptr).substr(5)));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::expected<std::unique_ptr<ByteStream>, TlsContext::HandshakeFailure> TlsContext::Handshake(
    std::unique_ptr<ByteStream> plain, const std::string& host) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return std::unexpected(HandshakeFailure{TlsErrorText(nullptr)});
  auto stream = std::make_unique<TlsStream>(std::move(plain), ssl);
  const bool ip = IsIpAddress(host);
  bool ok = true;
  if (!ip) ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (ok && mode_ == TlsMode::kVerifyIdentity) {
    ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
            : SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return std::unexpected(HandshakeFailure{TlsErrorText(nullptr)});
  if (auto connected = stream->Connect(); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return stream;
}

}  // namespace client_robot::mysql
