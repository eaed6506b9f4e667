// The comment repair run: refusals before the agent, a failed agent that leaves only its transcript,
// and repairs saved as a new draft version with the comments settled.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reviewer_fixture.hpp"
#include "zo_contracts/run.hpp"
#include "zo_test/comment_repair.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_test/scripted_agent.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/creative/swaps.hpp"
#include "zo_workflows/repair/comments.hpp"
#include "zo_workflows/repair/run.hpp"

namespace {

namespace cr = zo_contracts::creative;
namespace fs = std::filesystem;
namespace json = zo_contracts::json;
namespace agent = zo_creative_agent::repair;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::repair::CommentStatus;
using zo_contracts::repair::ShotComment;
using zo_workflows::repair::repair_comments;
using zo_workflows::repair::RepairRunners;
using zo_test::workflows::PlanStudio;
using zo_test::workflows::write_text;

// The settings text that the fake worker sends back in its "status" answer. It names both a
// provider and a model, and the bundle handed to the agent repeats them as test/m1. An empty model
// is enough to have the repair refused with "configuration", as one row of the refusal table
// shows.
constexpr const char* kConfigured = R"({"provider":"test","model":"m1"})";

// Text and creation time are fixed, so two calls with the same arguments compare equal. The tests
// lean on this: they write a list of comments and later build the expected list from scratch. A
// comment made as applied carries applied_in "earlier", which differs from the run id "fix1", so a
// repair that wrongly settled it again would show up.
ShotComment comment(std::string id, std::string beat, std::optional<std::uint32_t> slot,
                    CommentStatus status = CommentStatus::open) {
  ShotComment c;
  c.id = std::move(id);
  c.beat_id = std::move(beat);
  c.slot = slot;
  c.text = "换一个更亮的镜头";
  c.created_at_ms = 1;
  c.status = status;
  if (status == CommentStatus::applied) c.applied_in = "earlier";
  return c;
}

// The test skill "comment-repair" as files: SKILL.md and one fragment file per fragment stem.
void write_repair_skill(const fs::path& root) {
  const auto skill = zo_test::repair::repair_skill();
  const fs::path dir = root / "skills" / "comment-repair" / "v1";
  std::map<std::string, std::string> files;  // "loop.md" → its fragments
  // A fragment's name is split at its first dot: a name such as "loop.x" adds a "### x" heading
  // with its fenced text to loop.md, and further names with the same stem are appended to that
  // file. A name without a dot would serve as both file stem and heading, because npos + 1 wraps
  // to 0.
  for (const auto& [name, text] : skill.fragments) {
    const auto dot = name.find('.');
    files[name.substr(0, dot) + ".md"] += "### " + name.substr(dot + 1) + "\n```text\n" + text + "\n```\n";
  }
  // Collects the file names for the header's fragments entry while writing them, so the header
  // lists exactly the files on disk. The map is sorted, which keeps that list in the same order on
  // each run.
  std::string list;
  for (const auto& [file, text] : files) {
    write_text(dir / file, text);
    list += (list.empty() ? "" : ", ") + file;
  }
  // The limits given here are read back by the confirmed-plan test as the bundle's 8 turns and 2
  // refusals, so changing them means changing that test too.
  write_text(dir / "SKILL.md", "---\nid: comment-repair\nversion: v1\ntier: core\nagent: repairer\nphases:\n"
                               "  - name: repair\n    tools: [search_media, get_window, submit_repair]\n"
                               "limits: {turns: 8, refusals: 2}\nfragments: [" + list + "]\n---\n" + skill.body);
}

// A plan studio whose root also holds a fake provider worker (answering "status" with `settings`),
// the comment-repair skill and the contracts schema.
struct RepairStudio : PlanStudio {
  // Lays out what a repair reads before its agent can start. `settings` is pasted into the
  // scenario as it stands, so it must be one complete JSON value: the text after it closes the
  // send object, the step, the list of steps, the status entry and the root.
  explicit RepairStudio(const std::string& settings = kConfigured) {
    write_text(root / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
    write_text(root / "providers" / "scenario.json",
               R"({"status":{"steps":[{"send":{"id":"$id","event":"status","settings":)" + settings + "}}]}}");
    write_repair_skill(root);
    // The definition under RepairSubmission is what the agent's bundle must carry as its submit
    // schema, so the confirmed-plan test expects exactly {"type":"object"}.
    write_text(root / "contracts" / "schema.json", R"({"definitions":{"RepairSubmission":{"type":"object"}}})");
  }

  // Writes the list straight to the plan's comments and skips add_comment. Tests can therefore set
  // up states a repair has to refuse, such as comments on a superseded plan or on a beat the plan
  // doesn't have. The ASSERT leaves just this helper when it fails, and the calling test goes on.
  void comments(const cr::PlanRecord& record, const std::vector<ShotComment>& list) const {
    ASSERT_TRUE(zo_workflows::plans::write_comments(data(), project_id, record, list).has_value());
  }
  // Finds the plan by its run id in the project as it now stands, then reads its comments from
  // disk. An unknown run adds a failure and gives an empty list, so check the size before indexing
  // where the list may be empty.
  std::vector<ShotComment> comments_of(const std::string& run) const {
    for (const auto& p : project().plans)
      if (p.run_id == run) return zo_workflows::plans::read_comments(data(), project_id, p);
    ADD_FAILURE() << "no plan " << run;
    return {};
  }
  // Reads the step back from the stored run record instead of asking the log object, so it also
  // works in the middle of a run: a probe uses it to see progress the moment it is reported. A
  // missing step adds a failure and gives a default one.
  zo_contracts::RunStep step(const std::string& run, std::string_view key) const {
    auto files = zo_observability::files::RunFiles::open(root);
    EXPECT_TRUE(files.has_value());
    auto record = files->read_run(run);
    EXPECT_TRUE(record.has_value());
    if (record)
      for (const auto& st : record->steps)
        if (st.key == key) return st;
    ADD_FAILURE() << "no step " << key;
    return {};
  }
  // The pointer leads into `p`, so the caller has to keep that project in a variable for as long
  // as the pointer is used. Calling it on a temporary would leave the pointer dangling. Null means
  // that no plan has this run id.
  const cr::PlanRecord* plan_of(const zo_contracts::Project& p, const std::string& run) const {
    for (const auto& r : p.plans)
      if (r.run_id == run) return &r;
    return nullptr;
  }
};

// Stands in for the agent: records what the run hands it, adds two messages to the transcript
// and answers `answer`.
struct FakeAgent {
  // The answer is a failure until a test sets one, so a test that needs a saved repair must fill
  // it in.
  Result<agent::AcceptedRepair> answer = std::unexpected(ToolError("agent_incomplete", "回合用完"));
  // Runs inside the agent call, before the transcript is filled and before the answer is returned.
  // Tests use it to act in the middle of a repair: to try the tools, add a comment or block a file
  // that is written later.
  std::function<void(const zo_creative_agent::ToolContext&)> probe;
  int calls = 0;
  std::optional<agent::RepairInput> input;
  std::optional<agent::SkillBundle> bundle;

  RepairRunners runners() {
    RepairRunners r;
    // The lambda keeps `this`, so the FakeAgent must outlive the runners made from it. What the
    // run passes in is copied, and the tests can inspect it after the repair has returned.
    r.run_agent = [this](zo_agent_runtime::model::ChatModel&, const agent::SkillBundle& b, const agent::RepairInput& in,
                         const zo_creative_agent::ToolContext& tools, std::vector<json::Value>& transcript) {
      ++calls;
      input = in;
      bundle = b;
      if (probe) probe(tools);
      // One object serves for both messages: push_back stores a copy, then setting "role" again
      // replaces the value and keeps "text". The transcript is filled before the answer is given,
      // so a failing answer leaves two messages behind as well.
      json::Value message = json::Value::object();
      message.set("role", "user");
      message.set("text", "评论");
      transcript.push_back(message);
      message.set("role", "assistant");
      transcript.push_back(message);
      return answer;
    };
    return r;
  }
};

// Remembers the arguments of every search and answers with no hits.
class RecordingSearch final : public zo_search::SearchBackend {
 public:
  Result<zo_search::SearchResult> search(const std::filesystem::path& root, const zo_contracts::Project& project,
                                         const zo_media::files::MediaFiles&, std::string_view query,
                                         std::optional<zo_contracts::MediaKind> kind) override {
    // Each call becomes one string that a test can compare as a whole: root, project id, query and
    // kind, joined by bars, as in root|project|海浪|video. No kind gives "all", and a kind other
    // than video gives "photo".
    calls.push_back(root.string() + "|" + project.id + "|" + std::string(query) + "|" +
                    (!kind ? "all" : *kind == zo_contracts::MediaKind::video ? "video" : "photo"));
    return zo_search::SearchResult{};
  }
  std::vector<std::string> calls;
};

// Each row sets up a studio with one obstacle and names the error code and message expected. Some
// rows also fix the order of the checks. A plan in the older format that still needs answers is
// refused for its status, while the same kind of plan as a draft gets as far as "plan_legacy".
TEST(RepairComments, RefusalsComeBeforeTheAgentAndLeaveNoPlan) {
  struct Row {
    const char* label;
    std::string settings;
    std::function<void(RepairStudio&)> setup;
    const char* code;
    const char* message;
  };
  // Gives the plan one open comment on a slot it really has, so that the plan's status, or the
  // model settings in the row that uses a draft, is the one thing left to refuse.
  const auto open_on = [](cr::PlanStatus status) {
    return [status](RepairStudio& s) { s.comments(s.plan("r1", status), {comment("k1", "b1", 0)}); };
  };
  // Adds a record that has a plan_path but no script or fill path, which is what makes it the
  // older format. It goes into the project directly and has no comments, so the refusal has to
  // come before comments are looked at.
  const auto legacy = [](cr::PlanStatus status) {
    return [status](RepairStudio& s) {
      cr::PlanRecord r;
      r.run_id = "r1";
      r.status = status;
      r.plan_path = s.ref("r1", "plan.json");
      s.change([&](zo_contracts::Project& p) { p.plans.push_back(r); });
    };
  };
  const Row rows[] = {
      {"superseded plan", kConfigured, open_on(cr::PlanStatus::superseded), "plan_not_commentable",
       "只能评论待确认或已确认的方案"},
      {"status before completeness", kConfigured, legacy(cr::PlanStatus::needs_answers), "plan_not_commentable",
       "只能评论待确认或已确认的方案"},
      {"older format", kConfigured, legacy(cr::PlanStatus::draft), "plan_legacy", "旧格式的方案不能评论"},
      {"every comment applied", kConfigured,
       [](RepairStudio& s) {
         // Comments that were applied earlier don't count as work: a list holding nothing else is
         // refused with the same error as a plan that has no comments at all.
         s.comments(s.plan("r1"), {comment("k1", "b1", 0, CommentStatus::applied),
                                   comment("k2", "b2", std::nullopt, CommentStatus::applied)});
       },
       "no_comments", "没有需要修复的评论"},
      {"no comments file", kConfigured, [](RepairStudio& s) { s.plan("r1"); }, "no_comments", "没有需要修复的评论"},
      {"targets gone from the plan", kConfigured,
       [](RepairStudio& s) {
         // One missing target stops the whole repair even though k2 is valid. The message names
         // the first comment in the list that misses, k1 on slot 3 of b1, and not k3 on the
         // unknown beat b9.
         s.comments(s.plan("r1"), {comment("k1", "b1", 3), comment("k2", "b1", 0), comment("k3", "b9", std::nullopt)});
       },
       "comment_target_missing", "评论所指的 b1 镜头位 3 不在这一版方案里"},
      {"beat gone from the plan", kConfigured,
       [](RepairStudio& s) { s.comments(s.plan("r1"), {comment("k1", "b9", std::nullopt)}); }, "comment_target_missing",
       "评论所指的段 b9 不在这一版方案里"},
      {"no configured model", R"({"provider":"test","model":""})", open_on(cr::PlanStatus::draft), "configuration",
       "请先配置模型"},
      {"nothing understood", kConfigured,
       [](RepairStudio& s) {
         s.comments(s.plan("r1"), {comment("k1", "b1", 0)});
         // The comment and its target are in order here, but without the analyses there is no
         // understood material to pick a replacement from, and the run must stop before the agent
         // is asked.
         s.change([](zo_contracts::Project& p) { p.assets[0].analyses.clear(); });
       },
       "no_understood_assets", "没有可用于修复的已理解素材"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row gets a studio of its own, because the setups all create a plan under the same run
    // id, r1.
    RepairStudio s(row.settings);
    row.setup(s);
    // Taken after the setup, so the comparison below sees just what the refused repair did to the
    // plans.
    const auto before = s.project().plans;
    FakeAgent fake;
    auto out = repair_comments(s.editor(), std::make_shared<RecordingSearch>(), s.project_id, "r1", s.run("fix1"),
                               fake.runners());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, row.code);
    EXPECT_EQ(out.error().message, row.message);
    // With no call counted, no plan changed and no folder made for fix1, the refusal is shown to
    // come before the agent and before the run's first file.
    EXPECT_EQ(fake.calls, 0);
    EXPECT_EQ(s.project().plans, before);
    EXPECT_FALSE(fs::exists(s.folder("fix1")));
  }
}

TEST(RepairComments, AFailedAgentLeavesItsTranscriptAndNoPlan) {
  RepairStudio s;
  s.comments(s.plan("r1"), {comment("k1", "b1", 0)});
  const auto before = s.project().plans;
  FakeAgent fake;
  // This code differs from FakeAgent's default failure, so the check below proves that the agent's
  // own error reaches the caller unchanged.
  fake.answer = std::unexpected(ToolError("agent_invalid_repair", "修复方案始终不合格"));

  auto out = repair_comments(s.editor(), std::make_shared<RecordingSearch>(), s.project_id, "r1", s.run("fix1"),
                             fake.runners());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "agent_invalid_repair");
  // The transcript holds one compact JSON object per line, each ended by a newline, and it is
  // written although the agent failed.
  EXPECT_EQ(zo_test::workflows::read_text(s.folder("fix1") / "agent-transcript.jsonl"),
            "{\"role\":\"user\",\"text\":\"评论\"}\n{\"role\":\"assistant\",\"text\":\"评论\"}\n");
  EXPECT_FALSE(fs::exists(s.folder("fix1") / "script.json"));
  EXPECT_EQ(s.project().plans, before);
  EXPECT_EQ(s.comments_of("r1"), std::vector<ShotComment>{comment("k1", "b1", 0)});
}

// A stop while the agent waits on a model that never answers ends the run: no new plan, the
// comments still open.
TEST(RepairComments, AStopWhileTheModelIsSilentEndsTheRunWithNothingSaved) {
  RepairStudio s;
  // Replaces the scenario from the constructor. The status still answers, so the run gets past the
  // model check, but "chat" has no steps, and a chat request therefore never gets a reply.
  write_text(s.root / "providers" / "scenario.json",
             std::string(R"({"status":{"steps":[{"send":{"id":"$id","event":"status","settings":)") + kConfigured +
                 R"(}}]},"chat":{"steps":[]}})");
  s.comments(s.plan("r1"), {comment("k1", "b1", 0)});
  const auto before = s.project().plans;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  zo_workflows::ModelStop stop{.flag = flag, .waiting = {}};
  const fs::path log = s.root / "providers" / "requests.log";
  // Waits until the chat request shows up in the worker's log, so the stop arrives while the model
  // is being waited for and not before. It looks up to 6000 times with 10 ms between, about a
  // minute, and then raises the flag anyway so that the run can still end.
  std::thread stopper([&] {
    for (int i = 0; i < 6000 && !(fs::exists(log) && zo_test::workflows::read_text(log).find(R"("op":"chat")") !=
                                                         std::string::npos);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flag->store(true);
  });
  // The empty runners leave run_agent unset, so the repair uses its own agent and reaches the
  // model through the fake worker, which is the wait this test wants to interrupt.
  auto out = repair_comments(s.editor(), std::make_shared<RecordingSearch>(), s.project_id, "r1", s.run("fix1"), {},
                             stop);
  // The join has to come before the first ASSERT: a failed one returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "cancelled") << out.error().to_string();
  // Tells a real stop from a timed-out one: had the chat request never been made, the flag would
  // have gone up after the last try and the run might still have ended as cancelled.
  EXPECT_NE(zo_test::workflows::read_text(log).find(R"("op":"chat")"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.folder("fix1") / "script.json"));
  EXPECT_EQ(s.project().plans, before);
  EXPECT_EQ(s.comments_of("r1"), std::vector<ShotComment>{comment("k1", "b1", 0)});
}

TEST(RepairComments, AConfirmedPlanIsRepairedFromItsTimelineIntoANewDraft) {
  RepairStudio s;
  const auto source = s.plan("r1");
  // These three values are followed into the new draft: the intent is kept, the feedback is
  // dropped, and the prompt version becomes "p3+r1".
  s.change([](zo_contracts::Project& p) {
    p.plans[0].prompt_version = "p3";
    p.plans[0].brief.intent = "海边散步";
    p.plans[0].brief.feedback = "上一版太慢";
  });
  // Confirming asks a reviewer. The fake one answers with an empty review, and ScopedReviewer has
  // to stay in scope while the plan is confirmed.
  auto reviewer = std::make_shared<zo_workflows_test::FakeReviewer>();
  reviewer->rules_answer = [](const auto&) -> Result<cr::PlanReview> { return cr::PlanReview{}; };
  zo_workflows_test::ScopedReviewer installed(reviewer);
  auto confirmed = zo_workflows::creative::confirm_plan(s.editor(), s.backend, s.project_id, "r1", 0);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().to_string();
  // The second clip belongs to beat b2. Swapping it to c4 changes the timeline but not the stored
  // fill, which must still equal the two-beat fixture at the end. The repair can therefore learn
  // of the swap from the timeline alone.
  const auto& clip = confirmed->timeline.clips[1];
  ASSERT_TRUE(zo_workflows::creative::swap_candidate(s.editor(), s.project_id, clip.id, confirmed->timeline.version, "c4"));
  // k0 was settled before, so it must not reach the agent, be named in the repair or be copied to
  // the new draft. The other two cover a comment on one slot and one on a whole beat.
  s.comments(source, {comment("k0", "b1", 0, CommentStatus::applied), comment("k1", "b2", 0),
                      comment("k2", "b1", std::nullopt)});

  auto repaired_fill = zo_test::workflows::two_beat_fill();
  repaired_fill.beats[1].candidates = {zo_test::workflows::candidate("c5", "w2", 6'000'000, 8'000'000)};
  repaired_fill.beats[1].recommended = "c5";
  // Two operations, of which one changes something: `keep` leaves its op at the default, and the
  // recorded interaction must then count "changed" as 1, not 2.
  zo_contracts::repair::RepairOp replace;
  replace.op = zo_contracts::repair::RepairKind::replace;
  replace.beat_id = "b2";
  zo_contracts::repair::RepairOp keep;
  keep.beat_id = "b1";
  FakeAgent fake;
  fake.answer = agent::AcceptedRepair{repaired_fill, "第二段换成更亮的镜头", {replace, keep}};
  auto search = std::make_shared<RecordingSearch>();
  auto log = s.run("fix1");
  // Tries the tools from inside the run. An unknown asset has no quality issues and raises no
  // error, guides are refused in a repair, and reported progress must already be in the stored run
  // record when the call returns.
  fake.probe = [&](const zo_creative_agent::ToolContext& tools) {
    EXPECT_EQ(tools.catalog.assets.size(), 1u);
    EXPECT_TRUE(tools.search("海浪", zo_contracts::MediaKind::video).has_value());
    EXPECT_TRUE(tools.quality_issues("nobody", {0, 1'000'000}).empty());
    auto guide = tools.guide_source(cr::StoryKind::daily);
    ASSERT_FALSE(guide.has_value());
    EXPECT_EQ(guide.error().code + " " + guide.error().message, "not_available 修复不读取场景指南");
    tools.progress("挑选替换镜头");
    EXPECT_EQ(s.step("fix1", "repairing").detail, std::optional<std::string>("挑选替换镜头"));
  };

  auto out = repair_comments(s.editor(), search, s.project_id, "r1", log, fake.runners());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();

  // What the agent was given: the timeline's swap as b2's recommendation, the open comments in order.
  ASSERT_TRUE(fake.input.has_value());
  // The swap shows as the recommendation, c4, while the agent's earlier pick, c3, stays beside it.
  // The agent thus works from what the user sees now and can still tell what had been proposed.
  EXPECT_EQ(fake.input->fill.beats[1].recommended, std::optional<std::string>("c4"));
  EXPECT_EQ(fake.input->fill.beats[1].agent_recommended, std::optional<std::string>("c3"));
  EXPECT_EQ(fake.input->comments, (std::vector<ShotComment>{comment("k1", "b2", 0), comment("k2", "b1", std::nullopt)}));
  EXPECT_EQ(fake.input->intent, "海边散步");
  EXPECT_EQ(fake.input->script, zo_test::workflows::two_beat_script());
  EXPECT_EQ(fake.bundle->provider + "/" + fake.bundle->model, "test/m1");
  EXPECT_EQ(fake.bundle->prompt_version, "r1");
  EXPECT_EQ(fake.bundle->turns, 8u);
  EXPECT_EQ(fake.bundle->refusals, 2u);
  EXPECT_EQ(fake.bundle->submit_schema, zo_test::agent::parse(R"({"type":"object"})"));
  EXPECT_EQ(search->calls, std::vector<std::string>{s.root.string() + "|" + s.project_id + "|海浪|video"});

  // The new draft beside the source plan.
  const cr::PlanRecord& record = *out;
  // The draft keeps the source's intent but not its feedback, which belonged to an earlier round.
  // It points back to r1 through previous_plan and has no plan_path, since its content lies in the
  // script and fill files.
  EXPECT_EQ(record.run_id, "fix1");
  EXPECT_EQ(record.status, cr::PlanStatus::draft);
  EXPECT_EQ(record.brief.previous_plan, std::optional<std::string>("r1"));
  EXPECT_EQ(record.brief.feedback, std::nullopt);
  EXPECT_EQ(record.brief.intent, "海边散步");
  EXPECT_EQ(record.script_path, std::optional<std::string>(s.ref("fix1", "script.json")));
  EXPECT_EQ(record.fill_path, std::optional<std::string>(s.ref("fix1", "fill.json")));
  EXPECT_EQ(record.plan_path, std::nullopt);
  EXPECT_TRUE(record.questions.empty());
  EXPECT_EQ(record.visual_runs, (std::map<std::string, std::string>{{"a1", "v1"}}));
  EXPECT_EQ(record.prompt_version, "p3+r1");
  EXPECT_GT(record.created_at_ms.value_or(0), 0u);
  EXPECT_EQ(record.repair, (zo_contracts::repair::RepairInfo{"r1", {"k1", "k2"}, "第二段换成更亮的镜头"}));
  // Held in a variable because plan_of returns pointers into it.
  const auto project = s.project();
  ASSERT_NE(s.plan_of(project, "fix1"), nullptr);
  EXPECT_EQ(*s.plan_of(project, "fix1"), record);
  EXPECT_EQ(s.plan_of(project, "r1")->status, cr::PlanStatus::confirmed);

  auto script = zo_workflows::plans::read_script(s.data(), s.project_id, s.ref("fix1", "script.json"));
  ASSERT_TRUE(script.has_value());
  auto expected_script = zo_test::workflows::two_beat_script();
  // The script is carried over unchanged except for this summary, which is a fixed prefix followed
  // by the agent's own words.
  expected_script.revision_summary = "按评论修复：第二段换成更亮的镜头";
  EXPECT_EQ(*script, expected_script);
  EXPECT_EQ(s.fill_on_disk("fix1"), repaired_fill);
  EXPECT_EQ(s.fill_on_disk("r1"), zo_test::workflows::two_beat_fill());
  EXPECT_TRUE(fs::exists(s.folder("fix1") / "brief.json"));
  EXPECT_TRUE(fs::exists(s.folder("fix1") / "agent-transcript.jsonl"));
  EXPECT_FALSE(fs::exists(s.folder("fix1") / "song.json"));

  // The open comments are settled in the source plan and copied to the new one.
  auto settled = [](ShotComment c, std::optional<std::string> written_on) {
    c.status = CommentStatus::applied;
    c.applied_in = "fix1";
    c.written_on = std::move(written_on);
    return c;
  };
  // On the source plan the settled comments keep their place and have no written_on, and k0 still
  // says "earlier". The copies in the new draft name r1 as the plan they were written on, and k0
  // isn't among them.
  EXPECT_EQ(s.comments_of("r1"), (std::vector<ShotComment>{comment("k0", "b1", 0, CommentStatus::applied),
                                                             settled(comment("k1", "b2", 0), std::nullopt),
                                                             settled(comment("k2", "b1", std::nullopt), std::nullopt)}));
  EXPECT_EQ(s.comments_of("fix1"), (std::vector<ShotComment>{settled(comment("k1", "b2", 0), "r1"),
                                                               settled(comment("k2", "b1", std::nullopt), "r1")}));

  for (const auto& [key, label] : {std::pair{"repairing", "按评论修复镜头"}, std::pair{"saving", "保存新版本"}}) {
    SCOPED_TRACE(key);
    const auto step = s.step("fix1", key);
    EXPECT_EQ(step.label, label);
    EXPECT_EQ(step.done, 1u);
    EXPECT_EQ(step.total, 1u);
  }

  const auto events = s.interactions();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, zo_contracts::memory::InteractionKind::repair_applied);
  EXPECT_EQ(events.back().run_id, std::optional<std::string>("fix1"));
  // The 2 counts the comments that were settled, whereas "changed" in the data below counts the
  // operations that altered a beat.
  EXPECT_EQ(events.back().summary, "按 2 条评论修复：第二段换成更亮的镜头");
  EXPECT_EQ(zo_contracts::to_json(events.back().data).value(),
            R"({"changed":1,"comment_ids":["k1","k2"],"source_run":"r1"})");
}

// A comment written while the agent works was never read by it: it stays open (deletable, there for
// the next repair) and only the comments the run read are settled.
// Fault: a repair whose new version was saved ended with the failure of carrying the comments along
// (and the earlier plan had marked them applied already). The new version is the answer; the
// comments it could not take stay open on the earlier plan.
TEST(RepairComments, CommentsThatCannotBeCarriedStayOpenAndDoNotFailTheRepair) {
  RepairStudio s;
  const auto source = s.plan("r1");
  s.comments(source, {comment("k1", "b2", 0)});
  FakeAgent fake;
  fake.answer = agent::AcceptedRepair{zo_test::workflows::two_beat_fill(), "第二段换成更亮的镜头", {}};
  // A folder in the place of the new version's comments file: its write fails.
  fake.probe = [&](const zo_creative_agent::ToolContext&) {
    // A folder that holds an entry can neither be opened as a file for writing nor be replaced by
    // renaming a file over it, so the write fails whichever way it is done. It is made during the
    // agent call, before the comments are carried over.
    fs::create_directories(s.folder("fix1") / "comments.json" / "x");
  };
  auto out = repair_comments(s.editor(), std::make_shared<RecordingSearch>(), s.project_id, "r1", s.run("fix1"),
                             fake.runners());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto listed = s.project().plans;
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& p) { return p.run_id == "fix1"; }));
  const auto earlier = s.comments_of("r1");
  ASSERT_EQ(earlier.size(), 1u);
  // Still open because its copy never reached the new draft. Marking the source before the copy is
  // written would lose the request: applied on paper, with nothing in the new version to show it.
  EXPECT_EQ(earlier[0].status, CommentStatus::open);
}

TEST(RepairComments, ACommentWrittenDuringTheRepairStaysOpen) {
  RepairStudio s;
  const auto source = s.plan("r1");
  auto reviewer = std::make_shared<zo_workflows_test::FakeReviewer>();
  reviewer->rules_answer = [](const auto&) -> Result<cr::PlanReview> { return cr::PlanReview{}; };
  zo_workflows_test::ScopedReviewer installed(reviewer);
  // Confirmed, the source stays commentable beside the new draft.
  ASSERT_TRUE(zo_workflows::creative::confirm_plan(s.editor(), s.backend, s.project_id, "r1", 0));
  s.comments(source, {comment("k1", "b2", 0)});
  FakeAgent fake;
  fake.answer = agent::AcceptedRepair{zo_test::workflows::two_beat_fill(), "第二段换成更亮的镜头", {}};
  std::string late;
  // Adds the comment after the run has read its list, through the same function an editor would
  // use. The id is made by add_comment, so it is taken from the last entry. The lambda returns
  // nothing, as ASSERT requires of the function it is used in.
  fake.probe = [&](const zo_creative_agent::ToolContext&) {
    auto added = zo_workflows::repair::add_comment(s.editor(), s.project_id, "r1", "b1", 0, "开头太暗");
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    late = added->comments.back().id;
  };

  auto out = repair_comments(s.editor(), std::make_shared<RecordingSearch>(), s.project_id, "r1", s.run("fix1"),
                             fake.runners());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_TRUE(out->repair.has_value());
  EXPECT_EQ(out->repair->comment_ids, std::vector<std::string>{"k1"});

  std::vector<std::string> applied;
  const auto earlier = s.comments_of("r1");
  for (const auto& c : earlier)
    if (c.status == CommentStatus::applied) applied.push_back(c.id);
  // The comments marked applied on the source must be exactly those the repair names, so a late
  // comment can't be settled just because it was in the file when the run ended.
  EXPECT_EQ(applied, out->repair->comment_ids);
  ASSERT_EQ(earlier.size(), 2u);
  EXPECT_EQ(earlier[1].id, late);
  EXPECT_EQ(earlier[1].status, CommentStatus::open);
  EXPECT_EQ(earlier[1].applied_in, std::nullopt);
  // The late comment isn't copied here, because the confirmed source still takes comments and
  // keeps it. Had it been in both places, deleting it from r1 would leave a second one behind.
  const auto fresh = s.comments_of("fix1");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].id, "k1");
  EXPECT_TRUE(zo_workflows::repair::delete_comment(s.editor(), s.project_id, "r1", late).has_value());
}

// Repaired, a draft is superseded and takes no comment any more: one written while the agent works
// moves to the new draft, open, and can be deleted there.
TEST(RepairComments, ACommentWrittenDuringTheRepairOfADraftMovesToTheNewDraft) {
  // The same steps as in the test before, but the source is left a draft, which changes where the
  // late comment ends up.
  RepairStudio s;
  const auto source = s.plan("r1");
  s.comments(source, {comment("k1", "b2", 0)});
  FakeAgent fake;
  fake.answer = agent::AcceptedRepair{zo_test::workflows::two_beat_fill(), "第二段换成更亮的镜头", {}};
  std::string late;
  fake.probe = [&](const zo_creative_agent::ToolContext&) {
    auto added = zo_workflows::repair::add_comment(s.editor(), s.project_id, "r1", "b1", std::nullopt, "开头太暗");
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    late = added->comments.back().id;
  };

  auto out = repair_comments(s.editor(), std::make_shared<RecordingSearch>(), s.project_id, "r1", s.run("fix1"),
                             fake.runners());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The late comment is gone from the superseded plan and not just copied, so k1 alone remains
  // there. In the new draft the settled comment comes first and the moved one after it, still open
  // and with its beat and empty slot intact.
  const auto earlier = s.comments_of("r1");
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].id, "k1");
  EXPECT_EQ(earlier[0].status, CommentStatus::applied);
  const auto fresh = s.comments_of("fix1");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].id, "k1");
  EXPECT_EQ(fresh[1].id, late);
  EXPECT_EQ(fresh[1].status, CommentStatus::open);
  EXPECT_EQ(fresh[1].beat_id, "b1");
  EXPECT_EQ(fresh[1].slot, std::nullopt);
  EXPECT_TRUE(zo_workflows::repair::delete_comment(s.editor(), s.project_id, "fix1", late).has_value());
}

// A comment on the whole plan (its beat left the plan) blocks no repair: the agent repairs what has
// a target, the run names the comment it left, and the comment moves on open to the new draft,
// where it can be deleted.
TEST(RepairComments, ACommentOnTheWholePlanIsLeftOpenAndNamed) {
  RepairStudio s;
  const auto source = s.plan("r1");
  // An empty beat id marks the comment as being on the whole plan. Unlike b9 in the refusal table,
  // which names a beat that isn't there and stops the run, it is set aside and the repair goes on
  // with k1.
  s.comments(source, {comment("k1", "b2", 0), comment("kw", "", std::nullopt)});
  FakeAgent fake;
  fake.answer = agent::AcceptedRepair{zo_test::workflows::two_beat_fill(), "第二段换成更亮的镜头", {}};

  auto out = repair_comments(s.editor(), std::make_shared<RecordingSearch>(), s.project_id, "r1", s.run("fix1"),
                             fake.runners());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_TRUE(out->repair.has_value());
  EXPECT_EQ(out->repair->comment_ids, std::vector<std::string>{"k1"});
  bool named = false;
  // Looks through the run's event lines for the stage and compares its details as compact JSON.
  // Details that can't be written become an empty string and so don't match.
  for (const auto& line : s.event_lines("fix1"))
    if (line["stage"].as_string() == "comments_left")
      named = zo_contracts::json::write_value(line["details"]).value_or("") == R"({"comment_ids":["kw"]})";
  EXPECT_TRUE(named);
  // And in the run's record, from which a finished run's result takes it.
  const auto warned = s.run_warnings("fix1");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].first, "comments_left");
  EXPECT_EQ(zo_contracts::json::write_value(warned[0].second).value_or(""), R"({"comment_ids":["kw"]})");
  const auto fresh = s.comments_of("fix1");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[1].id, "kw");
  EXPECT_EQ(fresh[1].status, CommentStatus::open);
  EXPECT_TRUE(zo_workflows::repair::delete_comment(s.editor(), s.project_id, "fix1", "kw").has_value());
}

// Runs the real repair agent against a scripted model, so the tools, the check of the submission
// and the saving are exercised together. The first reply looks at window w2 of the asset, and the
// second submits c5, cut from that window, as b2's new shot.
TEST(RepairComments, TheAgentLooksAtAWindowAndItsRepairBecomesTheNewDraft) {
  using zo_test::agent::call;
  using zo_test::agent::reply;
  RepairStudio s;
  s.comments(s.plan("r1"), {comment("k1", "b2", 0)});
  const auto fresh = zo_test::workflows::candidate("c5", "w2", 6'000'000, 8'000'000);
  zo_test::agent::ScriptedModel model;
  model.replies = {
      reply("[" + call("1", "get_window", R"({"asset_id":"a1","window_id":"w2"})") + "]", "look"),
      reply("[" +
                zo_test::agent::call_with(
                    "2", "submit_repair",
                    zo_test::repair::submission({zo_test::repair::replace_op("b2", 0, {fresh})}, "第二段换成更亮的镜头")) +
                "]",
            "submit")};
  std::vector<json::Value> messages;
  RepairRunners runners;
  // Ignores the model the run offers and passes the scripted one instead. The transcript belongs
  // to the run, so a copy is kept for comparing with the file afterwards.
  runners.run_agent = [&](zo_agent_runtime::model::ChatModel&, const agent::SkillBundle& bundle,
                          const agent::RepairInput& input, const zo_creative_agent::ToolContext& tools,
                          std::vector<json::Value>& transcript) {
    auto done = agent::run_repair_agent(model, bundle, input, tools, transcript);
    messages = transcript;
    return done;
  };

  auto out = repair_comments(s.editor(), std::make_shared<RecordingSearch>(), s.project_id, "r1", s.run("fix1"),
                             runners);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Two requests for two replies: the submission was accepted at once and ended the loop, with no
  // further turn asked for.
  EXPECT_EQ(model.requests.size(), 2u);

  // The replacement takes the place of all of b2's earlier candidates and becomes its
  // recommendation, while the other beat stays as it was.
  auto expected_fill = zo_test::workflows::two_beat_fill();
  expected_fill.beats[1].candidates = {fresh};
  expected_fill.beats[1].recommended = "c5";
  EXPECT_EQ(s.fill_on_disk("fix1"), expected_fill);
  EXPECT_EQ(out->repair, (zo_contracts::repair::RepairInfo{"r1", {"k1"}, "第二段换成更亮的镜头"}));
  EXPECT_EQ(out->status, cr::PlanStatus::draft);
  EXPECT_EQ(s.comments_of("r1")[0].applied_in, std::optional<std::string>("fix1"));
  EXPECT_EQ(s.comments_of("fix1").size(), 1u);

  // Every message of the run, one line each.
  ASSERT_FALSE(messages.empty());
  std::string expected_lines;
  for (const auto& m : messages) expected_lines += zo_test::agent::compact(m) + "\n";
  EXPECT_EQ(zo_test::workflows::read_text(s.folder("fix1") / "agent-transcript.jsonl"), expected_lines);
  EXPECT_EQ(s.interactions().back().summary, "按 1 条评论修复：第二段换成更亮的镜头");
}

}  // namespace
