#pragma once
// A check of Kubernetes objects against the API schema of Kubernetes 1.29, for the kinds
// the project ships (packaging/kubernetes/): a batch/v1 Job and a v1
// PersistentVolumeClaim. No cluster runs here and kubectl validates only against a
// server's schema, so the fields and types of the types these objects use are written
// out here from the API reference of that version, with the rules of the Job's own
// validation that a manifest can break (an Indexed Job's completions, the restart
// policy, names, ports, environment variable names). An unknown field is an error, as
// under `kubectl --validate=strict`.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace client_robot::testing {

inline constexpr const char* kKubernetesSchemaVersion = "1.29";

// What is wrong with `object`, one line each ("spec.template.spec.containers[0].name:
// ..."); empty when it passes.
std::vector<std::string> KubernetesSchemaProblems(const nlohmann::json& object);

}  // namespace client_robot::testing
