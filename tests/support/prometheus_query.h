#pragma once
// The Prometheus sandbox that scripts/test.sh starts (scripts/prometheus-sandbox.sh): its
// address, its directory of target files, and instant queries of its HTTP API.

#include <httplib.h>

#include <optional>
#include <string>

namespace client_robot::testing {

// A variable of the environment, empty when unset.
std::string Environment(const char* name);

// The value Prometheus holds now for `query`, when it holds one.
std::optional<double> QueryPrometheus(httplib::Client& prometheus, const std::string& query);

}  // namespace client_robot::testing
