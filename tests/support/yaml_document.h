#pragma once
// YAML files read into JSON values with libyaml, for tests that check YAML the project
// ships (the Kubernetes manifest). Scalars are typed as Kubernetes' YAML reader types
// them (YAML 1.1): a plain 4 is an integer and a plain true, yes or on a boolean, a
// quoted one a string; a plain ~, null or nothing is null. Anchors and tags are refused.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace client_robot::testing {

struct YamlDocuments {
  std::vector<nlohmann::json> documents;  // in the file's order
  std::string error;                      // empty when the whole file was read
};

YamlDocuments ReadYaml(const std::string& text);

}  // namespace client_robot::testing
