// Winsock version of the TCP socket. Built only on Windows.
// winsock2.h comes first: the other two build on it.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "platform/socket_endpoint.h"

namespace client_robot::platform {

namespace {

// Runs WSAStartup once per process, whichever thread dials first; a thread that arrives meanwhile
// waits in call_once until it is done. Connect calls this before its lookup because getaddrinfo
// and socket fail until Winsock is started.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string SocketOptionError(int error) { return "setsockopt: " + TcpSocket::ErrorText(error); }

// Keep-alive with the period in force for every probe, the way Windows sets both at once.
int EnableKeepAlive(SOCKET s) {
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    return WSAGetLastError();
  }
  tcp_keepalive settings{};
  settings.onoff = 1;
  // Winsock takes these in milliseconds, hence the factor of 1000: the first is the idle time
  // before the first probe, the second the gap between unanswered probes.
  settings.keepalivetime = kKeepAlivePeriodSeconds * 1000;
  settings.keepaliveinterval = kKeepAlivePeriodSeconds * 1000;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

// True when the connected socket's local address and port are its peer's.
bool ConnectedToItself(SOCKET s) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  int local_size = sizeof local;
  int peer_size = sizeof peer;
  // TCP lets a socket connect to itself when the local port it is given equals the port it dials
  // on the same machine. If either address cannot be read the answer is false, and Connect keeps
  // the connection as an ordinary one.
  return ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
         ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
         SameEndpoint(local, peer);
}

void CloseAbortively(SOCKET s) {
  // Lingering switched on with a time of 0 makes closesocket reset the connection and drop unsent
  // data instead of closing it in the orderly way.
  linger abort{};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  ::closesocket(s);
}

// Binds `s` to `port` on every local address of `family`; 0 or the error number.
int BindLocalPort(SOCKET s, int family, uint16_t port) {
  sockaddr_storage local;
  // `local` goes in uninitialised: AnyAddress has to fill it, and returns the length that bind
  // needs.
  const int size = AnyAddress(family, port, local);
  return ::bind(s, reinterpret_cast<sockaddr*>(&local), size) == 0 ? 0 : WSAGetLastError();
}

}  // namespace

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_.exchange(-1)) {}

// Closes the socket held so far, then takes the other's handle and leaves -1 there, so that one
// object owns it. Without the self-check, a move onto itself would close its own socket.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_.store(other.fd_.exchange(-1));
  }
  return *this;
}

TcpSocket::~TcpSocket() { Close(); }

void TcpSocket::Close() {
  // Swapping in -1 is one atomic step, so of two Close calls, even on two threads, just one gets
  // the handle. Closing it twice could hit a newer socket that was given the same number.
  const Handle s = fd_.exchange(-1);
  if (s != -1) ::closesocket(static_cast<SOCKET>(s));
}

std::string TcpSocket::ErrorText(int error) {
  char buf[512];
  // No arguments are passed, so placeholders such as %1 in a system message must be left alone. On
  // failure n is 0, the text stays empty and the caller gets "error" with the number.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(error), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(error) : text;
}

// Tries the looked-up addresses in order and returns the first connection made, with sending delay
// off and keep-alive on. An address that fails is passed over and its error kept, so the final
// message tells the last failure. A failing socket option ends the dial at once.
std::expected<TcpSocket, std::string> TcpSocket::Connect(std::string_view network,
                                                         std::string_view address,
                                                         const DialOptions& options) {
  StartWinsock();
  auto target = ParseDialTarget(network, address);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string& net = target->net;
  const std::string& host = target->host;
  addrinfo hints{};
  hints.ai_family = AddressFamily(target->family);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // A null host without AI_PASSIVE in the hints resolves to loopback, so an empty host dials this
  // machine. getaddrinfo returns its error number directly, and on Windows ErrorText can look it
  // up like other Winsock errors.
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), target->port.c_str(),
                                   &hints, &found);
      rc != 0) {
    return std::unexpected("dial " + net + ": lookup " + host + ": " + ErrorText(rc));
  }
  int last_error = WSAECONNREFUSED;
  for (int attempt = 0; attempt <= kSelfConnectRetries; ++attempt) {
    bool met_itself = false;
    // Meeting itself ends this pass early, and the next attempt starts again from the first
    // address. After ordinary failures there is no further attempt.
    for (addrinfo* ai = found; ai != nullptr && !met_itself; ai = ai->ai_next) {
      SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (s == INVALID_SOCKET) {
        last_error = WSAGetLastError();
        continue;
      }
      if (options.local_port != 0) {
        // Binding is done per address because the list can mix IPv4 and IPv6, and the local
        // address must be of the same family as the socket.
        if (const int e = BindLocalPort(s, ai->ai_family, options.local_port); e != 0) {
          last_error = e;
          ::closesocket(s);
          continue;
        }
      }
      if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        last_error = WSAGetLastError();
        ::closesocket(s);
        continue;
      }
      if (ConnectedToItself(s)) {
        // Nothing listens there: as good as refused, and worth another try. Closed by
        // a reset, so that no TIME_WAIT keeps the server from binding its port again.
        CloseAbortively(s);
        last_error = WSAECONNREFUSED;
        met_itself = true;
        continue;
      }
      ::freeaddrinfo(found);
      // The address list is freed by now, so a failure from here on must return and cannot go on
      // to the next address.
      const BOOL on = TRUE;
      if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                       sizeof on) != 0) {
        const int e = WSAGetLastError();
        ::closesocket(s);
        return std::unexpected(SocketOptionError(e));
      }
      if (const int e = EnableKeepAlive(s); e != 0) {
        ::closesocket(s);
        return std::unexpected(SocketOptionError(e));
      }
      return TcpSocket(static_cast<Handle>(s));
    }
    if (!met_itself) break;
  }
  ::freeaddrinfo(found);
  return std::unexpected("dial " + net + " " + std::string(address) +
                         ": connectex: " + ErrorText(last_error));
}

TcpSocket::IoResult TcpSocket::ReadSome(void* data, size_t size) {
  const Handle s = fd_.load();
  if (s == -1) return {0, WSAENOTSOCK, false};
  // recv takes an int length; a larger buffer is filled in part and the caller reads again for
  // more.
  const int chunk = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  const int n = ::recv(static_cast<SOCKET>(s), static_cast<char*>(data), chunk, 0);
  if (n > 0) return {static_cast<size_t>(n), 0, false};
  // Zero bytes means the peer has finished sending, which is told by the last field and not as an
  // error.
  if (n == 0) return {0, 0, true};
  return {0, WSAGetLastError(), false};
}

TcpSocket::IoResult TcpSocket::WriteAll(const void* data, size_t size) {
  const Handle s = fd_.load();
  if (s == -1) return {0, WSAENOTSOCK, false};
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t left = size - done;
    const int chunk = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    const int n = ::send(static_cast<SOCKET>(s), p + done, chunk, 0);
    // The bytes accepted by earlier sends are still reported, so a failed write can have a count
    // above 0.
    if (n == SOCKET_ERROR) return {done, WSAGetLastError(), false};
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {done, 0, false};
}

namespace {

// Waits for `events` on `s` for `timeout` at most (negative: without limit); the events
// that came, 0 when the time ran out.
short WaitFor(SOCKET s, short events, std::chrono::nanoseconds timeout) {
  WSAPOLLFD watched{};
  watched.fd = s;
  watched.events = events;
  // Whole milliseconds, rounded up so that a short wait does not turn into none.
  const INT ms = timeout.count() < 0
                     ? -1
                     : static_cast<INT>(std::min<int64_t>(
                           (timeout.count() + 999'999) / 1'000'000, 0x7FFFFFFF));
  const int n = ::WSAPoll(&watched, 1, ms);
  // POLLERR, POLLHUP and POLLNVAL can come without being asked for, so a non-zero result does not
  // prove that a wanted event is among them.
  if (n > 0) return watched.revents;
  if (n == 0) return 0;
  return POLLERR;
}

// Switches the socket between blocking and non-blocking calls.
void SetNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &mode);
}

}  // namespace

// Writes like WriteAll, but reads whenever the peer stops taking data. Two sides that both write
// without reading can fill each other's buffers and wait forever. What arrives is appended to
// `received`, and `received_eof` is set at the end of the peer's data but not cleared here.
TcpSocket::IoResult TcpSocket::WriteAllReceiving(const void* data, size_t size,
                                                 std::string& received, bool& received_eof) {
  const Handle h = fd_.load();
  if (h == -1) return {0, WSAENOTSOCK, false};
  const auto s = static_cast<SOCKET>(h);
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  char chunk[16 * 1024];
  // In non-blocking mode a full send buffer gives WSAEWOULDBLOCK instead of holding the thread.
  // The loop is left by break, not return, so that blocking mode, which ReadSome and WriteAll
  // count on, is restored below.
  SetNonBlocking(s, true);
  IoResult result{0, 0, false};
  while (done < size) {
    const size_t left = size - done;
    const int piece = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    const int n = ::send(s, p + done, piece, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      result.error = error;
      break;
    }
    // The peer takes no more for now: wait until it does, reading what it sends meanwhile.
    const short events = WaitFor(s, received_eof ? POLLWRNORM : POLLWRNORM | POLLRDNORM,
                                 std::chrono::nanoseconds(-1));
    // With nothing to read, the next send either makes progress or returns the connection's error.
    if ((events & POLLRDNORM) == 0 || received_eof) continue;
    const int got = ::recv(s, chunk, sizeof chunk, 0);
    if (got > 0) {
      received.append(chunk, static_cast<size_t>(got));
    } else if (got == 0) {
      received_eof = true;
    }
  }
  SetNonBlocking(s, false);
  result.bytes = done;
  return result;
}

// Winsock has no receive low-water mark for TCP: waits end at the first byte.
bool TcpSocket::SetReceiveLowWater(size_t) { return false; }

bool TcpSocket::WaitReadable(std::chrono::nanoseconds timeout) {
  const Handle h = fd_.load();
  // A closed socket counts as readable, so the caller goes on to ReadSome and gets WSAENOTSOCK
  // there instead of waiting.
  if (h == -1) return true;
  // Only kWithoutLimit waits forever. Other negative times, such as a deadline already past,
  // become 0 and poll once.
  return WaitFor(static_cast<SOCKET>(h), POLLRDNORM,
                 timeout == kWithoutLimit ? std::chrono::nanoseconds(-1)
                                          : std::max(timeout, std::chrono::nanoseconds(0))) != 0;
}

}  // namespace client_robot::platform
