#include "removal/removal_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace client_robot::removal {
namespace {

using Json = nlohmann::json;

// A document of two elements, 5 and 3 copies inserted, one copy in doubt with a key and
// one without, as a run writes it.
Json Document() {
  return Json::parse(R"({
    "inserted": 8, "in_doubt": 2,
    "elements": [{"name": "SMF/SZ_01", "inserted": 5}, {"name": "AMF/AZ_07", "inserted": 3}],
    "rows": {"ids": [[10, 15], [17, 18]],
             "elements": [
               {"ne_type": "SMF", "ne_id": "SZ_01", "inserted": 5, "alarm_seq": [[3, 5], [7, 8]],
                "in_doubt": [{"alarm_seq": 6, "id": 16}]},
               {"ne_type": "AMF", "ne_id": "AZ_07", "inserted": 3, "alarm_seq": [[8, 10]],
                "in_doubt": [{"alarm_seq": 11, "id": null}]}]}
  })");
}

TEST(RemovalRecordTest, ADocumentThatAddsUpIsReadWhole) {
  const auto record = ParseRemovalRecord(Document().dump(), "run.json");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->inserted, 8u);
  EXPECT_EQ(record->in_doubt, 2u);
  ASSERT_EQ(record->elements.size(), 2u);
  EXPECT_EQ(record->elements[0].Name(), "SMF/SZ_01");
  EXPECT_EQ(record->elements[0].alarm_seq, (std::vector<ValueRange>{{3, 5}, {7, 8}}));
  ASSERT_EQ(record->elements[0].in_doubt.size(), 1u);
  EXPECT_EQ(record->elements[0].in_doubt[0].id, 16);
  EXPECT_EQ(record->elements[1].in_doubt[0].id, 0) << "no key named";
}

// Keys given in steps: the document names the step, and its ranges count every step-th
// key; one without a step is read with step 1, as older documents are.
TEST(RemovalRecordTest, KeysInStepsCountByTheirStep) {
  Json document = Document();
  document["rows"]["id_step"] = 2;
  document["rows"]["ids"] = Json::parse("[[11, 19], [23, 27]]");  // 5 + 3 keys
  const auto record = ParseRemovalRecord(document.dump(), "run.json");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->id_step, 2);
  EXPECT_EQ(record->ids, (std::vector<ValueRange>{{11, 19}, {23, 27}}));
  const auto older = ParseRemovalRecord(Document().dump(), "run.json");
  ASSERT_TRUE(older.has_value()) << older.error();
  EXPECT_EQ(older->id_step, 1);

  struct Case {
    const char* name;
    Json step;
    const char* ids;
    const char* reason;
  };
  const Case cases[] = {
      {"the step's count is not the run's", 2, "[[10, 15], [17, 18]]",
       "ids are not ordered ranges"},
      {"fewer keys by the step", 2, "[[11, 19], [23, 25]]", "7 ids recorded, 8 copies inserted"},
      {"a step of 0", 0, "[[11, 19], [23, 27]]", "its id_step is not a step"},
      {"a step beyond the server's", 70000, "[[11, 19], [23, 27]]", "its id_step is not a step"},
      {"a step that is no number", "2", "[[11, 19], [23, 27]]", "its id_step is not a step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json changed = Document();
    changed["rows"]["id_step"] = c.step;
    changed["rows"]["ids"] = Json::parse(c.ids);
    const auto refused = ParseRemovalRecord(changed.dump(), "run.json");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(c.reason), std::string::npos) << refused.error();
  }
}

// Each way a document fails to add up, or is not one, is refused with its reason.
TEST(RemovalRecordTest, ADocumentThatDoesNotAddUpIsRefused) {
  struct Case {
    const char* name;
    void (*change)(Json&);
    const char* reason;
  };
  const Case cases[] = {
      {"an older document", [](Json& d) { d.erase("rows"); }, "holds no record of rows"},
      {"more inserted than keys", [](Json& d) { d["inserted"] = 9; },
       "does not add up: 8 ids recorded, 9 copies inserted"},
      {"an element's count", [](Json& d) { d["elements"][1]["inserted"] = 4; },
       "does not add up: 3 numbers recorded for AMF/AZ_07, 4 copies inserted"},
      {"elements against the run",
       [](Json& d) {
         d["elements"][1]["inserted"] = 2;
         d["rows"]["elements"][1]["alarm_seq"] = Json::parse("[[8, 9]]");
       },
       "does not add up: its elements' copies make 7, its inserted says 8"},
      {"copies in doubt", [](Json& d) { d["in_doubt"] = 3; },
       "does not add up: 2 copies in doubt recorded, 3 counted"},
      {"overlapping ranges",
       [](Json& d) { d["rows"]["ids"] = Json::parse("[[10, 15], [14, 15]]"); },
       "does not add up: its ids are not ordered ranges"},
      {"another element", [](Json& d) { d["rows"]["elements"][0]["ne_id"] = "SZ_02"; },
       "does not add up: its record names element 1 otherwise than its counts"},
      {"not a summary", [](Json& d) { d = Json::parse("[1, 2]"); },
       "run.json is not a summary document of client_robot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = Document();
    c.change(document);
    const auto record = ParseRemovalRecord(document.dump(), "run.json");
    ASSERT_FALSE(record.has_value());
    EXPECT_NE(record.error().find(c.reason), std::string::npos) << record.error();
  }
}

}  // namespace
}  // namespace client_robot::removal
