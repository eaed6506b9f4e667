// Resumable planning progress: the brief key, saving "partial.json", finding the newest matching
// state and what of it a new run may take over.
#include <gtest/gtest.h>

#include "zo_test/plan_builders.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/resume.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
namespace resume = zo_workflows::resume;
using resume::Saved;
using namespace zo_test::plans;

// The asset-to-run map that the fixture puts into its saved states and asks for when loading. A
// state is taken over only if its own map equals this one.
const std::map<std::string, std::string> kRuns = {{"a1", "v1"}};

// The catalog the script and fills below pass against, with visual run "v1" for its asset.
cr::PlanCatalog plan_catalog() {
  auto c = catalog_of_ids({"a1"});
  c.assets[0].visual_run_id = "v1";
  return c;
}

// Beats b1, b2, b3 of 5 s each; b1 and b3 recommend the same footage.
cr::CreativeScript three_beats() { return script(beats({{"b1", 5'000'000}, {"b2", 5'000'000}, {"b3", 5'000'000}})); }
// The ranges in a1 are 0 to 5 s, 5 to 10 s and 1 to 6 s. b2 only touches b1 at 5 s, while b3
// shares 1 to 5 s with b1, so a resumed run gets back the fills of b1 and b2 but not b3.
std::vector<cr::BeatFill> three_fills() {
  return {slot("b1", 0, {cand("x", "a1", "w1", 0, 5'000'000)}), slot("b2", 0, {cand("y", "a1", "w1", 5'000'000, 10'000'000)}),
          slot("b3", 0, {cand("z", "a1", "w1", 1'000'000, 6'000'000)})};
}

// A studio with one brief and its key. The key is computed once in the constructor, so a test that
// changes the brief has to compute it again before using saved() or resumed().
struct Progress : zo_test::workflows::Studio {
  cr::CreativeBrief brief;
  std::string key;
  Progress() {
    brief.intent = "海边";
    key = resume::brief_key(brief);
  }
  zo_workflows::DataRoot data() const { return *zo_workflows::DataRoot::open(root); }
  // Must follow the folder layout that save_partial uses, because tests compare this path with the
  // one a loader returns.
  fs::path partial(const std::string& run) const { return artifacts() / "plans" / run / "partial.json"; }
  // Gives a state that matches the fixture's key and runs but holds neither script nor draft. A
  // test has to add one of them before a loader can find the state.
  Saved saved(const std::string& run, std::uint64_t at) const {
    Saved s;
    s.run_id = run;
    s.saved_at_ms = at;
    s.brief_key = key;
    s.visual_runs = kRuns;
    s.failure = "agent_incomplete";
    return s;
  }
  // Writes the record directly instead of through save_partial, so a test can choose the time,
  // version and key. A failed ASSERT here ends only this helper; the calling test goes on.
  void store(const Saved& s) const { ASSERT_TRUE(resume::write_partial(partial(s.run_id), s)); }
  // Asks with the same key, runs and brief that saved() is built from, so an empty result comes
  // from what the test changed in the stored state or its files.
  std::optional<resume::Resumed> resumed() const {
    return resume::load_resumed(data(), project_id, key, kRuns, plan_catalog(), brief);
  }
};

// Joins the ids with single spaces, so one string comparison checks both which fills came back and
// their order, as in "b1 b2".
std::string beat_ids(const std::vector<cr::BeatFill>& fills) {
  std::string out;
  for (const auto& f : fills) out += (out.empty() ? "" : " ") + f.beat_id;
  return out;
}

// Fields that only steer how a run goes must leave the key alone, or a retry could not find its
// earlier progress. Fields that change what is asked for must change it.
TEST(ResumeProgress, BriefKey) {
  cr::CreativeBrief a;
  a.intent = "海边";
  struct Row {
    const char* name;
    void (*change)(cr::CreativeBrief&);
    bool same;
  } rows[] = {
      {"skip_understanding", [](cr::CreativeBrief& b) { b.skip_understanding = true; }, true},
      {"previous_plan", [](cr::CreativeBrief& b) { b.previous_plan = "r0"; }, true},
      {"feedback", [](cr::CreativeBrief& b) { b.feedback = "再短一点"; }, true},
      {"from_scratch", [](cr::CreativeBrief& b) { b.from_scratch = true; }, true},
      {"intent", [](cr::CreativeBrief& b) { b.intent = "山里"; }, false},
      {"target duration", [](cr::CreativeBrief& b) { b.target_duration_us = 30'000'000; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy of a, so one changed field is compared at a time.
    cr::CreativeBrief b = a;
    row.change(b);
    EXPECT_EQ(resume::brief_key(a) == resume::brief_key(b), row.same);
  }
  // The key is compact text. That is also why the row "another brief" below can append a space and
  // be sure of a different key.
  EXPECT_EQ(resume::brief_key(a).find_first_of(" \n"), std::string::npos);
}

// Resuming is refused by the second argument, by real feedback or by from_scratch, each tested
// alone.
TEST(ResumeProgress, MayResume) {
  cr::CreativeBrief b;
  EXPECT_TRUE(resume::may_resume(b, false));
  EXPECT_FALSE(resume::may_resume(b, true));
  // Feedback made only of white space counts as none, including the full-width space U+3000.
  b.feedback = " \u3000\n";
  EXPECT_TRUE(resume::may_resume(b, false));
  b.feedback = "再短一点";
  EXPECT_FALSE(resume::may_resume(b, false));
  // Cleared first, so that the refusal below can come only from from_scratch.
  b.feedback.reset();
  b.from_scratch = true;
  EXPECT_FALSE(resume::may_resume(b, false));
}

TEST(ResumeProgress, SaveThenResume) {
  Progress p;
  zo_creative_agent::AgentProgress nothing;
  // With nothing to keep, the call gives false and leaves no run folder behind.
  EXPECT_EQ(resume::save_partial(p.data(), p.project_id, "r0", p.brief, kRuns, "agent_incomplete", nothing), false);
  EXPECT_FALSE(fs::exists(p.artifacts() / "plans" / "r0"));
  // The progress holds a script worth saving, so it is the run id, which would lead out of the
  // plans folder, that causes the error.
  EXPECT_EQ(resume::save_partial(p.data(), p.project_id, "../x", p.brief, kRuns, "agent_incomplete",
                                 {three_beats(), {}, std::nullopt})
                .error()
                .code,
            "invalid_id");

  zo_creative_agent::AgentProgress last{three_beats(), three_fills(), std::nullopt};
  auto written = resume::save_partial(p.data(), p.project_id, "r1", p.brief, kRuns, "agent_incomplete", last);
  ASSERT_TRUE(written) << written.error().to_string();
  // The result has two levels: the call succeeded, and its value true tells that a state was
  // saved, unlike the false for empty progress above.
  EXPECT_TRUE(*written);
  const std::string text = zo_test::read_text(p.partial("r1"));
  // rfind with position 0 matches only at the very start, so this pins the order of the first keys
  // and the two-space indent.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"run_id\": \"r1\",\n  \"saved_at_ms\": ", 0), 0u) << text;
  // A missing draft is written as an explicit null.
  EXPECT_NE(text.find("\"draft\": null"), std::string::npos);

  // b3 repeats b1's footage: its fills are planned again; the draft loader finds nothing.
  auto r = p.resumed();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->script, three_beats());
  EXPECT_EQ(beat_ids(r->fills), "b1 b2");
  EXPECT_EQ(r->path, p.partial("r1"));
  EXPECT_FALSE(resume::load_partial(p.data(), p.project_id, p.key, kRuns));

  resume::remove_partial(r->path);
  resume::remove_partial(r->path);  // already gone: ignored
  EXPECT_FALSE(p.resumed());
}

// Each row spoils one thing in a state that would otherwise be resumed. The map of runs has to be
// equal in both directions: a missing asset, a changed run and an extra asset all rule the state
// out.
TEST(ResumeProgress, WhichStateMatches) {
  struct Row {
    const char* name;
    void (*change)(Saved&);
  } rows[] = {
      {"version 2", [](Saved& s) { s.version = 2; }},
      {"another brief", [](Saved& s) { s.brief_key += " "; }},
      {"an asset missing", [](Saved& s) { s.visual_runs.clear(); }},
      {"an asset understood again", [](Saved& s) { s.visual_runs["a1"] = "v2"; }},
      {"an asset more", [](Saved& s) { s.visual_runs["a2"] = "v1"; }},
      {"neither script nor draft", [](Saved& s) { s.script.reset(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Progress p;
    Saved s = p.saved("r1", 10);
    // Set before the row's change, because the last row takes the script away again.
    s.script = three_beats();
    row.change(s);
    p.store(s);
    EXPECT_FALSE(p.resumed());
    EXPECT_FALSE(resume::load_partial(p.data(), p.project_id, p.key, kRuns));
  }
}

TEST(ResumeProgress, NewestStateOnly) {
  Progress p;
  Saved older = p.saved("r1", 10);
  older.script = three_beats();
  p.store(older);
  Saved newer = p.saved("r2", 20);
  newer.script = three_beats();
  // Only the fill of b2 is stored here and none in r1, so the result "b2" proves that r2 was the
  // state read.
  newer.fills = {three_fills()[1]};
  p.store(newer);
  zo_test::write_text(p.partial("r3"), "{\"version\": 1, \"run_id\"");  // torn: skipped
  fs::create_directories(p.artifacts() / "plans" / "r4");               // no file: skipped
  auto r = p.resumed();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, p.partial("r2"));
  EXPECT_EQ(beat_ids(r->fills), "b2");

  // The newest no longer passes the script check: the older one is not tried instead.
  newer.script->beats[0].feasibility = {{"gone", "w1"}};
  // The first beat now names "gone", which plan_catalog() does not hold. The time stays 20, so r2
  // is still the newest state, and r1 stays unused although its script would pass.
  p.store(newer);
  EXPECT_FALSE(p.resumed());
}

TEST(ResumeProgress, SecondGenerationNeedsCutPlanAndStory) {
  Progress p;
  p.brief.planner = cr::PlannerVersion::v2;
  // The constructor made the key before the planner changed, so it is taken again to belong to the
  // brief that load_resumed receives.
  p.key = resume::brief_key(p.brief);
  Saved with_script = p.saved("r1", 20);
  with_script.script = three_beats();  // neither cut plan nor story
  p.store(with_script);
  Saved draft_only = p.saved("r2", 10);
  draft_only.failure = "agent_invalid_plan";
  // The draft is any JSON value, here a bare string, kept with the text of its unsolved problems;
  // it need not have the shape of a script.
  draft_only.draft = zo_creative_agent::ScriptDraft{zo_contracts::json::Value("草稿"), "缺少故事"};
  p.store(draft_only);

  EXPECT_FALSE(p.resumed());
  // r1 is newer, 20 against 10, but has a script and no draft, so it does not hide the draft in
  // r2.
  auto d = resume::load_partial(p.data(), p.project_id, p.key, kRuns);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->draft.problems, "缺少故事");
  EXPECT_EQ(d->path, p.partial("r2"));
}

// Script, draft and fills may be left out and read as empty, while a record without saved_at_ms is
// refused with the field named in the details.
TEST(ResumeProgress, SavedRecordForms) {
  auto plain = zo_contracts::from_json<Saved>(
      R"({"version":1,"run_id":"r","saved_at_ms":5,"brief_key":"{}","visual_runs":{},"failure":"agent_incomplete"})");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(plain->script || plain->draft);
  EXPECT_TRUE(plain->fills.empty());
  auto missing = zo_contracts::from_json<Saved>(R"({"version":1,"run_id":"r"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().details->find("missing field `saved_at_ms`"), std::string::npos);
}

// Fault: the error rebuilt after saving dropped the agent's details, among them the resource that a
// tool of the run found missing; they are kept.
TEST(ResumeProgress, FailureMessageNamesWhatWasKept) {
  zo_contracts::ToolError agent("agent_incomplete", "助手没有完成规划");
  agent.details = "search_media failed: model_missing";
  Saved s;
  s.script = three_beats();
  s.fills = three_fills();
  // The code and details pass through unchanged; only the message grows. Its count of 3 comes from
  // the three fills in s.
  auto e = resume::saved_failure(agent, s);
  EXPECT_EQ(e.code, "agent_incomplete");
  EXPECT_EQ(e.details, agent.details);
  EXPECT_EQ(e.message,
            "助手没有完成规划（已保存已通过的脚本和 3 个镜头位，需求不变时再次生成会接着做；要从头开始请勾选“从头重新规划”）");
  // The three fills stay in s, yet the message below speaks only of the draft: without a script
  // they are not mentioned.
  s.script.reset();
  s.draft = zo_creative_agent::ScriptDraft{};
  EXPECT_EQ(resume::saved_failure(agent, s).message,
            "助手没有完成规划（脚本一直没有通过，已保存最后一次提交的脚本草稿和没解决的问题，需求不变时再次生成会让助手从它接着改；"
            "要从头开始请勾选“从头重新规划”）");
}

}  // namespace
