// The Grafana dashboard (packaging/grafana/client_robot.json) against what the program
// serves: client_robot runs with options under which its endpoint serves every family,
// against a scratch database of the sandbox MariaDB. Every metric that a panel or a
// variable queries must be one the endpoint serves, with the labels (and label values)
// its selectors name; with the Prometheus sandbox, every panel's query must evaluate to
// data once Prometheus has scraped the run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/prometheus_query.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

// A namespace of its own: the unity build compiles this file with the other suites'.
namespace client_robot::testing::grafana_dashboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- what the endpoint serves ------------------------------------------------------------

// Sample name -> label name -> the values served.
using Served = std::map<std::string, std::map<std::string, std::set<std::string>>>;

Served ParseExposition(const std::string& text) {
  Served served;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t name_end = line.find_first_of("{ ");
    auto& labels = served[line.substr(0, name_end)];
    if (name_end == std::string::npos || line[name_end] != '{') continue;
    size_t at = name_end + 1;
    while (at < line.size() && line[at] != '}') {
      const size_t equals = line.find('=', at);
      const std::string label = line.substr(at, equals - at);
      std::string value;
      for (at = equals + 2; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\') ++at;
        value += line[at];
      }
      labels[label].insert(value);
      at += line[at + 1] == ',' ? 2 : 1;
    }
  }
  return served;
}

// Labels that Prometheus's scrape gives every sample, whatever the endpoint serves.
const std::set<std::string> kTargetLabels = {"job", "instance"};

// --- what the dashboard queries ------------------------------------------------------------

struct Matcher {
  std::string label;
  std::string op;
  std::string value;
};

struct Selector {
  std::string metric;
  std::vector<Matcher> matchers;
};

// The metric selectors and grouping labels (by, without, on, ignoring, group_left and
// group_right lists) of a PromQL expression. Functions, keywords, numbers, durations,
// strings and Grafana's $variables are passed over.
struct Query {
  std::vector<Selector> selectors;
  std::vector<std::string> grouping;
  std::string error;  // what the reading could not make sense of
};

bool IdentifierStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool IdentifierPart(char c) {
  return IdentifierStart(c) || std::isdigit(static_cast<unsigned char>(c));
}

Query ReadQuery(const std::string& expr) {
  static const std::set<std::string> kGroupings = {"by",       "without",    "on",
                                                   "ignoring", "group_left", "group_right"};
  // With the aggregations, which may come before their by (...) and then their argument.
  static const std::set<std::string> kKeywords = {
      "and",   "or",     "unless", "bool",  "offset",       "sum",     "min",  "max",     "avg",
      "group", "stddev", "stdvar", "count", "count_values", "bottomk", "topk", "quantile"};
  Query query;
  const auto failed = [&query](std::string why) {
    query.error = std::move(why);
    return query;
  };
  size_t at = 0;
  const auto skip_space = [&] {
    while (at < expr.size() && std::isspace(static_cast<unsigned char>(expr[at]))) ++at;
  };
  const auto identifier = [&] {
    const size_t start = at;
    while (at < expr.size() && IdentifierPart(expr[at])) ++at;
    return expr.substr(start, at - start);
  };
  const auto string_literal = [&]() -> std::optional<std::string> {
    if (at >= expr.size() || (expr[at] != '"' && expr[at] != '\'')) return std::nullopt;
    const char quote = expr[at++];
    std::string value;
    for (; at < expr.size() && expr[at] != quote; ++at) {
      if (expr[at] == '\\') ++at;
      if (at < expr.size()) value += expr[at];
    }
    ++at;
    return value;
  };
  while (at < expr.size()) {
    const char c = expr[at];
    if (c == '"' || c == '\'') {
      string_literal();
    } else if (c == '[') {
      at = expr.find(']', at);
      if (at == std::string::npos) return failed("no ] after [");
      ++at;
    } else if (c == '$') {
      ++at;
      identifier();
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (at < expr.size() &&
             (std::isalnum(static_cast<unsigned char>(expr[at])) || expr[at] == '.'))
        ++at;
    } else if (c == '{') {
      if (query.selectors.empty()) return failed("a selector without a metric name");
      ++at;
      for (;;) {
        skip_space();
        if (at < expr.size() && expr[at] == '}') break;
        Matcher matcher;
        matcher.label = identifier();
        skip_space();
        while (at < expr.size() && (expr[at] == '=' || expr[at] == '!' || expr[at] == '~')) {
          matcher.op += expr[at++];
        }
        skip_space();
        const auto value = string_literal();
        if (matcher.label.empty() || matcher.op.empty() || !value) {
          return failed("a label matcher that cannot be read at offset " + std::to_string(at));
        }
        matcher.value = *value;
        query.selectors.back().matchers.push_back(matcher);
        skip_space();
        if (at < expr.size() && expr[at] == ',') ++at;
      }
      ++at;
    } else if (IdentifierStart(c)) {
      const std::string name = identifier();
      skip_space();
      const bool call = at < expr.size() && expr[at] == '(';
      if (kGroupings.contains(name)) {
        if (!call) return failed(name + " without its list");
        const size_t end = expr.find(')', at);
        if (end == std::string::npos) return failed("no ) after " + name);
        std::string label;
        for (size_t i = at + 1; i <= end; ++i) {
          if (IdentifierPart(expr[i])) {
            label += expr[i];
          } else if (!label.empty()) {
            query.grouping.push_back(label);
            label.clear();
          }
        }
        at = end + 1;
      } else if (!call && !kKeywords.contains(name)) {
        query.selectors.push_back({name, {}});
      }
    } else {
      ++at;
    }
  }
  return query;
}

struct DashboardQuery {
  std::string where;  // the panel or variable that asks it
  std::string expr;   // PromQL, with Grafana's variables
  std::string label;  // label_values(expr, label) of a variable: the label it lists
};

std::vector<DashboardQuery> DashboardQueries(const nlohmann::json& dashboard) {
  std::vector<DashboardQuery> queries;
  for (const auto& panel : dashboard.at("panels")) {
    if (!panel.contains("targets")) continue;
    for (const auto& target : panel.at("targets")) {
      queries.push_back({"panel \"" + panel.at("title").get<std::string>() + "\" " +
                             target.at("refId").get<std::string>(),
                         target.at("expr").get<std::string>(), ""});
    }
  }
  for (const auto& variable : dashboard.at("templating").at("list")) {
    if (variable.at("type") != "query") continue;
    // label_values(SELECTOR, LABEL)
    const std::string text = variable.at("query").at("query").get<std::string>();
    const std::string where = "variable $" + variable.at("name").get<std::string>();
    const size_t open = text.find('(');
    const size_t comma = text.rfind(',');
    if (!text.starts_with("label_values(") || comma == std::string::npos || !text.ends_with(")")) {
      queries.push_back({where, text, "?"});
      continue;
    }
    std::string label = text.substr(comma + 1, text.size() - comma - 2);
    std::erase(label, ' ');
    queries.push_back({where, text.substr(open + 1, comma - open - 1), label});
  }
  return queries;
}

nlohmann::json Dashboard() {
  const std::string text =
      ReadWhole(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/packaging/grafana/client_robot.json");
  return nlohmann::json::parse(text, nullptr, false);
}

// --- the run -----------------------------------------------------------------------------

// GET /metrics, once it answers.
std::optional<std::string> Scrape(uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  auto response = client.Get("/metrics");
  if (!response || response->status != 200) return std::nullopt;
  return response->body;
}

// A run whose endpoint serves every family: copies in flight (copies in doubt), stages
// (slots, the target rate, the schedule's histograms) and a summary document (the full
// report: latency from schedule), over two elements.
std::unique_ptr<RobotProcess> RobotServingEveryFamily(const ScratchDatabase& db, uint16_t port) {
  db.Sql(ReadWhole(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/sql/sample_alarms.sql"));
  return RobotWith(db, {"-element", "SMF/SZ_01", "-element", "AMF/AZ_07", "-pipeline", "2",
                        "-stages", "0s:100,120s:100", "-summary-json", "summary.json", "-metrics",
                        "127.0.0.1:" + std::to_string(port)});
}

// A scrape once the run has copied both elements.
std::optional<std::string> ScrapeOnceCopying(RobotProcess& robot, uint16_t port) {
  std::optional<std::string> scrape;
  WaitFor([&] {
    scrape = Scrape(port);
    return robot.Ended() ||
           (scrape &&
            scrape->find("client_robot_alarm_seq{element=\"AMF/AZ_07\"}") != std::string::npos);
  });
  return scrape;
}

TEST(GrafanaDashboardTest, EveryMetricItQueriesIsOneTheEndpointServes) {
  REQUIRE_SANDBOX();
  const nlohmann::json dashboard = Dashboard();
  ASSERT_FALSE(dashboard.is_discarded()) << "packaging/grafana/client_robot.json is not JSON";
  ScratchDatabase db;
  const uint16_t port = ClosedPort();
  auto robot = RobotServingEveryFamily(db, port);
  const std::optional<std::string> scrape = ScrapeOnceCopying(*robot, port);
  ASSERT_FALSE(robot->Ended()) << robot->Err();
  ASSERT_TRUE(scrape) << robot->Err();
  robot->Stop();
  const Served served = ParseExposition(*scrape);

  std::set<std::string> queried;
  std::set<std::string> grouped;
  for (const DashboardQuery& query : DashboardQueries(dashboard)) {
    SCOPED_TRACE(query.where + ": " + query.expr);
    const Query read = ReadQuery(query.expr);
    ASSERT_TRUE(read.error.empty()) << read.error;
    EXPECT_FALSE(read.selectors.empty()) << "queries no metric";
    std::set<std::string> labels = kTargetLabels;
    for (const Selector& selector : read.selectors) {
      queried.insert(selector.metric);
      const auto metric = served.find(selector.metric);
      if (metric == served.end()) {
        ADD_FAILURE() << selector.metric << " is not served";
        continue;
      }
      for (const auto& [label, values] : metric->second) labels.insert(label);
      for (const Matcher& matcher : selector.matchers) {
        if (kTargetLabels.contains(matcher.label)) continue;
        const auto label = metric->second.find(matcher.label);
        if (label == metric->second.end()) {
          ADD_FAILURE() << selector.metric << " has no label " << matcher.label;
        } else if (matcher.op == "=" && !label->second.contains(matcher.value)) {
          ADD_FAILURE() << selector.metric << " never has " << matcher.label << "=\""
                        << matcher.value << "\"";
        }
      }
    }
    for (const std::string& label : read.grouping) {
      EXPECT_TRUE(labels.contains(label)) << "groups by " << label << ", which no metric of it has";
      grouped.insert(label);
    }
    if (!query.label.empty()) {
      EXPECT_TRUE(labels.contains(query.label))
          << "lists " << query.label << ", which it does not have";
    }
  }

  // What the dashboard is for: copies a second, failures, latency percentiles from the
  // histograms, copies in doubt and the target rate, per element and per instance.
  for (const char* metric :
       {"client_robot_copies_total", "client_robot_copies_in_doubt_total",
        "client_robot_target_rate", "client_robot_copy_duration_seconds_bucket",
        "client_robot_copy_latency_from_schedule_seconds_bucket",
        "client_robot_slots_let_go_total"}) {
    EXPECT_TRUE(queried.contains(metric)) << "the dashboard does not show " << metric;
  }
  EXPECT_TRUE(grouped.contains("element"));
  EXPECT_TRUE(grouped.contains("instance"));
  EXPECT_TRUE(grouped.contains("le"));
}

// One query's result from Prometheus's HTTP API: its error, or how many series it gave.
struct Evaluation {
  std::string error;
  size_t series = 0;
};

Evaluation Evaluate(httplib::Client& prometheus, const std::string& query) {
  auto response =
      prometheus.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!response) return {"no answer"};
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded())
    return {"status " + std::to_string(response->status) + ": " + response->body};
  if (body.value("status", "") != "success") return {body.value("error", response->body)};
  return {"", body["data"]["result"].size()};
}

// Grafana's variables as the dashboard's defaults would set them, for this run alone.
std::string WithVariables(std::string expr, const std::string& instance) {
  const std::vector<std::pair<std::string, std::string>> values = {{"$__rate_interval", "10s"},
                                                                   {"$__range", "1m"},
                                                                   {"$job", ".*"},
                                                                   {"$instance", instance},
                                                                   {"$element", ".*"}};
  for (const auto& [variable, value] : values) {
    for (size_t at = expr.find(variable); at != std::string::npos; at = expr.find(variable, at)) {
      expr.replace(at, variable.size(), value);
      at += value.size();
    }
  }
  return expr;
}

TEST(GrafanaDashboardTest, EveryPanelsQueryGivesDataInPrometheus) {
  REQUIRE_SANDBOX();
  const std::string address = Environment("ROBOT_TEST_PROMETHEUS_ADDRESS");
  const std::string targets = Environment("ROBOT_TEST_PROMETHEUS_TARGETS");
  if (address.empty() || targets.empty()) {
    if (!Environment("CI").empty()) FAIL() << "no Prometheus sandbox under CI";
    GTEST_SKIP() << "no Prometheus sandbox (scripts/test.sh starts one)";
  }
  const nlohmann::json dashboard = Dashboard();
  ASSERT_FALSE(dashboard.is_discarded()) << "packaging/grafana/client_robot.json is not JSON";
  ScratchDatabase db;
  const uint16_t port = ClosedPort();
  auto robot = RobotServingEveryFamily(db, port);
  ASSERT_TRUE(ScrapeOnceCopying(*robot, port)) << robot->Err();
  const std::string instance = "127.0.0.1:" + std::to_string(port);
  const PrometheusTarget target(targets, instance, "grafana-" + db.name());
  ASSERT_TRUE(target.ok());
  auto client = PrometheusClient(address);

  // rate() needs two scrapes in its window; a few more make it sure.
  const std::string scrapes =
      "count_over_time(client_robot_build_info{instance=\"" + instance + "\"}[1m]) >= 4";
  ASSERT_TRUE(WaitFor([&] { return Evaluate(*client, scrapes).series > 0 || robot->Ended(); }, 40s))
      << "Prometheus did not scrape " << instance << " four times";
  ASSERT_FALSE(robot->Ended()) << robot->Err();

  for (const auto& panel : dashboard.at("panels")) {
    if (!panel.contains("targets")) continue;
    for (const auto& query : panel.at("targets")) {
      const std::string expr = WithVariables(query.at("expr").get<std::string>(), instance);
      const Evaluation result = Evaluate(*client, expr);
      EXPECT_TRUE(result.error.empty() && result.series > 0)
          << "panel \"" << panel.at("title").get<std::string>() << "\" "
          << query.at("refId").get<std::string>() << ": " << expr << ": "
          << (result.error.empty() ? "no data" : result.error);
    }
  }
  robot->Stop();
}

}  // namespace
}  // namespace client_robot::testing::grafana_dashboard
