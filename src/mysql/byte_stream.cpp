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

StreamIo SocketStream::ReadSome(void* data, size_t size) {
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
  return FromSocket(socket_.ReadSome(data, size));
}

StreamIo SocketStream::WriteAllReading(const void* data, size_t size) {
  return FromSocket(socket_.WriteAllReceiving(data, size, early_, early_eof_));
}

bool SocketStream::WaitReadable(std::chrono::nanoseconds timeout) {
  if (early_taken_ < early_.size() || early_eof_) return true;
  return socket_.WaitReadable(timeout);
}

StreamIo SocketStream::WriteAll(const void* data, size_t size) {
  return FromSocket(socket_.WriteAll(data, size));
}

}  // namespace client_robot::mysql
