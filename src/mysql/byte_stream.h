#pragma once
// The byte stream a connection reads and writes: the TCP socket itself, or a TLS
// session over it. The packet code sees only this interface.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/socket.h"

namespace client_robot::mysql {

struct StreamIo {
  // Bytes moved. For a failed write: 0 only when nothing at all reached the peer.
  size_t bytes = 0;
  bool eof = false;   // the peer ended the stream (reads only)
  std::string error;  // the cause of a failure, empty when none or at end of stream
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // One read of at most `size` bytes; 0 bytes means end of stream or failure.
  virtual StreamIo ReadSome(void* data, size_t size) = 0;
  // Writes all of `data` unless a failure stops it.
  virtual StreamIo WriteAll(const void* data, size_t size) = 0;
  // Writes as WriteAll does; whenever the peer takes no more for now, what it has sent
  // meanwhile is read and kept for the next reads. For commands sent before the replies
  // of earlier ones are read: the server, which stops reading while its replies wait,
  // cannot stop the write for ever.
  virtual StreamIo WriteAllReading(const void* data, size_t size) = 0;
  // Waits until a read would return without waiting, or `timeout` has passed; true in the
  // first case.
  virtual bool WaitReadable(std::chrono::nanoseconds timeout) = 0;
  // As ReadSome and WaitReadable, for a reader that knows that nothing can be done with
  // fewer than `at_least` more bytes: where the stream can, it waits for that many, saving
  // the wake-ups for each piece. Never wait for more than is sure to come.
  virtual StreamIo ReadSomeAtLeast(void* data, size_t size, size_t /*at_least*/) {
    return ReadSome(data, size);
  }
  virtual bool WaitReadableAtLeast(std::chrono::nanoseconds timeout, size_t /*at_least*/) {
    return WaitReadable(timeout);
  }
  // Closes the underlying socket. Safe to call more than once and from another thread
  // than the one reading; the stream's other state lives until it is destroyed.
  virtual void Close() = 0;
};

// The plain TCP socket.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(platform::TcpSocket socket) : socket_(std::move(socket)) {}

  StreamIo ReadSome(void* data, size_t size) override;
  StreamIo WriteAll(const void* data, size_t size) override;
  StreamIo WriteAllReading(const void* data, size_t size) override;
  bool WaitReadable(std::chrono::nanoseconds timeout) override;
  StreamIo ReadSomeAtLeast(void* data, size_t size, size_t at_least) override;
  bool WaitReadableAtLeast(std::chrono::nanoseconds timeout, size_t at_least) override;
  void Close() override { socket_.Close(); }

 private:
  // The socket's receive low-water mark, changed only when a read asks for another one.
  void LowWater(size_t bytes);

  platform::TcpSocket socket_;
  size_t low_water_ = 1;
  bool low_water_held_ = false;  // the system holds waits to it
  // What was read while a write waited, served first by the next reads.
  std::string early_;
  size_t early_taken_ = 0;
  bool early_eof_ = false;
};

}  // namespace client_robot::mysql
