/*
 * Dials TCP connections and moves bytes over them with blocking sockets. A dial resolves the
 * address once, walks the results until one connects, and sets the socket options before a
 * TcpSocket takes ownership of the descriptor. The I/O methods load that descriptor from the
 * atomic once at their start, and reads and writes answer EBADF when it is already closed or moved
 * from. Calls interrupted by a signal are repeated, and sends pass MSG_NOSIGNAL, so that a
 * vanished peer shows up as an error number instead of a SIGPIPE.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/socket.h"
#include "platform/socket_endpoint.h"

namespace client_robot::platform {

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_.exchange(-1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    // The exchange leaves the source at -1, so its destructor closes nothing and the descriptor
    // keeps a single owner.
    fd_.store(other.fd_.exchange(-1));
  }
  return *this;
}

TcpSocket::~TcpSocket() { Close(); }

void TcpSocket::Close() {
  // Swapping in -1 before closing lets just one of several Close calls see the descriptor; a
  // second close could hit an unrelated file that has been given the same number.
  const Handle fd = fd_.exchange(-1);
  if (fd >= 0) ::close(static_cast<int>(fd));
}

std::string TcpSocket::ErrorText(int error) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  return strerror_r(error, buf, sizeof buf);
}

namespace {

std::string SocketOptionError(int error) { return "setsockopt: " + TcpSocket::ErrorText(error); }

// Turns keep-alive on; 0 or the error number.
int EnableKeepAlive(int fd) {
  const int on = 1;
  const int period = kKeepAlivePeriodSeconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) != 0) {
    return errno;
  }
  return 0;
}

// True when the connected socket's local address and port are its peer's.
bool ConnectedToItself(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  // If either query fails, the answer is false and the dial keeps the socket as an ordinary
  // connection.
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
         SameEndpoint(local, peer);
}

void CloseAbortively(int fd) {
  // With lingering on and a time of 0, close drops the connection with a reset instead of the
  // usual orderly shutdown.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Binds `fd` to `port` on every local address of `family`; 0 or the error number.
int BindLocalPort(int fd, int family, uint16_t port) {
  sockaddr_storage local;
  const int size = AnyAddress(family, port, local);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&local), size) == 0 ? 0 : errno;
}

}  // namespace

std::expected<TcpSocket, std::string> TcpSocket::Connect(std::string_view network,
                                                         std::string_view address,
                                                         const DialOptions& options) {
  auto target = ParseDialTarget(network, address);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string& net = target->net;
  const std::string& host = target->host;
  addrinfo hints{};
  hints.ai_family = AddressFamily(target->family);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // An empty host passes null, which without AI_PASSIVE resolves to the loopback address, so ":80"
  // dials this machine.
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), target->port.c_str(), &hints, &found);
  if (rc != 0) {
    return std::unexpected("dial " + net + ": lookup " + host + ": " +
                           (rc == EAI_SYSTEM ? ErrorText(errno) : ::gai_strerror(rc)));
  }
  std::string error = "dial " + net + " " + std::string(address) + ": connect: ";
  int last_error = ECONNREFUSED;
  // One try plus kSelfConnectRetries more, 4 at most. All of them walk the same lookup result, so
  // it is freed only after the loop or once a connection is made.
  for (int attempt = 0; attempt <= kSelfConnectRetries; ++attempt) {
    bool met_itself = false;
    for (addrinfo* ai = found; ai != nullptr && !met_itself; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last_error = errno;
        continue;
      }
      if (options.local_port != 0) {
        if (const int e = BindLocalPort(fd, ai->ai_family, options.local_port); e != 0) {
          last_error = e;
          ::close(fd);
          continue;
        }
      }
      int c;
      do {
        c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      } while (c != 0 && errno == EINTR);
      if (c != 0) {
        // Saved before the close, which may overwrite errno. Only the error of the last address
        // tried reaches the caller.
        last_error = errno;
        ::close(fd);
        continue;
      }
      if (ConnectedToItself(fd)) {
        // Nothing listens there: as good as refused, and worth another try. Closed by
        // a reset, so that no TIME_WAIT keeps the server from binding its port again.
        CloseAbortively(fd);
        last_error = ECONNREFUSED;
        met_itself = true;
        continue;
      }
      ::freeaddrinfo(found);
      // Commands are small and each waits for its reply: send them at once.
      const int on = 1;
      // From here on a failure ends the dial, without trying the remaining addresses.
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(SocketOptionError(e));
      }
      if (const int e = EnableKeepAlive(fd); e != 0) {
        ::close(fd);
        return std::unexpected(SocketOptionError(e));
      }
      return TcpSocket(fd);
    }
    // Each address failed in the ordinary way; only a dial that met itself is worth repeating.
    if (!met_itself) break;
  }
  ::freeaddrinfo(found);
  return std::unexpected(error + ErrorText(last_error));
}

TcpSocket::IoResult TcpSocket::ReadSome(void* data, size_t size) {
  const int fd = static_cast<int>(fd_.load());
  if (fd < 0) return {0, EBADF, false};
  while (true) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) return {static_cast<size_t>(n), 0, false};
    // recv also returns 0 when asked for 0 bytes, so size must be above 0 for eof to mean the end
    // of the stream.
    if (n == 0) return {0, 0, true};
    if (errno != EINTR) return {0, errno, false};
  }
}

TcpSocket::IoResult TcpSocket::WriteAll(const void* data, size_t size) {
  const int fd = static_cast<int>(fd_.load());
  if (fd < 0) return {0, EBADF, false};
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  // send may take only part: of 10000 bytes it may accept 6000, and the next pass offers the other
  // 4000. If that pass fails, the result carries 6000 together with the error.
  while (done < size) {
    const ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno, false};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {done, 0, false};
}

namespace {

// Waits for `events` on `fd` for `timeout` at most (negative: without limit); the events
// that came, 0 when the time ran out.
short WaitFor(int fd, short events, std::chrono::nanoseconds timeout) {
  pollfd watched{.fd = fd, .events = events, .revents = 0};
  timespec limit{};
  if (timeout.count() >= 0) {
    // Splits the count for ppoll: 1500000000 ns become 1 s and 500000000 ns.
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
    limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  }
  while (true) {
    const int n = ::ppoll(&watched, 1, timeout.count() >= 0 ? &limit : nullptr, nullptr);
    if (n > 0) return watched.revents;
    if (n == 0) return 0;
    // A failed wait looks like an event, so the callers go on to their next socket call instead of
    // taking it for a time-out.
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

TcpSocket::IoResult TcpSocket::WriteAllReceiving(const void* data, size_t size,
                                                 std::string& received, bool& received_eof) {
  const int fd = static_cast<int>(fd_.load());
  if (fd < 0) return {0, EBADF, false};
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  char chunk[16 * 1024];
  while (done < size) {
    // The socket is blocking, so MSG_DONTWAIT is what returns control here when the send buffer is
    // full; a send that waited could not read the peer's replies.
    const ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, errno, false};
    // The peer takes no more for now: wait until it does, reading what it sends meanwhile.
    const short events =
        WaitFor(fd, received_eof ? POLLOUT : POLLOUT | POLLIN, std::chrono::nanoseconds(-1));
    // Room to write or an error alone leads back to send, which makes progress or reports the
    // error.
    if ((events & POLLIN) == 0 || received_eof) continue;
    // A failed receive is not reported here; the loop returns to send.
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      received.append(chunk, static_cast<size_t>(got));
    } else if (got == 0) {
      received_eof = true;
    }
  }
  return {done, 0, false};
}

bool TcpSocket::SetReceiveLowWater(size_t bytes) {
  const int fd = static_cast<int>(fd_.load());
  // Keeps the value within 1 and 1048576: 0 becomes 1, and 5000000 becomes 1048576.
  const int value = static_cast<int>(std::clamp<size_t>(bytes, 1, 1 << 20));
  return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
}

bool TcpSocket::WaitReadable(std::chrono::nanoseconds timeout) {
  const int fd = static_cast<int>(fd_.load());
  // A closed socket counts as readable, so that the caller goes on to ReadSome and gets EBADF
  // there.
  if (fd < 0) return true;
  // WaitFor takes a negative time as no limit, so kWithoutLimit maps to -1, while other negative
  // time-outs are raised to 0 and only look.
  return WaitFor(fd, POLLIN,
                 timeout == kWithoutLimit ? std::chrono::nanoseconds(-1)
                                          : std::max(timeout, std::chrono::nanoseconds(0))) != 0;
}

}  // namespace client_robot::platform
