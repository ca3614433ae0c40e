#pragma once
// A scripted MySQL server on loopback for protocol cases a real server will not
// produce: it listens on 127.0.0.1 at a free port and runs a script for each accepted
// connection, each on a thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace client_robot::testing {

struct FakePacket {
  uint8_t sequence = 0;
  std::string payload;
};

// What the client's handshake response said.
struct HandshakeResponse {
  uint32_t capabilities = 0;
  uint32_t max_packet = 0;
  uint8_t collation = 0;
  std::string user;
  std::string auth_response;
  std::string database;
  std::string plugin;
};

struct GreetingOptions {
  uint8_t protocol_version = 10;
  std::string server_version = "10.11.6-MariaDB-fake";
  uint32_t capabilities = 0;  // 0: the usual set of a 4.1 server
  std::string plugin = "mysql_native_password";
  std::string scramble = "abcdefghij0123456789";
};

// One accepted connection, as seen by the script.
class FakeSession {
 public:
  FakeSession(int fd, int index);
  ~FakeSession();

  int index() const { return index_; }

  void Send(std::string_view payload, uint8_t sequence);
  void SendRaw(std::string_view bytes);
  // What is sent from HoldWrites() on goes out in one write at FlushWrites(), so that the
  // client receives it together.
  void HoldWrites() { holding_ = true; }
  void FlushWrites();
  // The next packet, or nothing when the client closed the connection.
  std::optional<FakePacket> Receive();
  // True when the client has closed its side (reads end) without sending more.
  bool ClientClosed();
  void Close();
  // Closes with a reset instead of an orderly end of stream.
  void Reset();

  void SendGreeting(const GreetingOptions& options = {});
  // `sequence`: 1, or 2 after a TLS request.
  std::optional<HandshakeResponse> ReceiveHandshakeResponse(uint8_t sequence = 1);
  // Takes the client's TLS request (sequence 1, 32 bytes, the TLS capability set) and
  // runs the server side of the TLS handshake with a self-signed certificate; from
  // then on every packet goes over TLS. The request's capabilities, or nothing (and a
  // recorded failure) when there was no proper request or the handshake failed.
  std::optional<uint32_t> AcceptTls();
  bool tls() const { return ssl_ != nullptr; }
  void SendOk(uint8_t sequence, uint64_t affected_rows = 0, uint64_t last_insert_id = 0,
              uint16_t status = 0x0002);
  void SendError(uint8_t sequence, uint16_t number, std::string_view state,
                 std::string_view message);
  void SendEof(uint8_t sequence, uint16_t status = 0x0002);

  // Greeting with mysql_native_password, a response checked against `password`, OK,
  // then "SET NAMES utf8mb4" answered with OK. False (and a recorded failure) when
  // the client did not do its part.
  bool ServeLogin(std::string_view password);
  // Receives one command and checks its first byte and text.
  bool ExpectCommand(uint8_t command, std::string_view text = {});

  // The capabilities of a greeting that offers TLS.
  static uint32_t TlsCapabilities();

  // A failed expectation of the script; collected by the server.
  void Fail(std::string what);
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  // One send or receive on the socket, or through TLS once it is on.
  long SendSome(const char* data, size_t size);
  long ReceiveSome(char* data, size_t size);

  int fd_;
  void* ssl_ = nullptr;  // SSL, once AcceptTls succeeded
  int index_;
  std::string buffer_;
  bool holding_ = false;
  std::string held_;
  std::vector<std::string> failures_;
};

class FakeMysqlServer {
 public:
  using Script = std::function<void(FakeSession&)>;

  // Serves up to `max_connections` connections with `script`.
  explicit FakeMysqlServer(Script script, int max_connections = 8);
  ~FakeMysqlServer();

  uint16_t port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Description(std::string_view password = "pw",
                          std::string_view database = "pexaro_db") const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Stops accepting, waits for the running script, and gives every failed expectation.
  std::vector<std::string> Finish();

 private:
  void Run();

  Script script_;
  int max_connections_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> failures_;
  std::thread thread_;
  bool finished_ = false;
};

// Server-side checks of the scrambled password, written the way a server verifies
// them (from the stored hash), not the way a client computes them.
bool VerifyNativePassword(std::string_view scramble, std::string_view password,
                          std::string_view response);
bool VerifyCachingSha2Password(std::string_view scramble, std::string_view password,
                               std::string_view response);

// An RSA key pair for the full-authentication exchanges.
class FakeRsaKey {
 public:
  FakeRsaKey();
  ~FakeRsaKey();
  FakeRsaKey(const FakeRsaKey&) = delete;
  FakeRsaKey& operator=(const FakeRsaKey&) = delete;

  const std::string& public_pem() const { return public_pem_; }
  // The OAEP-decrypted message, or nothing when it does not decrypt.
  std::optional<std::string> Decrypt(std::string_view ciphertext) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::string public_pem_;
};

}  // namespace client_robot::testing
