// The dial of the TCP socket layer.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace client_robot::platform {
namespace {

// A loopback socket bound to `port` (0: any); -1 when the port is taken.
int BoundSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t UnusedPort() {
  const int fd = BoundSocket(0);
  const uint16_t port = LocalPort(fd);
  ::close(fd);
  return port;
}

// A socket bound to port P that connects to 127.0.0.1:P where nothing listens meets
// itself every time: the case a dial falls into by chance while a local server is down.
TEST(TcpSocketTest, DialThatMeetsItselfFailsAsRefusedAndFreesThePort) {
  const uint16_t port = UnusedPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto socket = TcpSocket::Connect("tcp", address, DialOptions{.local_port = port});

  ASSERT_FALSE(socket.has_value()) << "the dial returned a socket connected to itself";
  EXPECT_EQ(socket.error(),
            "dial tcp " + address + ": connect: " + TcpSocket::ErrorText(ECONNREFUSED));
  // The port is free again, so a server can listen on it.
  const int listener = BoundSocket(port);
  EXPECT_GE(listener, 0) << "port " << port << " still held";
  if (listener >= 0) {
    EXPECT_EQ(::listen(listener, 1), 0);
    ::close(listener);
  }
}

TEST(TcpSocketTest, DialReachesAListener) {
  const int listener = BoundSocket(0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string address = "127.0.0.1:" + std::to_string(LocalPort(listener));

  auto socket = TcpSocket::Connect("tcp", address);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const char greeting[] = "hello";
  ASSERT_EQ(::send(accepted, greeting, 5, 0), 5);
  char got[5];
  const auto read = socket->ReadSome(got, sizeof got);
  EXPECT_EQ(std::string(got, read.bytes), "hello");
  ::close(accepted);
  ::close(listener);
}

TEST(TcpSocketTest, DialToAClosedPortNamesTheOperationAndReason) {
  const std::string address = "127.0.0.1:" + std::to_string(UnusedPort());
  auto socket = TcpSocket::Connect("tcp", address);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error(),
            "dial tcp " + address + ": connect: " + TcpSocket::ErrorText(ECONNREFUSED));
}

}  // namespace
}  // namespace client_robot::platform
