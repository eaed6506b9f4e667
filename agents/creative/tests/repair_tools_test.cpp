// The repairer's tool registry, its adapters and the submission schema.

#include <gtest/gtest.h>

#include "repair_fixture.hpp"
#include "zo_creative_agent/repair/tools.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_creative_agent::testing {
namespace {

// submit_repair takes its parameters from the bundle, so the test plants a small schema there and
// expects the same text back. Comparing the whole vector pins the order of registration too.
TEST(RepairToolsTest, RegistersTheThreeToolsInOrderWithTheirParameters) {
  RepairFixture f;
  f.bundle.submit_schema = parse(R"({"properties":{"summary":{"type":"string"}},"type":"object"})");
  const repair::Repairer repairer(f.repair_input, f.context(), f.bundle, f.targets());
  auto registry = repair::tool_registry();
  ASSERT_TRUE(registry) << registry.error().to_string();
  std::vector<std::string> rows;
  for (const auto& e : registry->entries) {
    auto parameters = e.tool->parameters(repairer);
    ASSERT_TRUE(parameters);
    // The key belongs to the registry entry and the name to the tool itself; both go into the row
    // so that a mismatch between them shows.
    rows.push_back(e.key + " " + std::string(e.tool->name()) + " " + compact(*parameters));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"(search_media search_media {"properties":{"kind":{"enum":["video","image"],"type":"string"},)"
                      R"("query":{"type":"string"}},"required":["query"],"type":"object"})",
                      R"(get_window get_window {"properties":{"asset_id":{"type":"string"},"window_id":{"type":"string"}},)"
                      R"("required":["asset_id","window_id"],"type":"object"})",
                      R"(submit_repair submit_repair {"properties":{"summary":{"type":"string"}},"type":"object"})"}));
}

// A1 finds the asset a1, and looked_at then holds the window's own ids, a1/w2, not the spelling of
// the arguments. A call that fails adds nothing.
TEST(RepairToolsTest, GetWindowRemembersOnlyWindowsItAnswered) {
  struct Case {
    const char* name;
    std::string arguments;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"ids as the window reports them", R"({"asset_id":"A1","window_id":"w2"})", true},
      {"a window that does not exist", R"({"asset_id":"a1","window_id":"w9"})", false},
      {"an asset that does not exist", R"({"asset_id":"zz","window_id":"w1"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repairer for each case, so looked_at starts empty and a window remembered in one case
    // can't leak into the next.
    RepairFixture f;
    repair::Repairer repairer(f.repair_input, f.context(), f.bundle, f.targets());
    auto out = repair::tools::GetWindow().call(repairer, parse(c.arguments));
    EXPECT_EQ(out.has_value(), c.answered);
    const repair::LookedAt expected = c.answered ? repair::LookedAt{{"a1", "w2"}} : repair::LookedAt{};
    EXPECT_EQ(repairer.looked_at, expected);
  }
}

// A later accepted repair replaces the earlier one; a refused one must leave the stored result
// alone.
TEST(RepairToolsTest, SubmitRepairKeepsOnlyTheLatestAcceptedRepair) {
  RepairFixture f;
  repair::Repairer repairer(f.repair_input, f.context(), f.bundle, f.targets());
  // Marks a1/w1 as looked at without a get_window call; both accepted repairs take their shots
  // from it.
  repairer.looked_at = {{"a1", "w1"}};
  const repair::tools::SubmitRepair tool;
  ASSERT_TRUE(tool.call(repairer, submission({replace_op("b1", 0, {tc::cand("n1", "a1", "w1", 0, 3'000'000)})}, "甲")));
  ASSERT_TRUE(tool.call(repairer, submission({replace_op("b1", 0, {tc::cand("n2", "a1", "w1", 4'000'000, 8'000'000)})}, "乙")));
  // No candidates and a blank summary: refused, so the result stays at the second call's 乙,
  // neither cleared nor set back to 甲.
  EXPECT_FALSE(tool.call(repairer, submission({replace_op("b1", 0, {})}, " ")));
  ASSERT_TRUE(repairer.result);
  EXPECT_EQ(repairer.result->summary, "乙");
}

// ops leads to RepairOp and that to BeatCandidate, so both are carried along; Unused is reached by
// no reference.
TEST(RepairToolsTest, SubmissionSchemaDropsTheCandidatesManualAndSpeed) {
  zo_test::TempDir tmp;
  zo_test::write_text(tmp.path / "contracts" / "schema.json", R"({"definitions": {
    "RepairSubmission": {"type": "object", "properties": {"ops": {"type": "array", "items": {"$ref": "#/definitions/RepairOp"}},
                                                          "summary": {"type": "string"}}},
    "RepairOp": {"type": "object", "properties": {"candidates": {"type": "array", "items": {"$ref": "#/definitions/BeatCandidate"}}}},
    "BeatCandidate": {"type": "object", "required": ["id", "manual"],
                      "properties": {"id": {"type": "string"}, "manual": {"type": "boolean"}, "speed": {"type": "number"}}},
    "Unused": {"type": "string"}}})");
  auto schema = repair::submission_tool_schema(tmp.path);
  ASSERT_TRUE(schema) << schema.error().to_string();
  // manual and speed leave the properties, while the required list comes through as the contract
  // has it.
  EXPECT_EQ(compact((*schema)["definitions"]["BeatCandidate"]),
            R"({"properties":{"id":{"type":"string"}},"required":["id","manual"],"type":"object"})");
  EXPECT_TRUE((*schema)["definitions"]["RepairOp"].is_object());
  EXPECT_FALSE((*schema)["definitions"].find("Unused"));

  // Without a contract file the caller gets an error, not an empty schema.
  zo_test::TempDir empty;
  EXPECT_FALSE(repair::submission_tool_schema(empty.path));
}

}  // namespace
}  // namespace zo_creative_agent::testing
