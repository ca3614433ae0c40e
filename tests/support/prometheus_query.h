#pragma once
// The Prometheus sandbox that scripts/test.sh starts (scripts/prometheus-sandbox.sh): its
// address, its directory of target files, and instant queries of its HTTP API.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

namespace client_robot::testing {

// A variable of the environment, empty when unset.
std::string Environment(const char* name);

// A scrape target of the sandbox, labelled run=<run>, for as long as the object lives.
class PrometheusTarget {
 public:
  // Adds `address` (host:port) under `targets` (ROBOT_TEST_PROMETHEUS_TARGETS). ok() says
  // whether its file could be written.
  PrometheusTarget(const std::string& targets, const std::string& address, const std::string& run);
  ~PrometheusTarget();
  PrometheusTarget(const PrometheusTarget&) = delete;
  PrometheusTarget& operator=(const PrometheusTarget&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// A client of the sandbox's HTTP API at `address` (host:port).
std::unique_ptr<httplib::Client> PrometheusClient(const std::string& address);

// The value Prometheus holds now for `query`, when it holds one.
std::optional<double> QueryPrometheus(httplib::Client& prometheus, const std::string& query);

}  // namespace client_robot::testing
