#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/served_socket.h"

namespace client_robot::platform {

bool WaitForSocket(intptr_t socket, SocketWait wait, std::chrono::milliseconds timeout) {
  pollfd entry{.fd = static_cast<int>(socket),
               .events = static_cast<short>(wait == SocketWait::kReadable ? POLLIN : POLLOUT),
               .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;  // let the next call report it
  }
}

int64_t ReceiveNow(intptr_t socket, char* data, size_t size) {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(socket), data, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t SendNow(intptr_t socket, const char* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

void CloseServedSocket(intptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

void SetListenerOptions(intptr_t socket) {
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace client_robot::platform
