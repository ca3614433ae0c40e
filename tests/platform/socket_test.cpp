// The dial of the TCP socket layer.
#include "platform/socket.h"

#include <gtest/gtest.h>

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <string>

namespace client_robot::platform {
namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
void CloseNative(SOCKET s) { ::closesocket(s); }
// The dial's text for a refused connection.
std::string Refused(const std::string& address) {
  return "dial tcp " + address + ": connectex: " + TcpSocket::ErrorText(WSAECONNREFUSED);
}
#else
using NativeSocket = int;
void CloseNative(int fd) { ::close(fd); }
std::string Refused(const std::string& address) {
  return "dial tcp " + address + ": connect: " + TcpSocket::ErrorText(ECONNREFUSED);
}
#endif
const NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// A loopback socket bound to `port` (0: any); -1 when the port is taken.
NativeSocket BoundSocket(uint16_t port) {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
  const NativeSocket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    CloseNative(fd);
    return kNoSocket;
  }
  return fd;
}

uint16_t LocalPort(NativeSocket fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t UnusedPort() {
  const NativeSocket fd = BoundSocket(0);
  const uint16_t port = LocalPort(fd);
  CloseNative(fd);
  return port;
}

// A socket bound to port P that connects to 127.0.0.1:P where nothing listens meets
// itself every time: the case a dial falls into by chance while a local server is down.
TEST(TcpSocketTest, DialThatMeetsItselfFailsAsRefusedAndFreesThePort) {
  const uint16_t port = UnusedPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto socket = TcpSocket::Connect("tcp", address, DialOptions{.local_port = port});

  ASSERT_FALSE(socket.has_value()) << "the dial returned a socket connected to itself";
  EXPECT_EQ(socket.error(), Refused(address));
  // The port is free again, so a server can listen on it.
  const NativeSocket listener = BoundSocket(port);
  ASSERT_NE(listener, kNoSocket) << "port " << port << " still held";
  EXPECT_EQ(::listen(listener, 1), 0);
  CloseNative(listener);
}

TEST(TcpSocketTest, DialReachesAListener) {
  const NativeSocket listener = BoundSocket(0);
  ASSERT_NE(listener, kNoSocket);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string address = "127.0.0.1:" + std::to_string(LocalPort(listener));

  auto socket = TcpSocket::Connect("tcp", address);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const NativeSocket accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted, kNoSocket);
  const char greeting[] = "hello";
  ASSERT_EQ(::send(accepted, greeting, 5, 0), 5);
  char got[5];
  const auto read = socket->ReadSome(got, sizeof got);
  EXPECT_EQ(std::string(got, read.bytes), "hello");
  CloseNative(accepted);
  CloseNative(listener);
}

// A low-water mark holds a wait until that many bytes are there; the end of the stream
// ends it sooner. Windows has none: there the wait ends at the first byte.
TEST(TcpSocketTest, LowWaterMarkHoldsTheWaitUntilItsBytesOrTheEnd) {
  const NativeSocket listener = BoundSocket(0);
  ASSERT_NE(listener, kNoSocket);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto socket = TcpSocket::Connect("tcp", "127.0.0.1:" + std::to_string(LocalPort(listener)));
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const NativeSocket accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted, kNoSocket);
  socket->SetReceiveLowWater(8);
  ASSERT_EQ(::send(accepted, "abcd", 4, 0), 4);
#ifdef _WIN32
  EXPECT_TRUE(socket->WaitReadable(std::chrono::seconds(5)));
  CloseNative(accepted);
#else
  EXPECT_FALSE(socket->WaitReadable(std::chrono::milliseconds(50))) << "4 bytes of 8";
  ASSERT_EQ(::send(accepted, "efgh", 4, 0), 4);
  ASSERT_TRUE(socket->WaitReadable(std::chrono::seconds(5)));
  char got[16];
  const auto read = socket->ReadSome(got, sizeof got);
  EXPECT_EQ(std::string(got, read.bytes), "abcdefgh");
  ASSERT_EQ(::send(accepted, "ij", 2, 0), 2);
  CloseNative(accepted);
  ASSERT_TRUE(socket->WaitReadable(std::chrono::seconds(5))) << "the end of the stream";
  const auto rest = socket->ReadSome(got, sizeof got);
  EXPECT_EQ(std::string(got, rest.bytes), "ij") << "what came before the end";
#endif
  CloseNative(listener);
}

TEST(TcpSocketTest, DialToAClosedPortNamesTheOperationAndReason) {
  const std::string address = "127.0.0.1:" + std::to_string(UnusedPort());
  auto socket = TcpSocket::Connect("tcp", address);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error(), Refused(address));
}

}  // namespace
}  // namespace client_robot::platform
