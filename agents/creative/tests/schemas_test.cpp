// Cutting tool parameters out of the contract file, and the fill and script adjustments.

#include "zo_creative_agent/schemas.hpp"

#include <gtest/gtest.h>

#include "zo_contracts/json/record.hpp"
#include "zo_creative_tools/script_ext.hpp"
#include "zo_test/files.hpp"
#include "zo_test/planning_resources.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_creative_agent {
namespace {

namespace json = zo_contracts::json;

// For literals known to be valid: value() throws on a parse error and so ends the test.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }
// Object keys come out sorted, so expected texts list them alphabetically whatever order the input
// had.
std::string compact(const json::Value& v) { return json::write_value(v).value(); }

// A temporary root with the given text as its contract. Tests pass tmp.path, the root, and the
// functions under test find contracts/schema.json below it.
struct ContractFile {
  zo_test::TempDir tmp;
  explicit ContractFile(std::string_view text) { zo_test::write_text(tmp.path / "contracts" / "schema.json", text); }
};

// Each definition sets up one case for following references: none at all, a cycle, a repeat,
// targets that can't be followed, a definitions member of its own, and null.
constexpr std::string_view kDefinitions = R"({"definitions": {
  "Plain": {"type": "string"},
  "Loop": {"properties": {"next": {"$ref": "#/definitions/Loop"}, "other": {"$ref": "#/definitions/Ping"}}},
  "Ping": {"items": {"$ref": "#/definitions/Pong"}},
  "Pong": {"anyOf": [{"$ref": "#/definitions/Ping"}, {"$ref": "#/definitions/Plain"}]},
  "Twice": {"a": {"$ref": "#/definitions/Plain"}, "b": [{"$ref": "#/definitions/Plain"}]},
  "Outside": {"a": {"$ref": "#/components/Plain"}, "b": {"$ref": "other.json#/definitions/Plain"},
              "c": {"$ref": "#/definitions/Gone"}},
  "Own": {"definitions": {"stale": true}, "x": {"$ref": "#/definitions/Plain"}},
  "Null": null
}})";

// The named definition becomes the root, and whatever it reaches through "#/definitions/" is
// gathered under "definitions". Plain reaches nothing and gets no such key. Loop refers to itself
// and to the Ping/Pong cycle, so the walk has to remember visited names to end. In Outside,
// references of other forms stay as text and aren't followed, while the absent Gone is entered as
// null. In Own, the stale member is replaced by the gathered one.
TEST(ToolSchemaTest, CutsTheReachableDefinitions) {
  ContractFile file(kDefinitions);
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"Plain", R"({"type":"string"})"},
      {"Loop",
       R"({"definitions":{"Loop":{"properties":{"next":{"$ref":"#/definitions/Loop"},"other":{"$ref":"#/definitions/Ping"}}},)"
       R"("Ping":{"items":{"$ref":"#/definitions/Pong"}},"Plain":{"type":"string"},)"
       R"("Pong":{"anyOf":[{"$ref":"#/definitions/Ping"},{"$ref":"#/definitions/Plain"}]}},)"
       R"("properties":{"next":{"$ref":"#/definitions/Loop"},"other":{"$ref":"#/definitions/Ping"}}})"},
      {"Twice", R"({"a":{"$ref":"#/definitions/Plain"},"b":[{"$ref":"#/definitions/Plain"}],"definitions":{"Plain":{"type":"string"}}})"},
      {"Outside",
       R"({"a":{"$ref":"#/components/Plain"},"b":{"$ref":"other.json#/definitions/Plain"},"c":{"$ref":"#/definitions/Gone"},)"
       R"("definitions":{"Gone":null}})"},
      {"Own", R"({"definitions":{"Plain":{"type":"string"}},"x":{"$ref":"#/definitions/Plain"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = tool_schema(file.tmp.path, c.name);
    ASSERT_TRUE(schema) << schema.error().to_string();
    EXPECT_EQ(compact(*schema), c.expected);
  }
}

// Three failures keep their own codes: the name isn't in the contract, the file can't be read, and
// the file isn't JSON.
TEST(ToolSchemaTest, Errors) {
  ContractFile file(kDefinitions);
  // A definition that is null counts as missing when asked for by name, just like one that isn't
  // there.
  for (const char* name : {"Absent", "Null"}) {
    SCOPED_TRACE(name);
    auto r = tool_schema(file.tmp.path, name);
    ASSERT_FALSE(r);
    // Compares the whole error, so the details must carry the full path of the contract file.
    EXPECT_EQ(r.error(), zo_contracts::ToolError("schema_missing", std::string("缺少契约 ") + name)
                             .with_details((file.tmp.path / "contracts" / "schema.json").string()));
  }
  zo_test::TempDir empty;
  auto missing = tool_schema(empty.path, "Plain");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io_error");
  // Cut off after the colon, so the file can be read but not parsed.
  ContractFile broken("{\"definitions\": ");
  auto bad = tool_schema(broken.tmp.path, "Plain");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_json");
  EXPECT_EQ(bad.error().message, "JSON 数据无效");
}

// Holds the three levels the adjustment reaches through, from the fill to its beats to their
// candidates, with the members to drop at the lower two.
constexpr std::string_view kFill = R"({"definitions": {
  "ScriptFill": {"properties": {"beats": {"items": {"$ref": "#/definitions/BeatFill"}}}, "required": ["beats"]},
  "BeatFill": {"properties": {"agent_recommended": {}, "beat_id": {}, "candidates": {"items": {"$ref": "#/definitions/BeatCandidate"}}},
               "required": ["agent_recommended", "beat_id"]},
  "BeatCandidate": {"properties": {"id": {}, "manual": {}, "speed": {}}, "required": ["id", "manual", "speed"]}
}})";

// manual and agent_recommended go in both cases; speed stays when keep_speed is set. The cut
// applies to properties, and the required lists are expected unchanged.
TEST(FillToolSchemaTest, DropsTheMembersTheModelMustNotWrite) {
  ContractFile file(kFill);
  struct Case {
    bool keep_speed;
    std::string candidate;
  };
  const Case cases[] = {
      {false, R"({"properties":{"id":{}},"required":["id","manual","speed"]})"},
      {true, R"({"properties":{"id":{},"speed":{}},"required":["id","manual","speed"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_speed);
    json::Value schema = fill_tool_schema(file.tmp.path, c.keep_speed).value();
    EXPECT_EQ(compact(schema["definitions"]["BeatCandidate"]), c.candidate);
    EXPECT_EQ(compact(schema["definitions"]["BeatFill"]),
              R"({"properties":{"beat_id":{},"candidates":{"items":{"$ref":"#/definitions/BeatCandidate"}}},"required":["agent_recommended","beat_id"]})");
  }
}

// feasibility and shot_min_us are listed twice on purpose, so a removal that stops at the first
// match fails. Story and Connection aren't defined here, yet references to them are expected
// below: the adjustment writes them without looking up the target.
constexpr std::string_view kScript = R"({
  "properties": {"beats": {"items": {"$ref": "#/definitions/ScriptBeat"}}, "cut_plan": {"type": "object"},
                 "feasibility": {}, "story": {"type": "object"}},
  "required": ["beats", "feasibility"],
  "definitions": {
    "ScriptBeat": {"properties": {"connects_to_previous": {"type": "object"}, "feasibility": {}},
                   "required": ["id", "feasibility", "feasibility"]},
    "CutPlan": {"required": ["shot_min_us", "rhythm", "shot_max_us", "shot_min_us"]},
    "Other": {"properties": {}, "required": ["feasibility"]}
  }
})";

// The flag picks the second generation; without it the schema passes through untouched.
TEST(ScriptSchemaForTest, SecondGenerationRequiresThePlanAndTheStory) {
  json::Value file = parse(kScript);
  EXPECT_EQ(script_schema_for(file, false), file);

  json::Value v2 = script_schema_for(file, true);
  // feasibility drops out, then cut_plan and story are appended in that order.
  EXPECT_EQ(compact(v2["required"]), R"(["beats","cut_plan","story"])");
  // The loose object type gives way to a reference plus a description the model reads; the text is
  // compared in full, so rewording it means changing this line as well.
  EXPECT_EQ(compact(v2["properties"]["cut_plan"]),
            R"({"$ref":"#/definitions/CutPlan","description":"成片的剪辑规格：先定成片多长、镜头节奏和长短范围（按卡点切时再给每一段写 steps）；每段用几个镜头不在这里定，填镜头时按素材决定；之后的填镜头按它逐项核对"})");
  EXPECT_EQ(compact(v2["properties"]["story"]),
            R"({"$ref":"#/definitions/Story","description":"全片的一句话主线和叙事类型；脚本是由场景组搭成的故事，不是素材的拼凑"})");
  // groups becomes required, but connects_to_previous doesn't: its description asks for it on each
  // beat after the first, which a plain required list can't express. feasibility stays as a
  // property and leaves the required list, both times it occurs.
  EXPECT_EQ(compact(v2["definitions"]["ScriptBeat"]),
            R"({"properties":{"connects_to_previous":{"$ref":"#/definitions/Connection","description":"第一段以外的每一段必填：它怎样接上一段"},"feasibility":{}},"required":["id","groups"]})");
  // Both shot bounds become optional, leaving rhythm.
  EXPECT_EQ(compact(v2["definitions"]["CutPlan"]), R"({"required":["rhythm"]})");
  // "required" loses "feasibility" only where "properties" has it.
  EXPECT_EQ(compact(v2["definitions"]["Other"]), R"({"properties":{},"required":["feasibility"]})");

  // Keys the file requires already are listed once.
  file.find("required")->push(json::Value("story"));
  // The file now requires beats, feasibility, story and cut_plan. Dropping feasibility leaves the
  // file's own order, so story comes before cut_plan here, the reverse of the appended order
  // above.
  file.find("required")->push(json::Value("cut_plan"));
  file.find("definitions")->find("ScriptBeat")->find("required")->push(json::Value("groups"));
  json::Value listed = script_schema_for(file, true);
  EXPECT_EQ(compact(listed["required"]), R"(["beats","story","cut_plan"])");
  EXPECT_EQ(compact(listed["definitions"]["ScriptBeat"]["required"]), R"(["id","groups"])");
}

// Fault: the beat's required "group" was no key of the beat record, so no script written to the
// schema was ever read. Every key the second-generation schema requires, at the top and in each
// beat, is one the script reader takes.
TEST(ScriptSchemaForTest, AScriptWithEveryRequiredKeyIsRead) {
  zo_test::TempDir tmp;
  zo_test::planning::write_planning_resources(tmp.path);
  // Goes through tool_schema first, so the required lists come from the written contract and not
  // from a literal in this test.
  const json::Value schema = script_schema_for(tool_schema(tmp.path, "CreativeScript").value(), true);

  auto script = zo_test::planning::script_for(zo_test::planning::two_beats());
  script.story = zo_contracts::creative::Story{"海边的一天", zo_contracts::creative::ArcKind::other};
  // Fills the optional members that the second generation asks for, so the record writes them out
  // itself.
  for (auto& beat : script.beats) {
    beat.groups = {zo_contracts::creative::BeatGroup{"g1", zo_contracts::creative::GroupOrder::free, std::nullopt}};
    beat.connects_to_previous = zo_contracts::creative::Connection{zo_contracts::creative::ConnectionKind::time, "接着"};
  }
  json::Value value = zo_test::planning::value_of(script);
  // A required key the record does not write is written as the model would have to: with a value.
  const auto complete = [](json::Value& object, const json::Value& required) {
    // ASSERT_TRUE returns from the lambda alone; the test carries on after a failure here.
    ASSERT_TRUE(required.is_array());
    for (const auto& key : required.as_array())
      if (!object.find(key.as_string())) object.set(key.as_string(), json::Value::array());
  };
  complete(value, schema["required"]);
  // Beats are completed in place inside value, the same object that is read back below.
  for (auto& beat : value.find("beats")->as_array()) complete(beat, schema["definitions"]["ScriptBeat"]["required"]);

  auto read = zo_creative_tools::CreativeScriptExt::from_value(value);
  ASSERT_TRUE(read) << read.error().text();
  // Reading without an error isn't enough: the groups must also survive the trip.
  EXPECT_EQ(read->beats[0].groups, script.beats[0].groups);
}

// The story property in the contract is what switches on groups and connections. Without it the
// beat keeps its old connects_to_previous and gains no groups, while cut_plan is still required
// and feasibility still dropped.
TEST(ScriptSchemaForTest, WithoutAStoryNoGroupOrConnection) {
  json::Value file = parse(kScript);
  file.find("properties")->erase("story");
  json::Value v2 = script_schema_for(file, true);
  EXPECT_EQ(compact(v2["required"]), R"(["beats","cut_plan"])");
  EXPECT_EQ(compact(v2["definitions"]["ScriptBeat"]),
            R"({"properties":{"connects_to_previous":{"type":"object"},"feasibility":{}},"required":["id"]})");
}

}  // namespace
}  // namespace zo_creative_agent
