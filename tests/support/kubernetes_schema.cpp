/*
 * Checks a parsed Kubernetes manifest in two passes and collects what is wrong as lines of text.
 * First a Checker walks the object recursively against the table in Types(), naming unknown
 * fields, wrong types and missing required fields. Then the Check functions apply rules such a
 * table can't express: name patterns, ranges, and references from mounts to volumes or from
 * failure rules to containers. Both passes append to the same Checker. The second can throw on
 * values of the wrong type, so it runs after the first has named them, inside a try block.
 */
#include "support/kubernetes_schema.h"

#include <map>
#include <regex>
#include <set>

namespace client_robot::testing {
namespace {

using nlohmann::json;

// A field's type: a scalar ("string", "integer", "boolean", "quantity": an integer or a
// quantity's text), "map" (string to string), "quantities" (string to quantity), "any"
// (not looked into), a type of the table below, or "[]" before any of them for a list.
using Fields = std::map<std::string, std::string>;

// One entry of the table. A key outside `fields` is an unknown field; a name in `required` must be
// present and not null, and is listed in `fields` as well, or an object that supplied it would be
// reported for an unknown field.
struct Type {
  Fields fields;
  std::set<std::string> required;
};

// The types of the objects checked, as the API reference of Kubernetes 1.29 gives them.
// Types these manifests do not use are "any": their own fields are not checked.
const std::map<std::string, Type>& Types() {
  // Built once, on the first call, and shared by later checks. A type named by a field must be one
  // of the keywords above or have its own entry here: Object() looks it up with at(), whose
  // std::out_of_range is no json::exception and so would pass the catch in
  // KubernetesSchemaProblems.
  static const std::map<std::string, Type> types = {
      {"Job",
       {{{"apiVersion", "string"},
         {"kind", "string"},
         {"metadata", "ObjectMeta"},
         {"spec", "JobSpec"},
         {"status", "any"}},
        {"apiVersion", "kind", "metadata", "spec"}}},
      {"PersistentVolumeClaim",
       {{{"apiVersion", "string"},
         {"kind", "string"},
         {"metadata", "ObjectMeta"},
         {"spec", "PersistentVolumeClaimSpec"},
         {"status", "any"}},
        {"apiVersion", "kind", "metadata", "spec"}}},
      {"ObjectMeta",
       {{{"annotations", "map"},
         {"creationTimestamp", "any"},
         {"deletionGracePeriodSeconds", "integer"},
         {"deletionTimestamp", "any"},
         {"finalizers", "[]string"},
         {"generateName", "string"},
         {"generation", "integer"},
         {"labels", "map"},
         {"managedFields", "any"},
         {"name", "string"},
         {"namespace", "string"},
         {"ownerReferences", "any"},
         {"resourceVersion", "string"},
         {"selfLink", "string"},
         {"uid", "string"}},
        {}}},
      {"JobSpec",
       {{{"activeDeadlineSeconds", "integer"},
         {"backoffLimit", "integer"},
         {"backoffLimitPerIndex", "integer"},
         {"completionMode", "string"},
         {"completions", "integer"},
         {"manualSelector", "boolean"},
         {"maxFailedIndexes", "integer"},
         {"parallelism", "integer"},
         {"podFailurePolicy", "PodFailurePolicy"},
         {"podReplacementPolicy", "string"},
         {"selector", "LabelSelector"},
         {"suspend", "boolean"},
         {"template", "PodTemplateSpec"},
         {"ttlSecondsAfterFinished", "integer"}},
        {"template"}}},
      {"PodFailurePolicy", {{{"rules", "[]PodFailurePolicyRule"}}, {"rules"}}},
      {"PodFailurePolicyRule",
       {{{"action", "string"},
         {"onExitCodes", "PodFailurePolicyOnExitCodesRequirement"},
         {"onPodConditions", "[]PodFailurePolicyOnPodConditionsPattern"}},
        {"action"}}},
      {"PodFailurePolicyOnExitCodesRequirement",
       {{{"containerName", "string"}, {"operator", "string"}, {"values", "[]integer"}},
        {"operator", "values"}}},
      {"PodFailurePolicyOnPodConditionsPattern",
       {{{"status", "string"}, {"type", "string"}}, {"status", "type"}}},
      {"LabelSelector", {{{"matchExpressions", "any"}, {"matchLabels", "map"}}, {}}},
      {"PodTemplateSpec", {{{"metadata", "ObjectMeta"}, {"spec", "PodSpec"}}, {}}},
      {"PodSpec",
       {{{"activeDeadlineSeconds", "integer"},
         {"affinity", "any"},
         {"automountServiceAccountToken", "boolean"},
         {"containers", "[]Container"},
         {"dnsConfig", "any"},
         {"dnsPolicy", "string"},
         {"enableServiceLinks", "boolean"},
         {"ephemeralContainers", "any"},
         {"hostAliases", "any"},
         {"hostIPC", "boolean"},
         {"hostNetwork", "boolean"},
         {"hostPID", "boolean"},
         {"hostUsers", "boolean"},
         {"hostname", "string"},
         {"imagePullSecrets", "any"},
         {"initContainers", "[]Container"},
         {"nodeName", "string"},
         {"nodeSelector", "map"},
         {"os", "any"},
         {"overhead", "quantities"},
         {"preemptionPolicy", "string"},
         {"priority", "integer"},
         {"priorityClassName", "string"},
         {"readinessGates", "any"},
         {"resourceClaims", "any"},
         {"restartPolicy", "string"},
         {"runtimeClassName", "string"},
         {"schedulerName", "string"},
         {"schedulingGates", "any"},
         {"securityContext", "PodSecurityContext"},
         {"serviceAccount", "string"},
         {"serviceAccountName", "string"},
         {"setHostnameAsFQDN", "boolean"},
         {"shareProcessNamespace", "boolean"},
         {"subdomain", "string"},
         {"terminationGracePeriodSeconds", "integer"},
         {"tolerations", "any"},
         {"topologySpreadConstraints", "any"},
         {"volumes", "[]Volume"}},
        {"containers"}}},
      {"Container",
       {{{"args", "[]string"},
         {"command", "[]string"},
         {"env", "[]EnvVar"},
         {"envFrom", "[]EnvFromSource"},
         {"image", "string"},
         {"imagePullPolicy", "string"},
         {"lifecycle", "any"},
         {"livenessProbe", "any"},
         {"name", "string"},
         {"ports", "[]ContainerPort"},
         {"readinessProbe", "any"},
         {"resizePolicy", "any"},
         {"resources", "ResourceRequirements"},
         {"restartPolicy", "string"},
         {"securityContext", "SecurityContext"},
         {"startupProbe", "any"},
         {"stdin", "boolean"},
         {"stdinOnce", "boolean"},
         {"terminationMessagePath", "string"},
         {"terminationMessagePolicy", "string"},
         {"tty", "boolean"},
         {"volumeDevices", "any"},
         {"volumeMounts", "[]VolumeMount"},
         {"workingDir", "string"}},
        {"name", "image"}}},
      {"EnvVar",
       {{{"name", "string"}, {"value", "string"}, {"valueFrom", "EnvVarSource"}}, {"name"}}},
      {"EnvVarSource",
       {{{"configMapKeyRef", "KeySelector"},
         {"fieldRef", "ObjectFieldSelector"},
         {"resourceFieldRef", "any"},
         {"secretKeyRef", "KeySelector"}},
        {}}},
      {"KeySelector", {{{"key", "string"}, {"name", "string"}, {"optional", "boolean"}}, {"key"}}},
      {"ObjectFieldSelector", {{{"apiVersion", "string"}, {"fieldPath", "string"}}, {"fieldPath"}}},
      {"EnvFromSource",
       {{{"configMapRef", "EnvSource"}, {"prefix", "string"}, {"secretRef", "EnvSource"}}, {}}},
      {"EnvSource", {{{"name", "string"}, {"optional", "boolean"}}, {}}},
      {"ContainerPort",
       {{{"containerPort", "integer"},
         {"hostIP", "string"},
         {"hostPort", "integer"},
         {"name", "string"},
         {"protocol", "string"}},
        {"containerPort"}}},
      {"ResourceRequirements",
       {{{"claims", "any"}, {"limits", "quantities"}, {"requests", "quantities"}}, {}}},
      {"VolumeResourceRequirements", {{{"limits", "quantities"}, {"requests", "quantities"}}, {}}},
      {"VolumeMount",
       {{{"mountPath", "string"},
         {"mountPropagation", "string"},
         {"name", "string"},
         {"readOnly", "boolean"},
         {"subPath", "string"},
         {"subPathExpr", "string"}},
        {"mountPath", "name"}}},
      {"SecurityContext",
       {{{"allowPrivilegeEscalation", "boolean"},
         {"capabilities", "Capabilities"},
         {"privileged", "boolean"},
         {"procMount", "string"},
         {"readOnlyRootFilesystem", "boolean"},
         {"runAsGroup", "integer"},
         {"runAsNonRoot", "boolean"},
         {"runAsUser", "integer"},
         {"seLinuxOptions", "any"},
         {"seccompProfile", "SeccompProfile"},
         {"windowsOptions", "any"}},
        {}}},
      {"Capabilities", {{{"add", "[]string"}, {"drop", "[]string"}}, {}}},
      {"SeccompProfile", {{{"localhostProfile", "string"}, {"type", "string"}}, {"type"}}},
      {"PodSecurityContext",
       {{{"fsGroup", "integer"},
         {"fsGroupChangePolicy", "string"},
         {"runAsGroup", "integer"},
         {"runAsNonRoot", "boolean"},
         {"runAsUser", "integer"},
         {"seLinuxOptions", "any"},
         {"seccompProfile", "SeccompProfile"},
         {"supplementalGroups", "[]integer"},
         {"sysctls", "any"},
         {"windowsOptions", "any"}},
        {}}},
      {"Volume",
       {{{"name", "string"},
         {"awsElasticBlockStore", "any"},
         {"azureDisk", "any"},
         {"azureFile", "any"},
         {"cephfs", "any"},
         {"cinder", "any"},
         {"configMap", "any"},
         {"csi", "any"},
         {"downwardAPI", "any"},
         {"emptyDir", "EmptyDirVolumeSource"},
         {"ephemeral", "any"},
         {"fc", "any"},
         {"flexVolume", "any"},
         {"flocker", "any"},
         {"gcePersistentDisk", "any"},
         {"gitRepo", "any"},
         {"glusterfs", "any"},
         {"hostPath", "any"},
         {"iscsi", "any"},
         {"nfs", "any"},
         {"persistentVolumeClaim", "PersistentVolumeClaimVolumeSource"},
         {"photonPersistentDisk", "any"},
         {"portworxVolume", "any"},
         {"projected", "any"},
         {"quobyte", "any"},
         {"rbd", "any"},
         {"scaleIO", "any"},
         {"secret", "any"},
         {"storageos", "any"},
         {"vsphereVolume", "any"}},
        {"name"}}},
      {"EmptyDirVolumeSource", {{{"medium", "string"}, {"sizeLimit", "quantity"}}, {}}},
      {"PersistentVolumeClaimVolumeSource",
       {{{"claimName", "string"}, {"readOnly", "boolean"}}, {"claimName"}}},
      {"PersistentVolumeClaimSpec",
       {{{"accessModes", "[]string"},
         {"dataSource", "any"},
         {"dataSourceRef", "any"},
         {"resources", "VolumeResourceRequirements"},
         {"selector", "LabelSelector"},
         {"storageClassName", "string"},
         {"volumeAttributesClassName", "string"},
         {"volumeMode", "string"},
         {"volumeName", "string"}},
        {}}},
  };
  return types;
}

class Checker {
 public:
  std::vector<std::string> problems;

  // Value() and Object() build a path by appending "." and a key to the parent's, and the root's
  // path is empty, so a top-level field arrives as ".spec" and is printed as "spec". Paths from
  // the Check functions start without a dot and are kept as they are.
  void Problem(const std::string& path, const std::string& what) {
    problems.push_back((path.starts_with('.') ? path.substr(1) : path) + ": " + what);
  }

  // Checks one value against a type name and recurses. A "[]" is peeled off the front and the
  // index goes into the path: "[]Container" at ".containers" checks element 0 as "Container" at
  // ".containers[0]". A name that is no keyword falls through to Object() as a table type, so a
  // new keyword needs its branch before the last one.
  void Value(const json& value, const std::string& type, const std::string& path) {
    if (type.starts_with("[]")) {
      if (!value.is_array()) return Problem(path, "not a list");
      for (size_t i = 0; i < value.size(); ++i) {
        Value(value[i], type.substr(2), path + "[" + std::to_string(i) + "]");
      }
    } else if (type == "any") {
    } else if (type == "string") {
      if (!value.is_string()) Problem(path, "not a string (quote it)");
    } else if (type == "integer") {
      if (!value.is_number_integer()) Problem(path, "not an integer");
    } else if (type == "boolean") {
      if (!value.is_boolean()) Problem(path, "not true or false");
    } else if (type == "quantity") {
      Quantity(value, path);
    } else if (type == "map" || type == "quantities") {
      if (!value.is_object()) return Problem(path, "not a mapping");
      for (const auto& [key, item] : value.items()) {
        if (type == "map" && !item.is_string())
          Problem(path + "." + key, "not a string (quote it)");
        if (type == "quantities") Quantity(item, path + "." + key);
      }
    } else {
      Object(value, type, path);
    }
  }

 private:
  // Accepts an integer as it is, and text that matches in full: a decimal number with at most one
  // suffix. "1.5Gi" and "500m" pass; "64MB" fails on the B left over, and an unquoted 0.5 fails
  // because it is a floating-point number, neither integer nor text.
  void Quantity(const json& value, const std::string& path) {
    static const std::regex kQuantity("[0-9]+(\\.[0-9]+)?(m|k|M|G|T|P|E|Ki|Mi|Gi|Ti|Pi|Ei)?");
    if (value.is_number_unsigned() || value.is_number_integer()) return;
    if (!value.is_string() || !std::regex_match(value.get<std::string>(), kQuantity)) {
      Problem(path, "not a quantity (such as 500m, 64Mi)");
    }
  }

  // Checks a mapping in both directions: the keys present against the table, then the required
  // names against the keys. A null counts as an absent field, so `image: null` in a container
  // passes the first loop without a type check and is reported as required by the second.
  void Object(const json& value, const std::string& type, const std::string& path) {
    if (!value.is_object()) return Problem(path, "not a mapping (" + type + ")");
    const Type& schema = Types().at(type);
    for (const auto& [key, item] : value.items()) {
      const auto field = schema.fields.find(key);
      if (field == schema.fields.end()) {
        Problem(path + "." + key, "no such field of " + type);
      } else if (!item.is_null()) {
        Value(item, field->second, path + "." + key);
      }
    }
    for (const std::string& key : schema.required) {
      // contains() has to come first, since operator[] on a const json must not be given a missing
      // key.
      if (!value.contains(key) || value[key].is_null()) Problem(path + "." + key, "required");
    }
  }
};

// The text of object[key], empty when it is no string.
std::string Text(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The whole text must match, not a part of it. A value that is no string fails, and callers rely
// on this: they read an absent field as json(), a null, so a missing name is reported by the same
// test as a bad one. A field that may be left out is tested with contains() first.
bool Matches(const json& value, const char* pattern) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex(pattern));
}

// A DNS-1123 label: what names of containers, volumes and ports' holders must be.
constexpr const char* kLabel = "[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?";
constexpr const char* kSubdomain = "[a-z0-9]([-a-z0-9.]{0,251}[a-z0-9])?";

// Checks the name, when `named` asks for it, and the values of the labels. A pod template is
// checked with `named` false, as its pods get their names from the Job. Metadata that is absent or
// no mapping is left alone here: the table pass requires it where it must exist and reports a
// wrong type.
void CheckMetadata(Checker& check, const json& metadata, const std::string& path, bool named) {
  if (!metadata.is_object()) return;
  if (named && !Matches(metadata.value("name", json()), kSubdomain)) {
    check.Problem(path + ".name", "required, a DNS-1123 subdomain");
  }
  if (metadata.contains("labels") && metadata["labels"].is_object()) {
    for (const auto& [key, value] : metadata["labels"].items()) {
      // The outer optional group lets an empty value pass, which Kubernetes allows for labels;
      // otherwise 1 + 61 + 1 gives the limit of 63 characters. A number such as `version: 2` fails
      // too, since it is no string.
      if (!Matches(value, "([A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?)?")) {
        check.Problem(path + ".labels." + key, "not a label value");
      }
    }
  }
}

// Applies the rules for one container. `volumes` must already hold the names of the pod's volumes,
// because each mount is looked up in it. An env, ports or volumeMounts that is null has size 0 and
// its loop does not run; an entry that is no mapping makes value() throw, which ends the checks in
// KubernetesSchemaProblems.
void CheckContainer(Checker& check, const json& container, const std::string& path,
                    const std::set<std::string>& volumes) {
  if (!container.is_object()) return;
  if (!Matches(container.value("name", json()), kLabel)) {
    check.Problem(path + ".name", "not a DNS-1123 label");
  }
  if (container.contains("imagePullPolicy") &&
      !Matches(container["imagePullPolicy"], "Always|IfNotPresent|Never")) {
    check.Problem(path + ".imagePullPolicy", "not Always, IfNotPresent or Never");
  }
  std::set<std::string> names;
  for (size_t i = 0; container.contains("env") && i < container["env"].size(); ++i) {
    const json& variable = container["env"][i];
    const std::string at = path + ".env[" + std::to_string(i) + "]";
    if (!Matches(variable.value("name", json()), "[-._a-zA-Z][-._a-zA-Z0-9]*")) {
      check.Problem(at + ".name", "not an environment variable name");
    } else if (!names.insert(variable["name"].get<std::string>()).second) {
      check.Problem(at + ".name", "given twice");
    }
    if (variable.contains("value") && variable.contains("valueFrom")) {
      check.Problem(at, "both value and valueFrom");
    }
    // Counts the keys of the source: an empty mapping has 0 and configMapKeyRef beside
    // secretKeyRef has 2, and both are reported. The table can't say this, because it lists each
    // source as optional.
    if (variable.contains("valueFrom") && variable["valueFrom"].is_object() &&
        variable["valueFrom"].size() != 1) {
      check.Problem(at + ".valueFrom", "not exactly one source");
    }
  }
  for (size_t i = 0; container.contains("ports") && i < container["ports"].size(); ++i) {
    const json& port = container["ports"][i];
    const std::string at = path + ".ports[" + std::to_string(i) + "]";
    const json number = port.value("containerPort", json());
    if (!number.is_number_integer() || number.get<int64_t>() < 1 || number.get<int64_t>() > 65535) {
      check.Problem(at + ".containerPort", "not a port from 1 to 65535");
    }
    if (port.contains("name") && !Matches(port["name"], "[a-z0-9]([-a-z0-9]{0,13}[a-z0-9])?")) {
      check.Problem(at + ".name", "not a port name (at most 15 characters)");
    }
    if (port.contains("protocol") && !Matches(port["protocol"], "TCP|UDP|SCTP")) {
      check.Problem(at + ".protocol", "not TCP, UDP or SCTP");
    }
  }
  for (size_t i = 0; container.contains("volumeMounts") && i < container["volumeMounts"].size();
       ++i) {
    const json name = container["volumeMounts"][i].value("name", json());
    // A volume name that CheckJob refused for its form is not in `volumes`, so a mount of a volume
    // called "Data" is reported here as well as the volume.
    if (!name.is_string() || !volumes.contains(name.get<std::string>())) {
      check.Problem(path + ".volumeMounts[" + std::to_string(i) + "].name",
                    "no volume of that name");
    }
  }
}

// Applies the rules that tie a Job's fields together. The order matters: volume names are gathered
// before the containers are checked, whose mounts refer to them, and container names before the
// failure rules, which may refer to those. Absent mappings are read as empty ones, so a lookup
// through several levels ends in a null or an empty list instead of an exception.
void CheckJob(Checker& check, const json& job) {
  // Stricter than the 253 characters CheckMetadata allows, because a label value holds 63 at most:
  // a name of 64 characters passes there and fails here.
  if (Text(job.value("metadata", json::object()), "name").size() > 63) {
    check.Problem("metadata.name", "longer than 63 characters (its pods' job-name label)");
  }
  const json spec = job.value("spec", json::object());
  const json completions = spec.value("completions", json());
  const json parallelism = spec.value("parallelism", json());
  const bool indexed = spec.value("completionMode", json("NonIndexed")) == "Indexed";
  if (spec.contains("completionMode") && !Matches(spec["completionMode"], "NonIndexed|Indexed")) {
    check.Problem("spec.completionMode", "not NonIndexed or Indexed");
  }
  // An Indexed Job gives its pods indexes from 0 to completions - 1, so the count can't be left
  // out: absent, it is null and fails the integer test. Without Indexed, completions is held only
  // to the type in the table.
  if (indexed && (!completions.is_number_integer() || completions.get<int64_t>() < 1 ||
                  completions.get<int64_t>() > 100000)) {
    check.Problem("spec.completions", "an Indexed Job needs from 1 to 100000");
  }
  if (parallelism.is_number_integer() &&
      (parallelism.get<int64_t>() < 0 || (indexed && parallelism.get<int64_t>() > 100000))) {
    check.Problem("spec.parallelism", "out of range");
  }
  const json pod = spec.value("template", json::object()).value("spec", json::object());
  const json restart = pod.value("restartPolicy", json());
  // Also reports a policy left out: a pod's default is Always, which a Job does not accept.
  if (!Matches(restart, "Never|OnFailure")) {
    check.Problem("spec.template.spec.restartPolicy", "a Job's pods need Never or OnFailure");
  }
  std::set<std::string> containers;
  std::set<std::string> volumes;
  for (const json& volume : pod.value("volumes", json::array())) {
    const json name = volume.value("name", json());
    if (!Matches(name, kLabel) || !volumes.insert(name.get<std::string>()).second) {
      check.Problem("spec.template.spec.volumes",
                    "a name that is no DNS-1123 label, or given twice");
    }
  }
  const json list = pod.value("containers", json::array());
  // The table requires the field, but `containers: []` is a list and satisfies it; this catches
  // the empty one.
  if (list.empty()) check.Problem("spec.template.spec.containers", "at least one is needed");
  for (size_t i = 0; i < list.size(); ++i) {
    CheckContainer(check, list[i], "spec.template.spec.containers[" + std::to_string(i) + "]",
                   volumes);
    // Names that CheckContainer has refused for their form are added too, so a failure rule that
    // refers to such a container does not get a second line below.
    if (list[i].contains("name") && !containers.insert(Text(list[i], "name")).second) {
      check.Problem("spec.template.spec.containers[" + std::to_string(i) + "].name", "given twice");
    }
  }
  const json rules = spec.value("podFailurePolicy", json::object()).value("rules", json::array());
  // OnFailure passes the test above but restarts a failed container inside its pod; a failure
  // policy acts on failed pods, so it is accepted only with Never.
  if (!rules.empty() && restart != "Never") {
    check.Problem("spec.podFailurePolicy", "needs the pods' restartPolicy Never");
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string at = "spec.podFailurePolicy.rules[" + std::to_string(i) + "]";
    if (!Matches(rules[i].value("action", json()), "FailJob|FailIndex|Ignore|Count")) {
      check.Problem(at + ".action", "not FailJob, FailIndex, Ignore or Count");
    }
    const json codes = rules[i].value("onExitCodes", json());
    if (!codes.is_object()) continue;
    if (!Matches(codes.value("operator", json()), "In|NotIn")) {
      check.Problem(at + ".onExitCodes.operator", "not In or NotIn");
    }
    if (codes.contains("containerName") && !containers.contains(Text(codes, "containerName"))) {
      check.Problem(at + ".onExitCodes.containerName", "no container of that name");
    }
    for (const json& code : codes.value("values", json::array())) {
      // 0 means success, so In must not list it as a failure, while NotIn may: `In [0, 3]` gives
      // one line, for the 0, and `NotIn [0]` gives none. 256 is reported with either operator.
      if (!code.is_number_integer() || code.get<int64_t>() < 0 || code.get<int64_t>() > 255 ||
          (code.get<int64_t>() == 0 && Text(codes, "operator") == "In")) {
        check.Problem(at + ".onExitCodes.values", "an exit status outside 1 to 255");
      }
    }
  }
}

// Adds what the table leaves optional but a claim needs: an access mode and a storage request. An
// absent list of modes and an empty one are treated alike.
void CheckClaim(Checker& check, const json& claim) {
  const json spec = claim.value("spec", json::object());
  const json modes = spec.value("accessModes", json::array());
  if (modes.empty()) check.Problem("spec.accessModes", "at least one is needed");
  for (const json& mode : modes) {
    if (!Matches(mode, "ReadWriteOnce|ReadOnlyMany|ReadWriteMany|ReadWriteOncePod")) {
      check.Problem("spec.accessModes", "not an access mode");
    }
  }
  if (!spec.value("resources", json::object())
           .value("requests", json::object())
           .contains("storage")) {
    check.Problem("spec.resources.requests.storage", "required");
  }
}

}  // namespace

// Picks the rules by apiVersion and kind together, so a Job of another API version is refused as
// an unknown object. An object that is no mapping returns early, before its fields are read.
std::vector<std::string> KubernetesSchemaProblems(const json& object) {
  Checker check;
  if (!object.is_object()) return {"not a mapping"};
  const std::string api = Text(object, "apiVersion");
  const std::string kind = Text(object, "kind");
  // The rules below read what the field check has let through; a value of the wrong
  // type that they meet has been named already.
  try {
    if (api == "batch/v1" && kind == "Job") {
      check.Value(object, "Job", "");
      CheckMetadata(check, object.value("metadata", json()), "metadata", true);
      CheckMetadata(check,
                    object.value("spec", json::object())
                        .value("template", json::object())
                        .value("metadata", json()),
                    "spec.template.metadata", false);
      CheckJob(check, object);
    } else if (api == "v1" && kind == "PersistentVolumeClaim") {
      check.Value(object, kind, "");
      CheckMetadata(check, object.value("metadata", json()), "metadata", true);
      CheckClaim(check, object);
    } else {
      return {"apiVersion " + api + ", kind " + kind +
              ": not a batch/v1 Job or v1 PersistentVolumeClaim"};
    }
  } catch (const json::exception& error) {
    // An exception ends the remaining rules but keeps the lines found. With none found, this line
    // stops the object from passing: `resources: null` in a claim counts as absent in the table's
    // pass, then value() on the null throws in CheckClaim.
    if (check.problems.empty()) check.Problem("", std::string("malformed: ") + error.what());
  }
  return check.problems;
}

}  // namespace client_robot::testing
