/*
 * Opens a listening TCP socket and serves its connections by waiting first and acting afterwards:
 * WaitForSocket polls the listener or a connection, then the accept, receive or send returns at
 * once. The listener itself is non-blocking, but accepted sockets are not, so each receive and
 * send passes MSG_DONTWAIT. Descriptors travel as plain integers without an owning object, so
 * whoever holds one must end it with CloseServedSocket.
 */
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/served_socket.h"

namespace client_robot::platform {

bool WaitForSocket(intptr_t socket, SocketWait wait, std::chrono::milliseconds timeout) {
  pollfd entry{.fd = static_cast<int>(socket),
               .events = static_cast<short>(wait == SocketWait::kReadable ? POLLIN : POLLOUT),
               .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each pass, so that signals interrupting poll cannot stretch the wait. The cast
    // truncates: with 0.9 ms left, poll only looks.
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
  // EAGAIN stays -1, because 0 already means that the peer closed.
  return n;
}

int64_t SendNow(intptr_t socket, const char* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A full send buffer is no error: 0 tells the caller to wait for kWritable and offer the same
  // bytes again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

void CloseServedSocket(intptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

intptr_t OpenListener(const std::string& host, uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return kNoSocket;
  int listener = -1;
  for (const addrinfo* ai = found; ai != nullptr && listener < 0; ai = ai->ai_next) {
    // Non-blocking, so that an accept after a wait cannot block on a connection that
    // went away in between; on Linux accepted sockets do not inherit it.
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) {
      listener = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return listener;
}

intptr_t AcceptNow(intptr_t listener) {
  int fd;
  do {
    // accept4 sets close-on-exec in the same step, leaving no gap in which a child process could
    // inherit the connection.
    fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoSocket : fd;
}

}  // namespace client_robot::platform
