/*
 * Builds JSON values from libyaml's event stream, one for each YAML document. ReadAll takes the
 * stream document by document, and Node builds one value, calling itself for nested sequences and
 * mappings; both draw on Next, so the parser's position is shared and each must consume exactly
 * the events of its part. The first failure stores its message in `error_` and ends the reading,
 * and documents already read are then discarded.
 */
#include "support/yaml_document.h"

#include <yaml.h>

#include <memory>
#include <optional>
#include <regex>
#include <set>

namespace client_robot::testing {
namespace {

using nlohmann::json;

json PlainScalar(const std::string& text) {
  static const std::set<std::string> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                              "True", "TRUE", "on",  "On",  "ON"};
  static const std::set<std::string> kFalse = {"n",     "N",     "no",  "No",  "NO", "false",
                                               "False", "FALSE", "off", "Off", "OFF"};
  static const std::regex kInteger("[-+]?(0|[1-9][0-9]*)");
  static const std::regex kFloat("[-+]?([0-9]+\\.[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?");
  // The order matters: null and boolean words are tried first, then integers, then floats, and the
  // rest stays text. So 4 becomes an integer and 4.0 a float, while 012 and 1e3 match neither
  // pattern and stay strings.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return nullptr;
  if (kTrue.contains(text)) return true;
  if (kFalse.contains(text)) return false;
  if (std::regex_match(text, kInteger)) return std::stoll(text);
  if (std::regex_match(text, kFloat)) return std::stod(text);
  return text;
}

class Reader {
 public:
  explicit Reader(const std::string& text) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps a pointer to the text instead of a copy, so `text` must outlive the Reader.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  YamlDocuments ReadAll() {
    YamlDocuments out;
    for (;;) {
      Event event = Next();
      if (!event) return {{}, error_};
      if (event->type == YAML_STREAM_END_EVENT) return out;
      // Passes over the event that opens the stream.
      if (event->type != YAML_DOCUMENT_START_EVENT) continue;
      Event first = Next();
      if (!first) return {{}, error_};
      std::optional<json> document = Node(*first);
      if (!document) return {{}, error_};
      out.documents.push_back(std::move(*document));
      Event end = Next();  // the document's end
      if (!end) return {{}, error_};
    }
  }

 private:
  using Event = std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)>;

  Event Next() {
    auto* event = new yaml_event_t;
    if (!yaml_parser_parse(&parser_, event)) {
      delete event;
      // libyaml counts lines from 0, messages from 1.
      error_ = std::string(parser_.problem != nullptr ? parser_.problem : "a YAML error") +
               " at line " + std::to_string(parser_.problem_mark.line + 1);
      // An empty Event means that parsing failed and `error_` is set. The deleter does nothing but
      // must be given, since its type is a plain function pointer.
      return {nullptr, [](yaml_event_t*) {}};
    }
    return {event, [](yaml_event_t* e) {
              yaml_event_delete(e);
              delete e;
            }};
  }

  std::optional<json> Fail(const std::string& why, const yaml_event_t& at) {
    error_ = why + " at line " + std::to_string(at.start_mark.line + 1);
    return std::nullopt;
  }

  // `event` has already been taken from the parser; on success the events up to the end of its
  // value have been taken too. An empty optional means failure, which is distinct from a JSON
  // null, a valid value.
  std::optional<json> Node(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        if (event.data.scalar.anchor != nullptr || event.data.scalar.tag != nullptr) {
          if (event.data.scalar.tag != nullptr) return Fail("a tagged scalar", event);
          return Fail("an anchor", event);
        }
        const std::string text(reinterpret_cast<const char*>(event.data.scalar.value),
                               event.data.scalar.length);
        // Only plain scalars are typed: a quoted "4" or a block scalar stays a string.
        if (event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) return PlainScalar(text);
        return json(text);
      }
      case YAML_SEQUENCE_START_EVENT: {
        json sequence = json::array();
        for (;;) {
          Event item = Next();
          if (!item) return std::nullopt;
          if (item->type == YAML_SEQUENCE_END_EVENT) return sequence;
          std::optional<json> value = Node(*item);
          if (!value) return std::nullopt;
          sequence.push_back(std::move(*value));
        }
      }
      case YAML_MAPPING_START_EVENT: {
        json mapping = json::object();
        for (;;) {
          Event key = Next();
          if (!key) return std::nullopt;
          if (key->type == YAML_MAPPING_END_EVENT) return mapping;
          if (key->type != YAML_SCALAR_EVENT) return Fail("a key that is not a scalar", *key);
          // Keys keep their text and are not typed, so a plain key on is "on", not true.
          const std::string name(reinterpret_cast<const char*>(key->data.scalar.value),
                                 key->data.scalar.length);
          // Refused because the assignment below would silently replace the earlier value.
          if (mapping.contains(name)) return Fail("the key " + name + " twice", *key);
          Event value_event = Next();
          if (!value_event) return std::nullopt;
          std::optional<json> value = Node(*value_event);
          if (!value) return std::nullopt;
          mapping[name] = std::move(*value);
        }
      }
      case YAML_ALIAS_EVENT: return Fail("an alias", event);
      default: return Fail("an unexpected YAML event", event);
    }
  }

  yaml_parser_t parser_{};
  std::string error_;
};

}  // namespace

// The temporary Reader lives until ReadAll has returned its result by value, and `text` outlives
// both.
YamlDocuments ReadYaml(const std::string& text) { return Reader(text).ReadAll(); }

}  // namespace client_robot::testing
