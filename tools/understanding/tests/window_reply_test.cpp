#include "zo_understanding/window_reply.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "visual_fixtures.hpp"
#include "zo_understanding/visual_checks.hpp"

namespace {

using namespace zo_understanding::testing;
using zo_contracts::visual::VisualContext;
using zo_contracts::visual::VisualLocalEvidence;
using zo_contracts::visual::VisualWindowOutput;
using zo_understanding::normalize_window_response;
using an::AnalysisTool;

// Frames w1:f1 and w1:f2; a person entry with the face o1 and a person-groups entry (run rg)
// whose group g1 holds o1 and g2 holds o9.
VisualContext window_context() {
  auto c = context({frame("w1:f1", s), frame("w1:f2", 2 * s)});
  auto person = json::parse_value(R"({"observations":[{"id":"o1"},{"id":7}]})");
  auto groups = json::parse_value(
      R"({"groups":[{"group_id":"g1","observations":[{"observation_id":"o1"}]},)"
      R"({"group_id":"g2","observations":[{"observation_id":"o9"}]},{"group_id":5}]})");
  c.local_evidence = {VisualLocalEvidence{"w1:local-person", AnalysisTool::person, "rp", "p", c.range, *person},
                      VisualLocalEvidence{"w1:local-person-groups", AnalysisTool::person_groups, "rg", "g", c.range,
                                          *groups}};
  c.location = zo_contracts::visual::VisualLocation{"metadata-location", 30.0, 120.0, "tag"};
  return c;
}

struct Expect {
  std::optional<std::string> error = std::nullopt;  // "code message"
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> claims = std::nullopt;
  std::string notes = "";
};

struct Row {
  std::string name;
  std::string reply;
  Expect expect;
  std::function<void(VisualContext&)> change = [](VisualContext&) {};
};

void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = json::parse_value(row.reply);
    ASSERT_TRUE(reply) << row.reply;
    auto c = window_context();
    row.change(c);
    const auto r = normalize_window_response(c, *reply);
    if (row.expect.error) {
      EXPECT_EQ(r ? std::string("ok") : r.error().code + " " + r.error().message, *row.expect.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
    const auto& [segment, notes] = *r;
    EXPECT_EQ(segment.id, c.window_id);
    EXPECT_EQ(segment.range, c.range);
    EXPECT_FALSE(segment.search_terms.has_value());
    if (row.expect.title) {
      EXPECT_EQ(segment.output.title, *row.expect.title);
    }
    if (row.expect.description) {
      EXPECT_EQ(segment.output.description, *row.expect.description);
    }
    if (row.expect.claims) {
      EXPECT_EQ(*zo_contracts::to_json(segment.output.claims), *row.expect.claims);
    }
    EXPECT_EQ(*json::write_value(json::Value(json::Array(notes.begin(), notes.end()))), row.expect.notes);
  }
}

const std::string kNoStructure = "invalid_visual_output 模型没有返回可用的结构化结果";
const std::string kOk = R"({"title":"T","description":"D","claims":[{"text":"c","kind":"observation","evidence_ids":["w1:f1"]}],"scene":{}})";

TEST(WindowReply, FindingTheAnswer) {
  const std::string fenced = R"(Here it is:\n```json\n)" + std::string(R"({\"title\":\"F\",\"description\":\"D\",\"claims\":[{\"text\":\"c\",\"kind\":\"observation\",\"evidence_ids\":[\"w1:f1\"]}],\"scene\":{}})") + R"(\n```\nbye)";
  run({
      {"output used even beside content", R"({"output":)" + kOk + R"(,"content":[{"text":"garbage"}]})",
       {.title = "T", .notes = "[]"}},
      {"fenced json after prose", R"({"output":null,"content":[{"text":")" + fenced + R"("}]})",
       {.title = "F", .notes = R"([{"kind":"recovered_from_text"}])"}},
      {"blocks joined by line feeds, tag in capitals, a bad block passed over",
       R"({"content":[{"text":"```JSON\n{bad}\n```"},{"x":1},{"text":"```\n"},{"text":)"
       R"("{\"title\":\"G\",\"description\":\"D\",\"claims\":[{\"text\":\"c\",\"kind\":\"observation\"}],\"scene\":{}}\n```"}]})",
       {.title = "G",
        .notes = R"([{"kind":"recovered_from_text"},{"claim":0,"kind":"evidence_defaulted_to_frames"}])"}},
      {"an open last fence still counts",
       R"({"content":[{"text":"```json\n{\"title\":\"H\",\"claims\":[{\"text\":\"c\",\"kind\":\"inference\"}],\"scene\":{}}"}]})",
       {.title = "H", .description = "c.",
        .notes = R"([{"kind":"recovered_from_text"},{"claim":0,"kind":"evidence_defaulted_to_frames"},)"
                 R"({"kind":"description_from_claims"}])"}},
      {"braces span after a block that is not JSON",
       R"({"content":[{"text":"```python\nprint(1)\n``` so {\"title\":\"B\",\"description\":\"D\",\"claims\":[{\"text\":\"c\",\"kind\":\"observation\"}],\"scene\":{}} ok"}]})",
       {.title = "B",
        .notes = R"([{"kind":"recovered_from_text"},{"claim":0,"kind":"evidence_defaulted_to_frames"}])"}},
      {"trailing comma is never repaired",
       R"({"content":[{"text":"{\"title\":\"B\",\"claims\":[{\"text\":\"c\"}],}"}]})", {.error = kNoStructure}},
      {"first brace after the last", R"({"content":[{"text":"} nothing {"}]})", {.error = kNoStructure}},
      {"content as text", R"({"content":"{\"title\":\"B\"}"})", {.error = kNoStructure}},
      {"neither output nor content", R"({"output":[1]})", {.error = kNoStructure}},
      {"a reply that is not an object", R"([1,2])", {.error = kNoStructure}},
      {"reply flags with output", R"({"output":)" + kOk + R"(,"repaired_json":true,"attempts":[{},{}]})",
       {.notes = R"([{"kind":"repaired_json"},{"attempts":2,"kind":"retried"}])"}},
      {"reply flags with text",
       R"({"content":[{"text":)" + json::write_value(json::Value(kOk)).value() + R"(}],"repaired_json":true,"attempts":[]})",
       {.notes = R"([{"kind":"recovered_from_text"},{"kind":"repaired_json"},{"attempts":0,"kind":"retried"}])"}},
      {"flags that are not flags", R"({"output":)" + kOk + R"(,"repaired_json":false,"attempts":2})",
       {.notes = "[]"}},
  });
}

TEST(WindowReply, Claims) {
  run({
      {"dropped claims keep their positions, kinds defaulted",
       R"({"output":{"title":"T","description":"D","scene":{},"claims":[{"text":" \u3000"},"text",)"
       R"({"text":"a","kind":"Inference","evidence_ids":["w1:f1"]},{"text":"b","evidence_ids":["w1:f2"]},)"
       R"({"text":"c","kind":"inference","evidence_ids":["w1:f2"]}]}})",
       {.claims = R"([{"text":"a","kind":"observation","evidence_ids":["w1:f1"],"person_group_refs":[]},)"
                  R"({"text":"b","kind":"observation","evidence_ids":["w1:f2"],"person_group_refs":[]},)"
                  R"({"text":"c","kind":"inference","evidence_ids":["w1:f2"],"person_group_refs":[]}])",
        .notes = R"([{"claim":0,"kind":"claim_dropped","reason":"no text"},{"claim":1,"kind":"claim_dropped","reason":"no text"},)"
                 R"({"claim":2,"kind":"kind_defaulted","was":"Inference"},{"claim":3,"kind":"kind_defaulted","was":null}])"}},
      {"evidence completed, repeated, dropped",
       R"({"output":{"title":"T","description":"D","scene":{},"claims":[{"text":"a","kind":"observation",)"
       R"("evidence_ids":["f2","w1:f2",3,"local-person"," w1:f1","metadata-location"]}]}})",
       {.claims = R"([{"text":"a","kind":"observation","evidence_ids":["w1:f2","w1:local-person","metadata-location",)"
                  R"("w1:local-person-groups"],"person_group_refs":[{"group_id":"g1","run_id":"rg"}]}])",
        .notes = R"([{"claim":0,"kind":"evidence_completed","now":"w1:f2","was":"f2"},)"
                 R"({"claim":0,"kind":"evidence_completed","now":"w1:local-person","was":"local-person"},)"
                 R"({"claim":0,"kind":"evidence_dropped","was":" w1:f1"}])"}},
      {"two ids end alike: dropped, then every frame",
       R"({"output":{"title":"T","description":"D","scene":{},"claims":[{"text":"a","kind":"observation","evidence_ids":["f2"]}]}})",
       {.claims = R"([{"text":"a","kind":"observation","evidence_ids":["w1:f1","w1:f2","alt:f2"],"person_group_refs":[]}])",
        .notes = R"([{"claim":0,"kind":"evidence_dropped","was":"f2"},{"claim":0,"kind":"evidence_defaulted_to_frames"}])"},
       [](VisualContext& c) { c.frames.push_back(frame("alt:f2", 3 * s)); }},
      {"citing the groups entry gives every group; model references ignored",
       R"({"output":{"title":"T","description":"D","scene":{},"claims":[{"text":"a","kind":"observation",)"
       R"("evidence_ids":["w1:local-person-groups"],"person_group_refs":[{"group_id":"zz","run_id":"x"}]}]}})",
       {.claims = R"([{"text":"a","kind":"observation","evidence_ids":["w1:local-person-groups"],)"
                  R"("person_group_refs":[{"group_id":"g1","run_id":"rg"},{"group_id":"g2","run_id":"rg"}]}])",
        .notes = "[]"}},
      {"no usable claim, with a description", R"({"output":{"description":"D","claims":[{"text":""}]}})",
       {.error = "invalid_visual_output 视觉描述没有可用的断言"}},
      {"no usable claim, no description", R"({"output":{"title":"T","claims":{"text":"a"}}})", {.error = kNoStructure}},
      {"no frames: nothing to cite", R"({"output":{"title":"T","description":"D","scene":{},"claims":[{"text":"a"}]}})",
       {.error = "invalid_visual_output 视觉描述引用了无效证据"},
       [](VisualContext& c) { c.frames.clear(); }},
      {"a broken context keeps its own error", R"({"output":)" + kOk + "}",
       {.error = "invalid_visual_context 证据编号为空或重复"},
       [](VisualContext& c) { c.location->id = "w1:f1"; }},
  });
}

TEST(WindowReply, DescriptionTitleUncertaintiesScene) {
  const auto reply = [](const std::string& answer, const std::string& scene = "{}") {
    return R"({"output":{"scene":)" + scene + "," + answer + "}}";
  };
  run({
      {"observations only, closed with a full stop",
       reply(R"("claims":[{"text":"The sea is calm","kind":"observation"},{"text":"It is morning","kind":"inference"}])"),
       {.title = "The sea is calm.", .description = "The sea is calm.",
        .notes = R"([{"claim":0,"kind":"evidence_defaulted_to_frames"},{"claim":1,"kind":"evidence_defaulted_to_frames"},)"
                 R"({"kind":"description_from_claims"}])"}},
      {"Chinese texts joined without spaces",
       reply(R"("title":"海","claims":[{"text":"海面平静","kind":"observation","evidence_ids":["f1"]},)"
             R"({"text":"天空晴朗。","kind":"observation","evidence_ids":["f1"]}])"),
       {.title = "海", .description = "海面平静。天空晴朗。",
        .notes = R"([{"claim":0,"kind":"evidence_completed","now":"w1:f1","was":"f1"},)"
                 R"({"claim":1,"kind":"evidence_completed","now":"w1:f1","was":"f1"},{"kind":"description_from_claims"}])"}},
      {"one non-ASCII text makes every mark full-width",
       reply(R"("title":"t","claims":[{"text":"A","kind":"inference","evidence_ids":["w1:f1"]},)"
             R"({"text":"café?","kind":"inference","evidence_ids":["w1:f1"]}])"),
       {.description = "A。café?", .notes = R"([{"kind":"description_from_claims"}])"}},
      {"ASCII texts with their own marks",
       reply(R"("title":"t","claims":[{"text":"A","kind":"observation","evidence_ids":["w1:f1"]},)"
             R"({"text":"B!","kind":"observation","evidence_ids":["w1:f1"]}])"),
       {.description = "A. B!", .notes = R"([{"kind":"description_from_claims"}])"}},
      {"title of white space: the description's first 24 characters",
       reply(R"("title":" \u3000 ","description":" 一二三四五六七八九十一二三四五六七八九十一二三四五六 ","claims":[{"text":"a","kind":"observation","evidence_ids":["w1:f1"]}])"),
       {.title = "一二三四五六七八九十一二三四五六七八九十一二三四",
        .description = "一二三四五六七八九十一二三四五六七八九十一二三四五六", .notes = "[]"}},
      {"scene notes come last",
       R"({"output":{"title":"t","description":"d","claims":[{"text":"a","kind":"x","evidence_ids":["w1:f1"]}]}})",
       {.notes = R"([{"claim":0,"kind":"kind_defaulted","was":"x"},{"kind":"scene_missing"}])"}},
      {"scene evidence uses the window's ids",
       reply(R"("title":"t","description":"d","claims":[{"text":"a","kind":"observation","evidence_ids":["w1:f1"]}])",
             R"({"visible_text":[{"text":"EXIT","evidence_ids":["metadata-location"]}],)"
             R"("best_moments":[{"evidence_ids":["metadata-location"]}]})"),
       {.notes = R"([{"index":0,"kind":"entry_dropped","reason":"no frame","scene":"best_moments"}])"}},
      {"no frames: a defaulted visible text fails",
       reply(R"("title":"t","description":"d","claims":[{"text":"a","kind":"observation","evidence_ids":["metadata-location"]}])",
             R"({"visible_text":["EXIT"]})"),
       {.error = "invalid_visual_output 场景信息引用了无效证据或评分"},
       [](VisualContext& c) { c.frames.clear(); }},
  });

  auto uncertain = json::parse_value(
      R"({"output":{"title":"t","description":"d","scene":{},"uncertainties":[" a ","",3," \u3000","b"],)"
      R"("claims":[{"text":"a","kind":"observation","evidence_ids":["w1:f1"]}]}})");
  const auto r = normalize_window_response(window_context(), *uncertain);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.output.uncertainties, (std::vector<std::string>{"a", "b"}));
}

TEST(WindowReply, OutputCheck) {
  const auto sound = [] {
    VisualWindowOutput o;
    o.title = "t";
    o.description = "d";
    o.claims = {{"a", zo_contracts::visual::VisualClaimKind::observation, {"w1:local-person-groups"}, {{"g1", "rg"}}}};
    return o;
  };
  using Change = std::function<void(VisualWindowOutput&)>;
  const std::string scene_error = "invalid_visual_output 场景信息引用了无效证据或评分";
  const std::vector<std::tuple<std::string, Change, std::string>> rows = {
      {"sound", [](VisualWindowOutput&) {}, "ok"},
      {"blank title", [](VisualWindowOutput& o) { o.title = "\u3000"; }, "invalid_visual_output 视觉描述缺少标题或正文"},
      {"no claims", [](VisualWindowOutput& o) { o.claims.clear(); }, "invalid_visual_output 视觉描述缺少标题或正文"},
      {"highlight 0", [](VisualWindowOutput& o) { o.scene.highlight = 0; }, scene_error},
      {"highlight 6", [](VisualWindowOutput& o) { o.scene.highlight = 6; }, scene_error},
      {"visible text citing an unknown id",
       [](VisualWindowOutput& o) { o.scene.visible_text = {{"A", zo_contracts::visual::TextKind::sign, {"f9"}}}; },
       scene_error},
      {"blank visible text",
       [](VisualWindowOutput& o) { o.scene.visible_text = {{" ", zo_contracts::visual::TextKind::sign, {"w1:f1"}}}; },
       scene_error},
      {"best moment without evidence", [](VisualWindowOutput& o) { o.scene.best_moments = {{{}, "why"}}; },
       scene_error},
      {"claim citing an unknown id", [](VisualWindowOutput& o) { o.claims[0].evidence_ids.push_back("x"); },
       "invalid_visual_output 视觉描述引用了无效证据"},
      {"group not in the entry", [](VisualWindowOutput& o) { o.claims[0].person_group_refs[0].group_id = "g7"; },
       "invalid_visual_output 视觉描述引用了无效的人物分组"},
      {"group of another run", [](VisualWindowOutput& o) { o.claims[0].person_group_refs[0].run_id = "r0"; },
       "invalid_visual_output 视觉描述引用了无效的人物分组"},
      {"groups entry not cited", [](VisualWindowOutput& o) { o.claims[0].evidence_ids = {"w1:f1"}; },
       "invalid_visual_output 视觉描述引用了无效的人物分组"},
  };
  for (const auto& [name, change, expected] : rows) {
    SCOPED_TRACE(name);
    auto o = sound();
    change(o);
    const auto r = zo_understanding::visual_checks::validate(o, window_context());
    EXPECT_EQ(r ? "ok" : r.error().code + " " + r.error().message, expected);
  }
}

}  // namespace
