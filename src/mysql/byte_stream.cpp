#include "mysql/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace client_robot::mysql {

namespace {

StreamIo FromSocket(const platform::TcpSocket::IoResult& io) {
  StreamIo out{io.bytes, io.eof, {}};
  if (io.error != 0) out.error = platform::TcpSocket::ErrorText(io.error);
  return out;
}

}  // namespace

StreamIo SocketStream::ReadSome(void* data, size_t size) { return ReadSomeAtLeast(data, size, 1); }

StreamIo SocketStream::ReadSomeAtLeast(void* data, size_t size, size_t at_least) {
  if (early_taken_ < early_.size()) {
    const size_t n = std::min(size, early_.size() - early_taken_);
    std::memcpy(data, early_.data() + early_taken_, n);
    early_taken_ += n;
    if (early_taken_ == early_.size()) {
      early_.clear();  // keeps its storage for the next write that waits
      early_taken_ = 0;
    }
    return StreamIo{n, false, {}};
  }
  if (early_eof_) return StreamIo{0, true, {}};
  LowWater(at_least);
  // A receive that waits takes the bytes already there first, and is then woken only once
  // as many more as the mark have come: it would sleep on past the bytes asked for, for
  // ever when they are the last to come. A wait for readability takes nothing: it ends
  // once the mark is reached, and the receive after it does not wait.
  if (low_water_ > 1 && low_water_held_) socket_.WaitReadable(platform::TcpSocket::kWithoutLimit);
  return FromSocket(socket_.ReadSome(data, size));
}

StreamIo SocketStream::WriteAllReading(const void* data, size_t size) {
  return FromSocket(socket_.WriteAllReceiving(data, size, early_, early_eof_));
}

bool SocketStream::WaitReadable(std::chrono::nanoseconds timeout) {
  return WaitReadableAtLeast(timeout, 1);
}

bool SocketStream::WaitReadableAtLeast(std::chrono::nanoseconds timeout, size_t at_least) {
  if (early_taken_ < early_.size() || early_eof_) return true;
  LowWater(at_least);
  return socket_.WaitReadable(timeout);
}

void SocketStream::LowWater(size_t bytes) {
  if (bytes == low_water_) return;
  low_water_held_ = socket_.SetReceiveLowWater(bytes);
  low_water_ = bytes;
}

StreamIo SocketStream::WriteAll(const void* data, size_t size) {
  return FromSocket(socket_.WriteAll(data, size));
}

}  // namespace client_robot::mysql
