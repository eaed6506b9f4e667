// Cutting tool parameters out of "contracts/schema.json".

#include "zo_creative_agent/schemas.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/layout.hpp"

namespace zo_creative_agent {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr std::string_view kRefPrefix = "#/definitions/";

// Pushes the definition names that `v` references, depth first: an object's own "$ref" before its
// members (in key order), array items in order.
void collect_refs(const json::Value& v, std::vector<std::string>& names) {
  if (v.is_object()) {
    if (const json::Value* ref = v.find("$ref"); ref && ref->is_string()) {
      const std::string& s = ref->as_string();
      // Only references into the file's own definitions count: "#/definitions/Story" yields
      // "Story", and a reference of another form is passed over.
      if (s.size() >= kRefPrefix.size() && s.starts_with(kRefPrefix)) names.push_back(s.substr(kRefPrefix.size()));
    }
    for (const auto& [key, member] : v.as_object()) collect_refs(member, names);
  } else if (v.is_array()) {
    for (const json::Value& item : v.as_array()) collect_refs(item, names);
  }
}

// v[a][b]… when every step is an object member, else nullptr.
json::Value* at(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* cur = &v;
  for (std::string_view key : path) {
    // An empty path gives `v` itself. The result points into the tree, so it must not be kept
    // across changes that could move the member it points to.
    cur = cur->find(key);
    if (!cur) return nullptr;
  }
  return cur;
}

void erase_member(json::Value& v, std::initializer_list<std::string_view> path, std::string_view key) {
  // Does nothing when the path or the key is absent, so callers need not check that the contract
  // has the field.
  if (json::Value* obj = at(v, path); obj && obj->is_object()) obj->erase(key);
}

void remove_required(json::Value& required, std::string_view name) {
  if (!required.is_array()) return;
  // Removes each matching entry, so a name listed twice goes completely. Entries that are not
  // strings stay.
  std::erase_if(required.as_array(), [&](const json::Value& item) { return item.is_string() && item.as_string() == name; });
}

// Adds `name` to a "required" array that does not list it yet.
void append_required(json::Value* required, std::string_view name) {
  // Null is accepted so that the result of `at` can be passed in directly; without an existing
  // "required" array nothing is added.
  if (!required || !required->is_array()) return;
  const auto& items = required->as_array();
  const auto listed = [&](const json::Value& item) { return item.is_string() && item.as_string() == name; };
  if (std::any_of(items.begin(), items.end(), listed)) return;
  required->push(json::Value(name));
}

json::Value reference(std::string_view name, std::string_view description) {
  // Builds only the pointer to a definition. The definition itself must already be under the
  // schema's "definitions".
  json::Value v = json::object_of({{"$ref", json::Value(fmt::format("{}{}", kRefPrefix, name))},
                                   {"description", json::Value(description)}});
  return v;
}

// Every object whose "properties" has "feasibility" drops it from its "required".
void feasibility_optional(json::Value& v) {
  if (v.is_object()) {
    // Only "required" changes; the property stays described, so a model may still send it. The
    // walk then goes on into the members, which reaches the nested definitions as well.
    if (const json::Value* props = v.find("properties"); props && props->find("feasibility"))
      if (json::Value* required = v.find("required")) remove_required(*required, "feasibility");
    for (auto& [key, member] : v.as_object()) feasibility_optional(member);
  } else if (v.is_array()) {
    for (json::Value& item : v.as_array()) feasibility_optional(item);
  }
}

}  // namespace

Result<json::Value> tool_schema(const fs::path& root, std::string_view name) {
  // An empty or unusable root is left to `resources_or` to settle; the rest of the path is fixed.
  const fs::path path = zo_contracts::layout::resources_or(root) / "contracts" / "schema.json";
  // Every failure names the file.
  std::string bytes = ZO_TRY(zo_basics::read_resource(path));
  auto file = json::parse_value(bytes);
  if (!file) return std::unexpected(zo_basics::naming_file(zo_contracts::json_error(file.error()), path));
  const json::Value* definitions = file->find("definitions");
  const json::Value* wanted = definitions ? definitions->find(name) : nullptr;
  // A definition that is null is treated like a missing one.
  if (!wanted || wanted->is_null())
    return std::unexpected(ToolError("schema_missing", fmt::format("缺少契约 {}", name)).with_details(path.string()));

  // A copy, because "definitions" is added to it below while `definitions` still points into the
  // parsed file.
  json::Value result = *wanted;
  std::vector<std::string> stack;
  collect_refs(result, stack);
  // An ordered map, so the definitions are written in name order regardless of the order in which
  // they were reached.
  std::map<std::string, json::Value, std::less<>> collected;
  // Follows references until no new names turn up, so indirect ones are included: if the wanted
  // type refers to A and A refers to B, A is collected first, its scan pushes B, and B is
  // collected next.
  while (!stack.empty()) {
    std::string next = std::move(stack.back());
    stack.pop_back();
    // Skipping known names is what ends the loop for definitions that refer to themselves or to
    // each other, and it also drops names pushed twice.
    if (collected.contains(next)) continue;
    const json::Value* def = definitions->find(next);
    // A referenced name that the file does not define is collected as null; it raises no error.
    json::Value copy = def ? *def : json::Value();
    // Scan the copy before it is moved into the map on the next line.
    collect_refs(copy, stack);
    collected.emplace(std::move(next), std::move(copy));
  }
  // A type without references gets no "definitions" member.
  if (!collected.empty() && result.is_object()) {
    json::Object members;
    for (auto& [key, def] : collected) members.emplace_back(key, std::move(def));
    result.set("definitions", json::Value(std::move(members)));
  }
  return result;
}

Result<json::Value> fill_tool_schema(const fs::path& root, bool keep_speed) {
  json::Value schema = ZO_TRY(tool_schema(root, "ScriptFill"));
  // Members are taken out of the cut schema, after `tool_schema` has collected the definitions. A
  // definition that only a removed member used therefore remains in the result.
  erase_member(schema, {"definitions", "BeatCandidate", "properties"}, "manual");
  // Speed stays in the schema only on request, so a model that is not offered it does not see the
  // field.
  if (!keep_speed) erase_member(schema, {"definitions", "BeatCandidate", "properties"}, "speed");
  erase_member(schema, {"definitions", "BeatFill", "properties"}, "agent_recommended");
  return schema;
}

json::Value script_schema_for(json::Value schema, bool second_generation) {
  // The first generation uses the schema as it came in. The steps below apply to the second
  // generation only.
  if (!second_generation) return schema;
  feasibility_optional(schema);
  json::Value* props = at(schema, {"properties"});
  // The property is replaced, not introduced: a schema without "cut_plan" stays without it. The
  // new value is a bare reference, so "CutPlan" must already be among the definitions, and the
  // same holds for "Story" and "Connection" below.
  if (props && props->find("cut_plan")) {
    props->set("cut_plan", reference("CutPlan",
                                     "成片的剪辑规格：先定成片多长、镜头节奏和长短范围（按卡点切时再给每一段写 "
                                     "steps）；每段用几个镜头不在这里定，填镜头时按素材决定；之后的填镜头按它逐项核对"));
    append_required(at(schema, {"required"}), "cut_plan");
  }
  // The shortest and longest shot become optional in the schema while remaining described as
  // properties.
  if (json::Value* required = at(schema, {"definitions", "CutPlan", "required"})) {
    remove_required(*required, "shot_min_us");
    remove_required(*required, "shot_max_us");
  }
  props = at(schema, {"properties"});
  // The "story" property acts as the switch for the whole story part: without it, "groups" is not
  // made required and "connects_to_previous" keeps its old description.
  if (props && props->find("story")) {
    props->set("story", reference("Story", "全片的一句话主线和叙事类型；脚本是由场景组搭成的故事，不是素材的拼凑"));
    append_required(at(schema, {"required"}), "story");
    append_required(at(schema, {"definitions", "ScriptBeat", "required"}), "groups");
    // This one is not added to "required", because the first beat has nothing before it and a
    // schema shared by the beats cannot tell them apart. The rule is stated in the description
    // instead.
    json::Value* beat_props = at(schema, {"definitions", "ScriptBeat", "properties"});
    if (beat_props && beat_props->find("connects_to_previous"))
      beat_props->set("connects_to_previous", reference("Connection", "第一段以外的每一段必填：它怎样接上一段"));
  }
  return schema;
}

namespace schema {

json::Value typed(std::string_view type) {
  json::Value out = json::object_of({{"type", json::Value(type)}});
  return out;
}

json::Value text_enum(std::initializer_list<std::string_view> values) {
  json::Value out = typed("string");
  // For {"video", "image"} the result is {"type":"string","enum":["video","image"]}.
  out.set("enum", names(values));
  return out;
}

json::Value names(std::initializer_list<std::string_view> values) {
  json::Value out = json::Value::array();
  for (std::string_view v : values) out.push(json::Value(v));
  return out;
}

json::Value array_of(json::Value items) {
  json::Value out = typed("array");
  out.set("items", std::move(items));
  return out;
}

json::Value object_of(json::Value properties, json::Value required) {
  json::Value out = typed("object");
  out.set("properties", std::move(properties));
  // An empty or non-array list is left out, so a tool whose parameters are all optional, such as
  // `get_overview`, has no "required" member.
  if (required.is_array() && !required.as_array().empty()) out.set("required", std::move(required));
  return out;
}

json::Value object_of(json::Value properties, std::initializer_list<std::string_view> required) {
  // Goes through the overload above, so an empty list is dropped here too.
  return object_of(std::move(properties), names(required));
}

namespace parameters {

json::Value search_media() {
  // "kind" narrows the search and may be omitted; only "query" is required.
  return object_of(json::object_of({{"kind", text_enum({"video", "image"})}, {"query", typed("string")}}), {"query"});
}

json::Value get_window() {
  return object_of(json::object_of({{"asset_id", typed("string")}, {"window_id", typed("string")}}),
                   {"asset_id", "window_id"});
}

json::Value get_overview() { return object_of(json::object_of({{"date", typed("string")}})); }

json::Value list_scene_groups() {
  json::Value min_assets = typed("integer");
  // The schema asks for at least 1, while `list_scene_groups` itself also accepts 0 and ignores
  // negative numbers.
  min_assets.set("minimum", json::Value(1));
  return object_of(json::object_of({{"date", typed("string")}, {"min_assets", std::move(min_assets)}}));
}

json::Value get_story_guide() {
  // These three names are the kinds that the planner's `get_story_guide` tells the model it
  // accepts.
  return object_of(json::object_of({{"kind", text_enum({"travel", "daily", "event"})}}), {"kind"});
}

json::Value ask_user() {
  json::Value questions = array_of(typed("string"));
  // Together with "minItems" this allows one to three questions per call and rules out an empty
  // list.
  questions.set("maxItems", json::Value(3));
  questions.set("minItems", json::Value(1));
  return object_of(json::object_of({{"questions", std::move(questions)}}), {"questions"});
}

}  // namespace parameters

}  // namespace schema

}  // namespace zo_creative_agent
