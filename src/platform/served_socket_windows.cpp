// Winsock version of the served socket. Built only on Windows.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <climits>
#include <mutex>
#include <string>

#include "platform/served_socket.h"

namespace client_robot::platform {

bool WaitForSocket(intptr_t socket, SocketWait wait, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(socket);
  entry.events = static_cast<SHORT>(wait == SocketWait::kReadable ? POLLRDNORM : POLLWRNORM);
  const long long ms = timeout.count() > 0 ? timeout.count() : 0;
  const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(ms > INT_MAX ? INT_MAX : ms));
  return ready != 0;  // SOCKET_ERROR (-1) too: the next call reports it
}

// Served sockets are non-blocking (see AcceptNow): a call never waits.
int64_t ReceiveNow(intptr_t socket, char* data, size_t size) {
  const int n = ::recv(static_cast<SOCKET>(socket), data,
                       static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
  return n == SOCKET_ERROR ? -1 : n;  // WSAEWOULDBLOCK too: nothing is there
}

int64_t SendNow(intptr_t socket, const char* data, size_t size) {
  const int n = ::send(static_cast<SOCKET>(socket), data,
                       static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
  if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  return n;
}

void CloseServedSocket(intptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(socket));
}

intptr_t OpenListener(const std::string& host, uint16_t port, int backlog) {
  // Winsock counts its starts: one more here than the dialling side's is harmless.
  static std::once_flag winsock;
  std::call_once(winsock, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return kNoSocket;
  SOCKET listener = INVALID_SOCKET;
  for (const addrinfo* ai = found; ai != nullptr && listener == INVALID_SOCKET; ai = ai->ai_next) {
    const SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // Non-blocking, so that an accept after a wait cannot block on a connection that went
    // away in between. Accepted sockets inherit it, and keep it: a blocking send could
    // wait for ever on a client that does not read.
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) == 0 &&
        ::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 &&
        ::listen(s, backlog) == 0) {
      listener = s;
    } else {
      ::closesocket(s);
    }
  }
  ::freeaddrinfo(found);
  return listener == INVALID_SOCKET ? kNoSocket : static_cast<intptr_t>(listener);
}

intptr_t AcceptNow(intptr_t listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<intptr_t>(s);
}

}  // namespace client_robot::platform
