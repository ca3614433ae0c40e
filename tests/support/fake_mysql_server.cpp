/*
 * Plays the server side of the MySQL protocol so that tests can script what a client meets. Run
 * accepts connections up to a limit and gives each a thread, on which the script drives a
 * FakeSession. Outgoing payloads are framed by Send and pass through SendRaw to the socket or to
 * TLS; incoming bytes collect in buffer_, from which Receive cuts whole packets. Unexpected client
 * behaviour is noted as a failure instead of thrown, and Finish joins the threads and returns the
 * notes of all sessions. The password checks and the RSA key let scripts verify logins without a
 * real server.
 */
#include "support/fake_mysql_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>

#include "mysql/protocol/packet_codec.h"

namespace client_robot::testing {

using mysql::AppendInt1;
using mysql::AppendInt2;
using mysql::AppendInt4;
using mysql::AppendLengthEncodedInt;
using mysql::AppendNulTerminated;

namespace {

// The few places where Winsock differs from BSD sockets.
#ifdef _WIN32
using ssize_t = int;
// Winsock has no such flags; as zeros they leave the shared socket calls unchanged.
constexpr int MSG_NOSIGNAL = 0;
constexpr int SOCK_CLOEXEC = 0;
constexpr int SHUT_RDWR = SD_BOTH;
int CloseSocket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
// INVALID_SOCKET becomes -1, so that the accept loop can test for a negative descriptor on both
// platforms.
int AcceptSocket(int listen_fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
// Winsock refuses socket calls until WSAStartup has run, so the server's constructor calls this
// first.
void StartSockets() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}
// Winsock takes this timeout as a count of milliseconds, while the other platforms take a timeval.
void SetReceiveTimeout(int fd, int seconds) {
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
}
#else
int CloseSocket(int fd) { return ::close(fd); }
int AcceptSocket(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }
void StartSockets() {}
void SetReceiveTimeout(int fd, int seconds) {
  timeval timeout{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}
#endif

// The TLS flag is left out, so a default greeting offers no TLS; TlsCapabilities adds it.
constexpr uint32_t kUsualCapabilities =
    mysql::kClientLongPassword | mysql::kClientLongFlag | mysql::kClientConnectWithDb |
    mysql::kClientLocalFiles | mysql::kClientProtocol41 | mysql::kClientTransactions |
    mysql::kClientSecureConnection | mysql::kClientMultiStatements | mysql::kClientMultiResults |
    mysql::kClientPluginAuth | mysql::kClientPluginAuthLenencClientData;

// Hashes a followed by b as if they were one string, so the order of the arguments matters to the
// callers.
std::string Digest(const EVP_MD* md, std::string_view a, std::string_view b = {}) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The result keeps the length of a, and bytes beyond the end of b stay as they were. A response of
// the wrong length therefore gets through here and is refused by the size checks of the callers.
std::string Xor(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] ^= b[i];
  return a;
}

// The server side of TLS: a P-256 key and a certificate signed by itself, made once.
SSL_CTX* ServerTlsContext() {
  // Initialisation of a local static is thread-safe, which matters because sessions on several
  // threads may ask for the context at once. It lives until the process ends.
  static SSL_CTX* const context = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fake mysql server"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to the certificate and the key, so the local ones can
    // be released.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
  }();
  return context;
}

}  // namespace

bool VerifyNativePassword(std::string_view scramble, std::string_view password,
                          std::string_view response) {
  if (password.empty()) return response.empty();
  // The server stores SHA1(SHA1(password)) and recovers SHA1(password) from the reply.
  const std::string stored = Digest(EVP_sha1(), Digest(EVP_sha1(), password));
  // The client sends SHA1(password) XOR SHA1(scramble + stored). Applying the same mask again
  // leaves SHA1(password), and hashing that once more must give the stored value.
  const std::string stage1 = Xor(std::string(response), Digest(EVP_sha1(), scramble, stored));
  return response.size() == 20 && Digest(EVP_sha1(), stage1) == stored;
}

bool VerifyCachingSha2Password(std::string_view scramble, std::string_view password,
                               std::string_view response) {
  if (password.empty()) return response.empty();
  const std::string stored = Digest(EVP_sha256(), Digest(EVP_sha256(), password));
  // The same scheme with SHA-256, but the mask hashes the stored digest before the scramble. In
  // the native order, correct passwords would fail.
  const std::string candidate = Xor(std::string(response), Digest(EVP_sha256(), stored, scramble));
  return response.size() == 32 && Digest(EVP_sha256(), candidate) == stored;
}

// --- FakeSession -----------------------------------------------------------------------

FakeSession::FakeSession(int fd, int index) : fd_(fd), index_(index) {
  // A script waiting for a client that never writes must not hang the test run.
  SetReceiveTimeout(fd_, 10);
}

FakeSession::~FakeSession() { Close(); }

// The TLS object goes before the descriptor it uses. Both members are reset, so the destructor can
// call this again after a script has closed or reset the connection.
void FakeSession::Close() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  ssl_ = nullptr;
  if (fd_ >= 0) CloseSocket(fd_);
  fd_ = -1;
}

long FakeSession::SendSome(const char* data, size_t size) {
  if (ssl_ != nullptr) {
    size_t n = 0;
    return SSL_write_ex(static_cast<SSL*>(ssl_), data, size, &n) == 1 ? static_cast<long>(n) : -1;
  }
  return ::send(fd_, data, size, MSG_NOSIGNAL);
}

// Under TLS a failed read comes back as 0, the value recv gives at end of stream, so the loop in
// Receive stops on it.
long FakeSession::ReceiveSome(char* data, size_t size) {
  if (ssl_ != nullptr) {
    size_t n = 0;
    return SSL_read_ex(static_cast<SSL*>(ssl_), data, size, &n) == 1 ? static_cast<long>(n) : 0;
  }
  return ::recv(fd_, data, size, 0);
}

uint32_t FakeSession::TlsCapabilities() { return kUsualCapabilities | mysql::kClientSsl; }

// Belongs between a greeting that offers TLS and the handshake response. The request takes
// sequence 1, so the response that follows inside TLS has sequence 2.
std::optional<uint32_t> FakeSession::AcceptTls() {
  // Exactly the request's 36 bytes: the TLS handshake follows at once and belongs to
  // the TLS library.
  constexpr size_t kRequestBytes = 4 + 32;
  while (buffer_.size() < kRequestBytes && fd_ >= 0) {
    char chunk[kRequestBytes];
    // Asks only for the bytes still missing. Receive reads in large chunks and could take the
    // start of the TLS handshake into buffer_, where the TLS library would never see it.
    const ssize_t n = ::recv(fd_, chunk, kRequestBytes - buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  auto request = buffer_.size() >= kRequestBytes ? Receive() : std::nullopt;
  if (!request) {
    Fail("no TLS request");
    return std::nullopt;
  }
  mysql::PayloadReader r(mysql::AsBytes(request->payload));
  const uint32_t capabilities = r.Int4();
  const uint32_t max_packet = r.Int4();
  const uint8_t collation = r.Int1();
  const std::string_view filler = r.Bytes(23);
  // The fields read above, 4 + 4 + 1 + 23 bytes, make up the 32-byte payload.
  if (request->sequence != 1 || request->payload.size() != 32 || !r.ok() ||
      (capabilities & mysql::kClientSsl) == 0 || max_packet != 0 || collation != 45 ||
      filler != std::string(23, '\0')) {
    Fail("not a TLS request: sequence " + std::to_string(request->sequence) + ", " +
         std::to_string(request->payload.size()) + " bytes");
    return std::nullopt;
  }
  // The TLS library reads from the socket itself, so anything still buffered here would be missing
  // from its handshake.
  if (!buffer_.empty()) {
    Fail("bytes after the TLS request");
    return std::nullopt;
  }
  SSL* ssl = SSL_new(ServerTlsContext());
  SSL_set_fd(ssl, fd_);
  // Stored before the handshake, so that Close frees it when SSL_accept fails. From here on sends
  // and receives go through TLS.
  ssl_ = ssl;
  if (SSL_accept(ssl) != 1) {
    Fail("TLS handshake failed");
    return std::nullopt;
  }
  return capabilities;
}

void FakeSession::Reset() {
  if (fd_ < 0) return;
  // Lingering with a time of zero makes the close send a reset instead of an orderly end, so the
  // client sees a broken connection.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  Close();
}

// Only records; the script goes on unless its caller returns. The index tells the connections
// apart in the merged list.
void FakeSession::Fail(std::string what) {
  failures_.push_back("connection " + std::to_string(index_) + ": " + std::move(what));
}

// While holding_ is set, bytes are only collected, and FlushWrites sends them together. A failed
// write ends quietly and is not noted as a failure, as scripts may expect the client to hang up.
void FakeSession::SendRaw(std::string_view bytes) {
  if (holding_) {
    held_.append(bytes);
    return;
  }
  while (!bytes.empty() && fd_ >= 0) {
    const long n = SendSome(bytes.data(), bytes.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void FakeSession::FlushWrites() {
  // Must be cleared before SendRaw is called, which would otherwise put the bytes straight back
  // into held_.
  holding_ = false;
  const std::string held = std::move(held_);
  held_.clear();
  SendRaw(held);
}

// The header is the length in three bytes, lowest first, then the sequence: 300 bytes give 2C 01
// 00. Nothing here splits a payload, so it must fit a single packet, below 2^24 - 1 bytes.
void FakeSession::Send(std::string_view payload, uint8_t sequence) {
  std::string packet;
  packet.push_back(static_cast<char>(payload.size() & 0xFF));
  packet.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  packet.push_back(static_cast<char>((payload.size() >> 16) & 0xFF));
  packet.push_back(static_cast<char>(sequence));
  packet.append(payload);
  SendRaw(packet);
}

// One read may bring part of a packet or several at once, so this reads until the header and then
// the payload are complete and leaves the rest in buffer_ for the next call. A closed connection,
// a timeout and an error all give nullopt.
std::optional<FakePacket> FakeSession::Receive() {
  auto fill = [&](size_t need) {
    while (buffer_.size() < need) {
      char chunk[65536];
      const long n = fd_ < 0 ? 0 : ReceiveSome(chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  if (!fill(4)) return std::nullopt;
  const size_t length = static_cast<uint8_t>(buffer_[0]) | (static_cast<uint8_t>(buffer_[1]) << 8) |
                        (static_cast<uint8_t>(buffer_[2]) << 16);
  if (!fill(4 + length)) return std::nullopt;
  FakePacket p{static_cast<uint8_t>(buffer_[3]), buffer_.substr(4, length)};
  buffer_.erase(0, 4 + length);
  return p;
}

// Blocks until the client sends something, closes or the receive timeout passes. A byte that does
// arrive goes into buffer_, so a later Receive still gets the packet whole.
bool FakeSession::ClientClosed() {
  if (!buffer_.empty()) return false;
  char c;
  const long n = fd_ < 0 ? 0 : ReceiveSome(&c, 1);
  if (n == 1) buffer_.push_back(c);
  return n == 0;
}

void FakeSession::SendGreeting(const GreetingOptions& o) {
  const uint32_t caps = o.capabilities == 0 ? kUsualCapabilities : o.capabilities;
  std::string p;
  AppendInt1(p, o.protocol_version);
  AppendNulTerminated(p, o.server_version);
  AppendInt4(p, 7);  // connection id
  p.append(o.scramble.substr(0, 8));
  AppendInt1(p, 0);
  // The capability flags travel in two halves, the low 16 bits here and the high 16 after the
  // collation and the status.
  AppendInt2(p, static_cast<uint16_t>(caps & 0xFFFF));
  AppendInt1(p, 45);
  AppendInt2(p, 0x0002);
  AppendInt2(p, static_cast<uint16_t>(caps >> 16));
  // The announced length counts the closing zero byte, so a scramble of 20 bytes is announced as
  // 21.
  AppendInt1(p, static_cast<uint8_t>(o.scramble.size() + 1));
  p.append(10, '\0');
  std::string part2 = o.scramble.size() > 8 ? o.scramble.substr(8) : "";
  // The second part takes at least 13 bytes including its zero: a scramble of 20 leaves 12 and one
  // zero, a shorter one is padded.
  part2.resize(std::max<size_t>(part2.size() + 1, 13), '\0');
  p.append(part2);
  if (!o.plugin.empty()) AppendNulTerminated(p, o.plugin);
  Send(p, 0);
}

std::optional<HandshakeResponse> FakeSession::ReceiveHandshakeResponse(uint8_t sequence) {
  auto packet = Receive();
  if (!packet) {
    Fail("no handshake response");
    return std::nullopt;
  }
  // A wrong sequence is noted, but the packet is still parsed so that the script can look at its
  // fields.
  if (packet->sequence != sequence)
    Fail("handshake response with sequence " + std::to_string(packet->sequence));
  mysql::PayloadReader r(mysql::AsBytes(packet->payload));
  HandshakeResponse h;
  h.capabilities = r.Int4();
  h.max_packet = r.Int4();
  h.collation = r.Int1();
  r.Skip(23);
  h.user = r.NulTerminated();
  // The client's own flags decide how the length of the response is written. Read the wrong way,
  // every later field would be shifted.
  if ((h.capabilities & mysql::kClientPluginAuthLenencClientData) != 0) {
    h.auth_response = r.LengthEncodedString();
  } else {
    h.auth_response = r.Bytes(r.Int1());
  }
  if ((h.capabilities & mysql::kClientConnectWithDb) != 0) h.database = r.NulTerminated();
  if ((h.capabilities & mysql::kClientPluginAuth) != 0) h.plugin = r.NulTerminated();
  // One check at the end covers both a packet that is too short and one with bytes left over.
  if (!r.ok() || !r.AtEnd()) Fail("malformed handshake response");
  return h;
}

void FakeSession::SendOk(uint8_t sequence, uint64_t affected_rows, uint64_t last_insert_id,
                         uint16_t status) {
  std::string p;
  AppendInt1(p, 0x00);
  AppendLengthEncodedInt(p, affected_rows);
  AppendLengthEncodedInt(p, last_insert_id);
  AppendInt2(p, status);
  AppendInt2(p, 0);
  Send(p, sequence);
}

// The client takes the SQL state as exactly five characters after the '#', so a state of another
// length would run into the message or take from it.
void FakeSession::SendError(uint8_t sequence, uint16_t number, std::string_view state,
                            std::string_view message) {
  std::string p;
  AppendInt1(p, 0xFF);
  AppendInt2(p, number);
  p.push_back('#');
  p.append(state);
  p.append(message);
  Send(p, sequence);
}

// The warning count comes before the status here, the reverse of the order in SendOk.
void FakeSession::SendEof(uint8_t sequence, uint16_t status) {
  std::string p;
  AppendInt1(p, 0xFE);
  AppendInt2(p, 0);
  AppendInt2(p, status);
  Send(p, sequence);
}

// The login runs through sequences 0 to 2: greeting, response, OK. Each command then starts again
// at 0, so its reply carries 1.
bool FakeSession::ServeLogin(std::string_view password) {
  GreetingOptions greeting;
  SendGreeting(greeting);
  auto response = ReceiveHandshakeResponse();
  if (!response) return false;
  if (!VerifyNativePassword(greeting.scramble, password, response->auth_response)) {
    Fail("wrong native password response");
    return false;
  }
  SendOk(2);
  if (!ExpectCommand(0x03, "SET NAMES utf8mb4")) return false;
  SendOk(1);
  return true;
}

// An empty text accepts whatever follows the command byte. The test for an empty payload has to
// come first, as the later ones read its first byte.
bool FakeSession::ExpectCommand(uint8_t command, std::string_view text) {
  auto packet = Receive();
  if (!packet) {
    Fail("client closed instead of sending command " + std::to_string(command));
    return false;
  }
  if (packet->sequence != 0 || packet->payload.empty() ||
      static_cast<uint8_t>(packet->payload[0]) != command ||
      (!text.empty() && std::string_view(packet->payload).substr(1) != text)) {
    Fail("expected command " + std::to_string(command) + " '" + std::string(text) + "', got '" +
         packet->payload + "'");
    return false;
  }
  return true;
}

// --- FakeMysqlServer -------------------------------------------------------------------

FakeMysqlServer::FakeMysqlServer(Script script, int max_connections)
    : script_(std::move(script)), max_connections_(max_connections) {
  StartSockets();
  listen_fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reports.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t length = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket and the port are set. Clients that connect before the first
  // accept wait in the listen queue.
  thread_ = std::thread([this] { Run(); });
}

FakeMysqlServer::~FakeMysqlServer() { Finish(); }

// The user is always robot, the name a script can expect in the handshake response.
std::string FakeMysqlServer::Description(std::string_view password,
                                         std::string_view database) const {
  return "robot:" + std::string(password) + "@tcp(" + Address() + ")/" + std::string(database) +
         "?charset=utf8mb4&parseTime=True&loc=Local";
}

void FakeMysqlServer::Run() {
  std::vector<std::thread> sessions;
  for (int i = 0; i < max_connections_; ++i) {
    const int fd = AcceptSocket(listen_fd_);
    // Accept fails once Finish has shut the listener down, which is how the loop ends before the
    // limit is reached.
    if (fd < 0) break;
    accepted_.fetch_add(1);
    sessions.emplace_back([this, fd, i] {
      FakeSession session(fd, i);
      script_(session);
      // Taken only after the script is done, so scripts of several connections run side by side
      // and lock just to hand over their failures.
      std::lock_guard lock(mutex_);
      failures_.insert(failures_.end(), session.failures().begin(), session.failures().end());
    });
  }
  for (auto& t : sessions) t.join();
}

// Waits for all running scripts, so the failures are complete when it returns. Later calls,
// including the destructor's, skip the shutdown and give the same list.
std::vector<std::string> FakeMysqlServer::Finish() {
  if (!finished_) {
    finished_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
#ifdef _WIN32
    // Winsock wakes a blocked accept only when the socket is closed.
    CloseSocket(listen_fd_);
    if (thread_.joinable()) thread_.join();
#else
    // Here the shutdown already wakes the blocked accept. Closing after the join keeps the
    // descriptor's number from being reused while the thread may still call accept on it.
    if (thread_.joinable()) thread_.join();
    CloseSocket(listen_fd_);
#endif
  }
  std::lock_guard lock(mutex_);
  return failures_;
}

// --- FakeRsaKey ----------------------------------------------------------------------

FakeRsaKey::FakeRsaKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  key_ = key;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
  // freed.
  public_pem_.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
}

FakeRsaKey::~FakeRsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::optional<std::string> FakeRsaKey::Decrypt(std::string_view ciphertext) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr);
  std::optional<std::string> result;
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  // The first decrypt call has no output buffer and only reports the space needed, 256 bytes for
  // this 2048-bit key. The second sets n to the true length of the plain text, to which the string
  // is then cut. A failed step leaves the result at nullopt.
  if (EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, nullptr, &n, in, ciphertext.size()) == 1) {
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, in,
                         ciphertext.size()) == 1) {
      out.resize(n);
      result = std::move(out);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

}  // namespace client_robot::testing
