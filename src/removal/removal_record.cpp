/*
 * Turns a summary document into a RemovalRecord, or into the reason for refusing it.
 * ReadRemovalRecord loads the file and hands its text to ParseRemovalRecord, which tests the JSON
 * type of a value before converting it and holds the record under `rows` against the document's
 * own counts. The first mismatch ends the parse, so a caller gets a whole record or none.
 */
#include "removal/removal_record.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace client_robot::removal {
namespace {

using Json = nlohmann::json;

// [[first, last], ...] as ValueRanges keeps them; false when it is not.
bool ReadRanges(const Json& json, std::vector<ValueRange>& ranges, int64_t step = 1) {
  if (!json.is_array()) return false;
  for (const Json& pair : json) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
        !pair[1].is_number_integer()) {
      return false;
    }
    ranges.push_back({pair[0].get<int64_t>(), pair[1].get<int64_t>()});
  }
  // The loop checks the shape of each pair; the ranges as a whole are judged here, once all are
  // read. On false `ranges` may be partly filled, so the caller must drop it.
  return WellFormed(ranges, step);
}

// auto_increment_increment goes no higher.
constexpr int64_t kLargestIdStep = 65535;

// A number written with a fraction, such as 3.0, is a float to the parser and so not a count.
bool IsCount(const Json& json) { return json.is_number_unsigned() || json.is_number_integer(); }

}  // namespace

std::expected<RemovalRecord, std::string> ReadRemovalRecord(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("cannot read {}", path));
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::unexpected(fmt::format("cannot read {}", path));
  return ParseRemovalRecord(text.str(), path);
}

std::expected<RemovalRecord, std::string> ParseRemovalRecord(const std::string& text,
                                                             const std::string& path) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so it
  // gets the same refusal as some other JSON document.
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object() || !document.contains("inserted") || !document.contains("elements")) {
    return std::unexpected(fmt::format("{} is not a summary document of client_robot", path));
  }
  const auto refuse = [&path](std::string_view why) {
    return std::unexpected(fmt::format("{} does not add up: {}", path, why));
  };
  // A missing `rows` and a null one both become null here, and get the message about a document
  // without a record rather than the one about a malformed record.
  const Json& rows = document.contains("rows") ? document["rows"] : Json();
  if (rows.is_null()) {
    return std::unexpected(
        fmt::format("{} holds no record of rows (a document of an older client_robot)", path));
  }
  if (!rows.is_object() || !rows.contains("ids") || !rows.contains("elements") ||
      !rows["elements"].is_array()) {
    return refuse("its record of rows is not as client_robot writes it");
  }
  if (!IsCount(document["inserted"]) || !document["elements"].is_array()) {
    return refuse("its counts are not numbers");
  }
  RemovalRecord record;
  record.inserted = document["inserted"].get<uint64_t>();
  // Missing or null counts as 0, and the check at the end then accepts no copy in doubt under any
  // element.
  const Json& in_doubt = document.contains("in_doubt") ? document["in_doubt"] : Json();
  if (!in_doubt.is_null() && !IsCount(in_doubt)) return refuse("its in_doubt is not a number");
  record.in_doubt = in_doubt.is_null() ? 0 : in_doubt.get<uint64_t>();
  // The server's auto_increment_increment; a document without it means 1.
  if (rows.contains("id_step")) {
    // Read before the ids, because both their form and their count depend on it. The type test
    // comes first: get would throw on a string.
    const Json& step = rows["id_step"];
    if (!step.is_number_integer() || step.get<int64_t>() < 1 ||
        step.get<int64_t>() > kLargestIdStep) {
      return refuse("its id_step is not a step the server gives keys");
    }
    record.id_step = step.get<int64_t>();
  }
  if (!ReadRanges(rows["ids"], record.ids, record.id_step)) {
    return refuse("its ids are not ordered ranges");
  }
  // The step decides how many keys a range stands for: with id_step 2, the range 1 to 7 holds 1,
  // 3, 5 and 7, so `inserted` must be 4, where a step of 1 would make it 7.
  if (CountOf(record.ids, record.id_step) != record.inserted) {
    return refuse(fmt::format("{} ids recorded, {} copies inserted",
                              CountOf(record.ids, record.id_step), record.inserted));
  }
  const Json& counted = document["elements"];
  // Equal sizes let one index walk both lists below without running past the end of the shorter.
  if (rows["elements"].size() != counted.size()) {
    return refuse("its record names other elements than its counts");
  }
  uint64_t inserted = 0;
  uint64_t doubted = 0;
  for (size_t i = 0; i < counted.size(); ++i) {
    const Json& element = rows["elements"][i];
    ElementRecord out;
    // Each contains must precede the [] for the same key: on a const Json, reading a key that is
    // absent is undefined behaviour.
    if (!element.is_object() || !element.contains("ne_type") || !element["ne_type"].is_string() ||
        !element.contains("ne_id") || !element["ne_id"].is_string() ||
        !element.contains("alarm_seq") || !element.contains("in_doubt") ||
        !element["in_doubt"].is_array()) {
      return refuse(
          fmt::format("its record of element {} is not as client_robot writes it", i + 1));
    }
    out.ne_type = element["ne_type"].get<std::string>();
    out.ne_id = element["ne_id"].get<std::string>();
    const Json& count = counted[i];
    // The lists are paired by position, so the names must agree too: ne_type "A" with ne_id "7"
    // needs the name "A/7" at the same index.
    if (!count.is_object() || !count.contains("name") || count["name"] != out.Name() ||
        !count.contains("inserted") || !IsCount(count["inserted"])) {
      return refuse(fmt::format("its record names element {} otherwise than its counts", i + 1));
    }
    out.inserted = count["inserted"].get<uint64_t>();
    if (!ReadRanges(element["alarm_seq"], out.alarm_seq)) {
      return refuse(fmt::format("the numbers of {} are not ordered ranges", out.Name()));
    }
    // Numbers have no step: 10 to 12 stands for 3 copies. RemoveInserted takes `inserted` as its
    // limit of rows for the element, so it has to match the numbers recorded.
    if (CountOf(out.alarm_seq) != out.inserted) {
      return refuse(fmt::format("{} numbers recorded for {}, {} copies inserted",
                                CountOf(out.alarm_seq), out.Name(), out.inserted));
    }
    for (const Json& copy : element["in_doubt"]) {
      if (!copy.is_object() || !copy.contains("alarm_seq") ||
          !copy["alarm_seq"].is_number_integer() || !copy.contains("id") ||
          !(copy["id"].is_null() || copy["id"].is_number_integer())) {
        return refuse(
            fmt::format("a copy in doubt of {} is not as client_robot writes it", out.Name()));
      }
      // A null key becomes 0, and RemoveCopies deletes a copy in doubt only when its id is above
      // 0; the others it just counts.
      out.in_doubt.push_back({.alarm_seq = copy["alarm_seq"].get<int64_t>(),
                              .id = copy["id"].is_null() ? 0 : copy["id"].get<int64_t>()});
    }
    inserted += out.inserted;
    doubted += out.in_doubt.size();
    record.elements.push_back(std::move(out));
  }
  // Elements can each agree with their own count and still miss the run's: 3 and 4 copies make 7,
  // so an `inserted` of 8 is refused.
  if (inserted != record.inserted) {
    return refuse(fmt::format("its elements' copies make {}, its inserted says {}", inserted,
                              record.inserted));
  }
  if (doubted != record.in_doubt) {
    return refuse(fmt::format("{} copies in doubt recorded, {} counted", doubted, record.in_doubt));
  }
  return record;
}

}  // namespace client_robot::removal
