// Winsock version of the served socket. Built only on Windows.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <climits>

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

// Winsock has no per-call "do not wait": a zero-time poll first, then one call, which
// does not wait for more than what is there.
int64_t ReceiveNow(intptr_t socket, char* data, size_t size) {
  if (!WaitForSocket(socket, SocketWait::kReadable, std::chrono::milliseconds(0))) return -1;
  const int n = ::recv(static_cast<SOCKET>(socket), data,
                       static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int64_t SendNow(intptr_t socket, const char* data, size_t size) {
  if (!WaitForSocket(socket, SocketWait::kWritable, std::chrono::milliseconds(0))) return 0;
  // A blocking send can wait for room for all of it: at most what fits a small buffer.
  constexpr size_t kChunk = 4096;
  const int n =
      ::send(static_cast<SOCKET>(socket), data, static_cast<int>(size > kChunk ? kChunk : size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void CloseServedSocket(intptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(socket));
}

void SetListenerOptions(intptr_t socket) {
  const BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace client_robot::platform
