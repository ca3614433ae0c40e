#include "mysql/byte_stream.h"

namespace client_robot::mysql {

namespace {

StreamIo FromSocket(const platform::TcpSocket::IoResult& io) {
  StreamIo out{io.bytes, io.eof, {}};
  if (io.error != 0) out.error = platform::TcpSocket::ErrorText(io.error);
  return out;
}

}  // namespace

StreamIo SocketStream::ReadSome(void* data, size_t size) {
  return FromSocket(socket_.ReadSome(data, size));
}

StreamIo SocketStream::WriteAll(const void* data, size_t size) {
  return FromSocket(socket_.WriteAll(data, size));
}

}  // namespace client_robot::mysql
