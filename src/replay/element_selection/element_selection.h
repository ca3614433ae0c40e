#pragma once
// Which elements a run replays: its names and patterns, in the order given, turned into
// the table's elements. A name stays as given; a pattern becomes the elements that match
// it and have a template, in the server's order. Every element has its comparison form
// (the server's form of its name under the table's collation): an element that two
// patterns match, or a pattern and a name, is taken once, as first given; two names of one
// element are refused. With a shard, only the elements of that shard are kept.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alarm_store/element_comparison.h"
#include "mysql/database.h"
#include "replay/replay_options.h"

namespace client_robot::replay {

struct SelectedElement {
  Element element;
  std::string form;
};

// Why no selection was made: two names of one element, or a read that failed.
struct SelectionRefused {
  bool named_twice = false;  // `first` and `second` name one element
  Element first = {};
  Element second = {};
  std::string read_error = {};
};

// `entries`: names and patterns. A pattern that matches nothing is named in a WARN line.
std::expected<std::vector<SelectedElement>, SelectionRefused> SelectElements(
    mysql::Database& db, const alarm_store::ElementComparison& comparison,
    std::vector<Element> entries, std::optional<Shard> shard);

}  // namespace client_robot::replay
