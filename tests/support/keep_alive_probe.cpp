/*
 * Tries descriptor numbers from 0 upwards, keeps the sockets whose peer port matches, and reads
 * three socket options from each. The result follows descriptor order and is empty when no
 * connection matches.
 */
#include "support/keep_alive_probe.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace client_robot::testing {

std::vector<KeepAliveSettings> KeepAliveOfConnectionsTo(uint16_t port) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit can be unlimited or huge; the cap keeps the scan to 65536 calls at most, and
  // descriptors above it are not looked at.
  const int highest = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536
                          ? 65536
                          : static_cast<int>(limit.rlim_cur);
  std::vector<KeepAliveSettings> found;
  for (int fd = 0; fd < highest; ++fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Fails for unused numbers, plain files and unconnected or listening sockets, so only
    // connected sockets go further.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    if (peer_port != port) continue;
    KeepAliveSettings settings;
    int on = 0;
    socklen_t size = sizeof on;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size);
    settings.on = on != 0;
    size = sizeof settings.idle_seconds;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &settings.idle_seconds, &size);
    size = sizeof settings.interval_seconds;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &settings.interval_seconds, &size);
    found.push_back(settings);
  }
  return found;
}

}  // namespace client_robot::testing
