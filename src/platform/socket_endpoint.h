#pragma once
// Socket addresses as both socket layers, POSIX and Winsock, compare and fill them.

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>

#include "platform/dial_target.h"

namespace client_robot::platform {

// The socket layer's address family for `family`.
inline int AddressFamily(IpFamily family) {
  switch (family) {
    case IpFamily::kV4: return AF_INET;
    case IpFamily::kV6: return AF_INET6;
    case IpFamily::kAny: break;
  }
  return AF_UNSPEC;
}

// True when both hold the same IPv4 or IPv6 address and port.
inline bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// Fills `address` with every local address of `family` (IPv6 or else IPv4) and `port`;
// returns the size of the filled address.
inline int AnyAddress(int family, uint16_t port, sockaddr_storage& address) {
  address = {};
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(address);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return sizeof a;
}

}  // namespace client_robot::platform
