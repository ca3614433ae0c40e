// A real Prometheus server (scripts/prometheus-sandbox.sh, started by scripts/test.sh)
// scrapes the endpoint every second while copies are recorded at a known pace: what it
// stores for the inserted copies trails the recorded count by at most one scrape, and
// ends equal to it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "metrics/copy_record.h"
#include "metrics/metrics_endpoint.h"
#include "metrics/prometheus_text.h"
#include "metrics/run_statistics.h"
#include "support/prometheus_query.h"

namespace client_robot::metrics {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kRecordEvery{10};       // 100 copies a second
constexpr milliseconds kScrapeInterval{1000};  // the sandbox's scrape_interval

TEST(PrometheusScrapeTest, StoredInsertedCopiesTrailTheRecordedCountByAtMostOneScrape) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux builds scrape with Prometheus; the endpoint's code is the same";
#endif
  const std::string address = testing::Environment("ROBOT_TEST_PROMETHEUS_ADDRESS");
  const std::string targets = testing::Environment("ROBOT_TEST_PROMETHEUS_TARGETS");
  if (address.empty() || targets.empty()) {
    if (!testing::Environment("CI").empty()) FAIL() << "no Prometheus sandbox under CI";
    GTEST_SKIP() << "no Prometheus sandbox (scripts/test.sh starts one)";
  }

  RunStatistics statistics({"SMF/SZ_01"}, false, std::chrono::system_clock::now(), Clock::now());
  std::atomic<uint64_t> recorded{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int64_t seq = 1; !stop.load(); ++seq) {
      statistics.RecordCopy(Copy(0, seq, std::chrono::microseconds(300)));
      recorded.fetch_add(1);
      std::this_thread::sleep_for(kRecordEvery);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& worker;
    ~Join() {
      stop = true;
      if (worker.joinable()) worker.join();
    }
  } join{stop, worker};

  std::unique_ptr<MetricsEndpoint> endpoint;
  uint16_t port = 0;
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50 && !endpoint; ++attempt) {
    port = static_cast<uint16_t>(20000 + random() % 40000);
    auto started = MetricsEndpoint::Start({"127.0.0.1", port}, [&statistics] {
      return RenderPrometheusText(statistics.Snapshot(Clock::now()), "1.0.0", std::nullopt);
    });
    if (started) endpoint = std::move(*started);
  }
  ASSERT_TRUE(endpoint) << "no free port";

  // This test's own target, told apart from any other by its run label.
  const std::string run = std::to_string(port) + "-" + std::to_string(random());
  const testing::PrometheusTarget target(targets, "127.0.0.1:" + std::to_string(port), run);
  ASSERT_TRUE(target.ok());
  auto client = testing::PrometheusClient(address);
  httplib::Client& prometheus = *client;
  const std::string query =
      R"(client_robot_copies_total{outcome="inserted",element="SMF/SZ_01",run=")" + run + R"("})";

  // The target is found and scraped within a few intervals.
  const auto found_by = Clock::now() + std::chrono::seconds(20);
  while (!testing::QueryPrometheus(prometheus, query) && Clock::now() < found_by) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(testing::QueryPrometheus(prometheus, query))
      << "Prometheus never scraped 127.0.0.1:" << port;

  // While copies are made: never ahead of the count, and behind by at most one scrape
  // interval's copies (with one more interval for the scrape and the query to travel).
  const auto one_scrape = static_cast<double>(kScrapeInterval / kRecordEvery);
  for (int i = 0; i < 5; ++i) {
    const auto before = static_cast<double>(recorded.load());
    const std::optional<double> stored = testing::QueryPrometheus(prometheus, query);
    const auto after = static_cast<double>(recorded.load());
    ASSERT_TRUE(stored);
    EXPECT_LE(*stored, after);
    EXPECT_GE(*stored, before - 2 * one_scrape) << "stored " << *stored << ", recorded " << before;
    std::this_thread::sleep_for(kScrapeInterval);
  }

  // Once recording stops, the next scrape brings the exact count.
  stop = true;
  worker.join();
  const auto final_count = static_cast<double>(recorded.load());
  std::optional<double> stored;
  const auto settled_by = Clock::now() + 5 * kScrapeInterval;
  while ((stored = testing::QueryPrometheus(prometheus, query)) != final_count &&
         Clock::now() < settled_by) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, final_count);
}

}  // namespace
}  // namespace client_robot::metrics
