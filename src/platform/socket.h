#pragma once
// TCP client sockets with keep-alive. Blocking, without time-outs.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace client_robot::platform {

// Keep-alive probes after this many seconds of silence, and then at this interval.
inline constexpr int kKeepAlivePeriodSeconds = 15;

// Times a dial tries again when its socket comes out connected to itself. With nothing
// listening on a loopback port inside the ephemeral range, the system can hand the dial
// that very port as its source, and the connect then succeeds against itself
// (simultaneous open); such a socket would wait for its own greeting for ever and hold
// the server's port.
inline constexpr int kSelfConnectRetries = 3;

struct DialOptions {
  // Binds the socket to this local port before it connects; 0 lets the system choose.
  // Lets tests drive a dial into meeting itself.
  uint16_t local_port = 0;
};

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
  // "dial tcp 127.0.0.1:1: connect: connection refused". A socket connected to itself
  // is closed and the dial tried again; when every try meets itself, the dial fails as
  // a refused connection.
  static std::expected<TcpSocket, std::string> Connect(std::string_view network,
                                                       std::string_view address,
                                                       const DialOptions& options = {});

  struct IoResult {
    size_t bytes = 0;
    int error = 0;     // the OS error number, 0 when none
    bool eof = false;  // the peer closed the stream (reads only)
  };

  // One receive of at most `size` bytes.
  IoResult ReadSome(void* data, size_t size);
  // Writes all of `data` unless an error stops it; `bytes` is what went out.
  IoResult WriteAll(const void* data, size_t size);
  // Writes as WriteAll does, but whenever the peer takes no more for now, what it has sent
  // meanwhile is received and appended to `received` (`received_eof` set once it ended
  // its stream): a peer that reads on only once its replies are read cannot stop the
  // write for ever.
  IoResult WriteAllReceiving(const void* data, size_t size, std::string& received,
                             bool& received_eof);
  // A WaitReadable time-out that never runs out.
  static constexpr std::chrono::nanoseconds kWithoutLimit = std::chrono::nanoseconds::max();
  // Waits until a receive would not block (data, end of stream or an error) or `timeout`
  // has passed; true in the first case.
  bool WaitReadable(std::chrono::nanoseconds timeout);
  // From now on a wait for readability waits until `bytes` have arrived (or the stream
  // ended or failed); 1 is the usual setting. So does a receive that waits, but Linux
  // counts only the bytes that came after those it has taken: one that finds fewer there
  // takes them and then waits for `bytes` more. To receive `bytes` in all, wait for
  // readability first. Receives that do not wait return what is there. Where the system
  // has no such setting (Windows), nothing changes: a wait then ends at the first byte,
  // and the call answers false.
  bool SetReceiveLowWater(size_t bytes);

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
