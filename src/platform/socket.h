#pragma once
// TCP client sockets with keep-alive. Blocking, without time-outs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace client_robot::platform {

// Keep-alive probes after this many seconds of silence, and then at this interval.
inline constexpr int kKeepAlivePeriodSeconds = 15;

class TcpSocket {
 public:
  TcpSocket() = default;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  // Connects to `address` ("host:port", "[v6]:port") over `network` ("tcp", "tcp4",
  // "tcp6") and turns keep-alive on. Errors read like
  // "dial tcp 127.0.0.1:1: connect: connection refused".
  static std::expected<TcpSocket, std::string> Connect(std::string_view network,
                                                       std::string_view address);

  struct IoResult {
    size_t bytes = 0;
    int error = 0;     // the OS error number, 0 when none
    bool eof = false;  // the peer closed the stream (reads only)
  };

  // One receive of at most `size` bytes.
  IoResult ReadSome(void* data, size_t size);
  // Writes all of `data` unless an error stops it; `bytes` is what went out.
  IoResult WriteAll(const void* data, size_t size);

  // Safe to call more than once, and from another thread than the reader's.
  void Close();
  bool is_open() const { return fd_.load() >= 0; }

  // The OS wording for an error number.
  static std::string ErrorText(int error);

 private:
  // A file descriptor on POSIX, a SOCKET on Windows; -1 (INVALID_SOCKET) when closed.
  using Handle = intptr_t;
  explicit TcpSocket(Handle handle) : fd_(handle) {}
  std::atomic<Handle> fd_{-1};
};

}  // namespace client_robot::platform
