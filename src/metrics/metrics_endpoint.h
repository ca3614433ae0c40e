#pragma once
// The HTTP endpoint that serves the run's metrics to Prometheus: GET and HEAD of /metrics
// (404 for any other path, 405 for any other method, 400 for what is not an HTTP/1.x
// request), on a thread of its own.
//
// A slow or hostile client can hold neither the endpoint nor the replay: connections are
// served by at most kEndpointWorkers threads, one request each (then closed); a request
// must arrive whole within kRequestTime of its connection being accepted, and after that
// only bytes already received count, so a connection that waited its turn behind slow
// ones is still answered when its request is there, and dropped when it is not. A request
// of more than kRequestBytes is dropped. Connections waiting for a thread are bounded
// too: past kPendingConnections the oldest is served at once without waiting. So a
// connection holds a serving thread for at most kRequestTime plus kResponseTime from its
// accept, however it trickles its bytes.
//
// The endpoint reads and answers its requests itself rather than through an HTTP
// library's server: such a server (cpp-httplib's, for one) reads a request with a time-out
// on each read and no bound on a request line or on header fields, and hands its
// connections to no public hook before reading them, so it could bound neither how long a
// trickling client holds a thread nor how much it buffers. A response is small and always
// the last on its connection, which keeps the HTTP spoken here small too.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "metrics/metrics_options.h"

namespace client_robot::metrics {

inline constexpr size_t kEndpointWorkers = 4;
inline constexpr size_t kPendingConnections = 256;
inline constexpr std::chrono::milliseconds kRequestTime{1000};
inline constexpr std::chrono::milliseconds kResponseTime{1000};
inline constexpr size_t kRequestBytes = 16 * 1024;

class MetricsEndpoint {
 public:
  // Called for every GET or HEAD of /metrics, on the endpoint's threads: the body, in the
  // Prometheus text format.
  using Render = std::function<std::string()>;

  // Binds `address` and starts serving. The error names the address and says why it could
  // not be bound (the caller adds the option).
  static std::expected<std::unique_ptr<MetricsEndpoint>, std::string> Start(
      const MetricsAddress& address, Render render);

  ~MetricsEndpoint();  // stops
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Stops accepting, ends the connections being served and joins the threads.
  void Stop();

  struct Impl;

 private:
  explicit MetricsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace client_robot::metrics
