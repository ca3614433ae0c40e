/*
 * Publishes a scrape target as a JSON file that lives as long as its object, and reads values back
 * over HTTP. A query yields nothing on a transport error, a status other than 200, malformed JSON
 * or an empty result, so a caller can simply poll until a value appears.
 */
#include "support/prometheus_query.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace client_robot::testing {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

PrometheusTarget::PrometheusTarget(const std::string& targets, const std::string& address,
                                   const std::string& run)
    : path_(targets + "/" + run + ".json") {
  {
    // The inner block ends the stream's life, which flushes and closes the file before the rename
    // gives it its final name.
    std::ofstream file(path_ + ".part");
    file << R"([{"targets": [")" << address << R"("], "labels": {"run": ")" << run << R"("}}])";
    if (!file) return;
  }
  // Whole or not at all: Prometheus may read the directory at any moment.
  ok_ = std::rename((path_ + ".part").c_str(), path_.c_str()) == 0;
}

PrometheusTarget::~PrometheusTarget() { std::remove(path_.c_str()); }

std::unique_ptr<httplib::Client> PrometheusClient(const std::string& address) {
  const auto colon = address.rfind(':');
  auto client = std::make_unique<httplib::Client>(address.substr(0, colon),
                                                  std::stoi(address.substr(colon + 1)));
  client->set_read_timeout(std::chrono::seconds(5));
  return client;
}

std::optional<double> QueryPrometheus(httplib::Client& prometheus, const std::string& query) {
  auto response =
      prometheus.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!response || response->status != 200) return std::nullopt;
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded() || body["status"] != "success") return std::nullopt;
  const auto& result = body["data"]["result"];
  if (!result.is_array() || result.empty()) return std::nullopt;
  // A sample is a pair of timestamp and value, the value written as a string, hence index 1 and
  // stod. Only the first series counts.
  return std::stod(result[0]["value"][1].get<std::string>());
}

}  // namespace client_robot::testing
