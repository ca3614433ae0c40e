// The Kubernetes Indexed Job of packaging/kubernetes/client_robot-job.yaml. No cluster
// runs here, and kubectl validates a manifest only against a server's schema (a
// client-side dry run asks the server for it too), so (a) the manifest is checked against
// the schema of the Kubernetes version it names, written out in the test support, and
// (b) the pods' command lines, taken from the manifest, run as local processes against a
// scratch database of the sandbox MariaDB, one for each completion index, at once:
// every element is copied by exactly one of them and every number is used once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/kubernetes_schema.h"
#include "support/robot_process.h"
#include "support/sandbox.h"
#include "support/yaml_document.h"

// A namespace of its own: the unity build compiles this file with the other suites'.
namespace client_robot::testing::kubernetes_job {
namespace {

using nlohmann::json;

const std::string kManifest =
    std::string(CLIENT_ROBOT_SOURCE_DIR) + "/packaging/kubernetes/client_robot-job.yaml";

std::vector<json> ManifestDocuments() {
  const YamlDocuments read = ReadYaml(ReadWhole(kManifest));
  EXPECT_TRUE(read.error.empty()) << kManifest << ": " << read.error;
  return read.documents;
}

// The manifest's Job, or null when it has none.
json JobOf(const std::vector<json>& documents) {
  for (const json& document : documents) {
    if (document.is_object() && document.value("kind", "") == "Job") return document;
  }
  return nullptr;
}

const json& Container(const json& job) {
  return job.at("spec").at("template").at("spec").at("containers").at(0);
}

// The argument after `option` in the container's args, or empty.
std::string ArgumentAfter(const json& container, const std::string& option) {
  const json& args = container.at("args");
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1].get<std::string>();
  }
  return "";
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

TEST(KubernetesJobTest, ManifestFollowsTheJobSchemaOfTheKubernetesVersionItNames) {
  const std::vector<json> documents = ManifestDocuments();
  ASSERT_FALSE(documents.empty());
  EXPECT_NE(ReadWhole(kManifest).find(std::string("Kubernetes ") + kKubernetesSchemaVersion),
            std::string::npos)
      << "the manifest does not name the Kubernetes version it is checked against";
  for (const json& document : documents) {
    const std::vector<std::string> problems = KubernetesSchemaProblems(document);
    EXPECT_TRUE(problems.empty()) << document.value("kind", "?") << Joined(problems);
  }

  // What makes it the Job the documentation describes.
  const json job = JobOf(documents);
  ASSERT_TRUE(job.is_object()) << "no Job in " << kManifest;
  const json& spec = job.at("spec");
  EXPECT_EQ(spec.value("completionMode", ""), "Indexed");
  const int64_t pods = spec.value("completions", 0);
  EXPECT_EQ(spec.value("parallelism", 0), pods) << "all pods at once";
  const json& container = Container(job);
  EXPECT_EQ(ArgumentAfter(container, "-shard"), "$(JOB_COMPLETION_INDEX)/" + std::to_string(pods));
  // Prometheus's pod discovery scrapes the annotated port of the pod's address.
  const json annotations = spec.at("template").at("metadata").value("annotations", json::object());
  EXPECT_EQ(annotations.value("prometheus.io/scrape", ""), "true");
  const std::string port = annotations.value("prometheus.io/port", "");
  EXPECT_EQ(ArgumentAfter(container, "-metrics"), "0.0.0.0:" + port);
  bool port_declared = false;
  for (const json& declared : container.value("ports", json::array())) {
    port_declared |= std::to_string(declared.value("containerPort", 0)) == port;
  }
  EXPECT_TRUE(port_declared) << "port " << port << " is not among the container's ports";
  // Each pod's summary goes to a file of its own on the mounted volume.
  const std::string summary = ArgumentAfter(container, "-summary-json");
  EXPECT_NE(summary.find("$(JOB_COMPLETION_INDEX)"), std::string::npos) << summary;
  bool mounted = false;
  for (const json& mount : container.value("volumeMounts", json::array())) {
    mounted |= summary.starts_with(mount.value("mountPath", "?") + "/");
  }
  EXPECT_TRUE(mounted) << summary << " is on no mounted volume";
}

// The schema check catches what a hand-edited manifest gets wrong: each case edits the
// manifest's Job and names a problem that must then be reported.
TEST(KubernetesJobTest, SchemaCheckFindsTheMistakesOfAHandEditedManifest) {
  const json job = JobOf(ManifestDocuments());
  ASSERT_TRUE(job.is_object());
  const struct {
    const char* what;
    const char* pointer;  // JSON pointer of the edited value
    json value;           // the new value; null removes it
    const char* problem;  // a part of the problem reported
  } cases[] = {
      {"a misspelt field", "/spec/completionsMode", "Indexed",
       "spec.completionsMode: no such field"},
      {"an annotation not quoted", "/spec/template/metadata/annotations/prometheus.io~1scrape",
       true, "prometheus.io/scrape: not a string"},
      {"a variable's value not quoted", "/spec/template/spec/containers/0/env/0/value", 4,
       "env[0].value: not a string"},
      {"an argument not quoted", "/spec/template/spec/containers/0/args/1", 3,
       "args[1]: not a string"},
      {"an Indexed Job without completions", "/spec/completions", nullptr,
       "spec.completions: an Indexed Job needs"},
      {"pods restarted always", "/spec/template/spec/restartPolicy", "Always",
       "restartPolicy: a Job's pods need Never or OnFailure"},
      {"a mount of no volume", "/spec/template/spec/containers/0/volumeMounts/0/name", "result",
       "volumeMounts[0].name: no volume of that name"},
      {"a port out of range", "/spec/template/spec/containers/0/ports/0/containerPort", 94640,
       "containerPort: not a port"},
      {"a container name with capitals", "/spec/template/spec/containers/0/name", "Client-Robot",
       "containers[0].name: not a DNS-1123 label"},
      {"a quantity misspelt", "/spec/template/spec/containers/0/resources/limits/memory", "256MB",
       "memory: not a quantity"},
  };
  for (const auto& edit : cases) {
    SCOPED_TRACE(edit.what);
    json edited = job;
    const json::json_pointer pointer(edit.pointer);
    if (edit.value.is_null()) {
      edited.at(pointer.parent_pointer()).erase(pointer.back());
    } else {
      edited[pointer] = edit.value;
    }
    const std::vector<std::string> problems = KubernetesSchemaProblems(edited);
    bool found = false;
    for (const std::string& problem : problems)
      found |= problem.find(edit.problem) != std::string::npos;
    EXPECT_TRUE(found) << "expected \"" << edit.problem << "\", got:" << Joined(problems);
  }
}

// Kubernetes' expansion of $(NAME) in a container's command and args: by the variable
// when the container has it, left as written when not; $$ stands for $.
std::string Expand(const std::string& text, const std::map<std::string, std::string>& variables) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 2, "$$") == 0) {
      out += '$';
      ++at;
      continue;
    }
    const size_t end = text.compare(at, 2, "$(") == 0 ? text.find(')', at) : std::string::npos;
    const auto variable = end == std::string::npos
                              ? variables.end()
                              : variables.find(text.substr(at + 2, end - at - 2));
    if (variable == variables.end()) {
      out += text[at];
      continue;
    }
    out += variable->second;
    at = end;
  }
  return out;
}

bool KnowsShards() {
  ScratchDatabase db;
  auto robot = RobotWith(db, {"-h"});
  robot->WaitEnd();
  return robot->Err().find("-shard") != std::string::npos;
}

constexpr int kElements = 40;
constexpr int kTemplates = 2;

TEST(KubernetesJobTest, ThePodsCommandLinesCopyEveryElementOnceAndEveryNumberOnce) {
  REQUIRE_SANDBOX();
  if (!KnowsShards()) GTEST_SKIP() << "this client_robot has no -shard option yet";
  const json job = JobOf(ManifestDocuments());
  ASSERT_TRUE(job.is_object());
  const json& container = Container(job);
  const int64_t pods = job.at("spec").at("completions").get<int64_t>();
  ASSERT_EQ(container.at("command"), json::array({"client_robot"}));

  ScratchDatabase db;
  std::string rows;
  for (int e = 0; e < kElements; ++e) {
    for (int t = 1; t <= kTemplates; ++t) {
      const std::string id = fmt::format("E{:03}", e);
      rows += fmt::format(
          "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, alarm_code, alarm_title, event_time, "
          "ne_type, alarm_status, clear_type) VALUES ({}, 'NODE-{}-{}', '{}', {}, 'Link down', "
          "'2024-03-05 09:07:02', 'NODE', 1, 0);\n",
          t, id, t, id, 1000 + t);
    }
  }
  db.Sql(rows);

  // What the Secret holds, as the manifest's comment creates it, here for the sandbox.
  const SandboxServer& sandbox = *Sandbox();
  const std::map<std::string, std::string> secret = {{"host", sandbox.host},
                                                     {"port", std::to_string(sandbox.port)},
                                                     {"user", sandbox.user},
                                                     {"database", db.name()},
                                                     {"password", sandbox.password}};
  // The manifest's own values, but for a run of seconds instead of minutes, and fewer
  // connections: the sandbox serves the other tests at the same time.
  const std::map<std::string, std::string> shorter = {
      {"DURATION", "3s"}, {"RATE", "200"}, {"WORKERS", "2"}};
  const std::string results =
      std::filesystem::temp_directory_path() / ("client_robot_job_" + db.name());
  std::filesystem::create_directories(results);
  const struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { std::filesystem::remove_all(path); }
  } remove_results{results};
  const std::string mount_path =
      container.at("volumeMounts").at(0).at("mountPath").get<std::string>();

  std::vector<std::unique_ptr<RobotProcess>> processes;
  for (int64_t index = 0; index < pods; ++index) {
    std::map<std::string, std::string> variables = {
        {"JOB_COMPLETION_INDEX", std::to_string(index)}};
    std::map<std::string, std::string> environment = variables;
    for (const json& variable : container.at("env")) {
      const std::string name = variable.at("name").get<std::string>();
      std::string value;
      if (variable.contains("valueFrom")) {
        const std::string key =
            variable.at("valueFrom").at("secretKeyRef").at("key").get<std::string>();
        ASSERT_TRUE(secret.contains(key)) << name << " reads the Secret's key " << key
                                          << ", which the manifest's comment does not create";
        value = secret.at(key);
      } else {
        value = shorter.contains(name) ? shorter.at(name) : variable.at("value").get<std::string>();
      }
      variables[name] = value;
      environment[name] = value;
    }
    std::vector<std::string> arguments;
    for (const json& argument : container.at("args")) {
      std::string expanded = Expand(argument.get<std::string>(), variables);
      // Each pod has an address of its own; local processes share one, so each its port.
      if (!arguments.empty() && arguments.back() == "-metrics") {
        expanded = "127.0.0.1:" + std::to_string(ClosedPort());
      }
      // The claim's mount is a directory of this test.
      if (expanded.starts_with(mount_path + "/"))
        expanded = results + expanded.substr(mount_path.size());
      arguments.push_back(expanded);
    }
    processes.push_back(RobotWith(db, arguments, environment));
  }

  std::map<std::string, int> copied_by;  // element -> processes that copied it
  for (int64_t index = 0; index < pods; ++index) {
    RobotProcess& pod = *processes[index];
    ASSERT_TRUE(pod.WaitEnd()) << "pod " << index << " still running:\n" << pod.Describe();
    EXPECT_EQ(pod.ExitCode(), 0) << "pod " << index << ":\n" << pod.Err();
    const json summary = json::parse(
        ReadWhole(results + "/summary-" + std::to_string(index) + ".json"), nullptr, false);
    ASSERT_TRUE(summary.is_object()) << "pod " << index << " wrote no summary:\n" << pod.Err();
    for (const json& element : summary.at("elements")) {
      if (element.value("inserted", 0) > 0) ++copied_by[element.at("name").get<std::string>()];
    }
  }

  ASSERT_EQ(copied_by.size(), static_cast<size_t>(kElements)) << "elements copied by some pod";
  for (const auto& [element, count] : copied_by) EXPECT_EQ(count, 1) << element;
  // Every number once, and none left out: per element, its copies are numbered from the
  // templates' last on without a gap.
  EXPECT_EQ(db.Sql("SELECT COUNT(*) FROM (SELECT ne_id, alarm_seq FROM alarm GROUP BY ne_type, "
                   "ne_id, alarm_seq HAVING COUNT(*) > 1) twice;"),
            "0\n");
  EXPECT_EQ(db.Sql(fmt::format("SELECT COUNT(*) FROM (SELECT ne_id FROM alarm GROUP BY ne_type, "
                               "ne_id HAVING MAX(alarm_seq) <> COUNT(*) OR COUNT(*) <= {}) bad;",
                               kTemplates)),
            "0\n");
}

}  // namespace
}  // namespace client_robot::testing::kubernetes_job
