#pragma once
// What the kernel holds for the keep-alive of this process's own TCP connections.

#include <cstdint>
#include <vector>

namespace client_robot::testing {

struct KeepAliveSettings {
  bool on = false;
  int idle_seconds = 0;      // silence before the first probe
  int interval_seconds = 0;  // between probes

  bool operator==(const KeepAliveSettings&) const = default;
};

// The keep-alive settings of every socket of this process connected to a peer on
// `port`, read with getsockopt.
std::vector<KeepAliveSettings> KeepAliveOfConnectionsTo(uint16_t port);

}  // namespace client_robot::testing
