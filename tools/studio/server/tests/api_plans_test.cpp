// The planning, comment and repair routes through real HTTP: refusals before a run, planning and
// repair runs that reach the model provider and end, and plans prepared on disk listed, read,
// deleted and commented on.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "api_support.hpp"
#include "understood_video.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/fifo.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_test/planning_resources.hpp"
#include "zo_test/tiny_search_models.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/project_update.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
using zo_contracts::json::Value;
using zo_contracts::repair::CommentStatus;
using zo_contracts::repair::ShotComment;
using zo_test::give_understood_video;
using zo_test::started;
using zo_test::Studio;
using zo_test::text_of;

// A provider worker whose status names no model: every planning or repair run that reaches the
// provider ends there with "configuration".
constexpr const char* kNoModelWorker =
    R"({"status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p"}}}]}})";

// One request to send and the refusal it must get: `body` stays empty for requests that carry
// none, and `status` and `code` are checked for each row. Rows are plain aggregates, so the order
// of the fields is the order of the values in the tables below.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::optional<std::string> body;
  std::string content_type;
  unsigned status;
  std::string code;
  std::string message;  // "" when only the code matters
};

// Sends the cases one after another to the same studio, so a table may rely on the state left by
// the lines before it. The checks are EXPECTs: a failing row is reported under its name by the
// trace, and the rows after it still run.
void expect_cases(const Studio& s, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.request(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    if (!c.message.empty()) {
      // The message is read from the answer only when the row gives one, which leaves rows that
      // care for the code alone free of the wording.
      EXPECT_EQ(r.json()["message"].as_string(), c.message) << r.body;
    }
  }
}

// The runs recorded under the data root.
std::size_t run_count(const Studio& s) {
  // A studio that has recorded nothing may have no runs folder, and a directory iterator throws on
  // a missing path, so this case is counted as 0 first.
  fs::path runs = s.dir.path / "data" / "runs";
  if (!fs::exists(runs)) return 0;
  // Counts the direct entries of the folder without looking into them. The tests use the number to
  // show that refused requests started nothing.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(runs), fs::directory_iterator()));
}

// Opens the project store on the studio's own data root, from the test process. This is how tests
// put a project into a state without going through the routes. The error text is built only when
// the check fails, because gtest evaluates the streamed part on failure alone.
zo_editor::project::Editor editor(const Studio& s) {
  auto e = zo_editor::project::Editor::make(s.dir.path);
  EXPECT_TRUE(e.has_value()) << e.error().to_string();
  return *e;
}

// Applies `f` to the project through `update_project`, the callback reporting success whatever `f`
// did. The function returns void because ASSERT needs that; a failed ASSERT leaves this helper but
// not the test that called it.
void change(const Studio& s, const std::string& project, const std::function<void(zo_contracts::Project&)>& f) {
  auto done = zo_workflows::update_project(editor(s), project, [&](zo_contracts::Project& p) -> zo_contracts::Result<void> {
    f(p);
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
}

// The data root handle that the comment writer asks for, opened on the same folder the server runs
// on.
zo_workflows::DataRoot data(const Studio& s) {
  auto r = zo_workflows::DataRoot::open(s.dir.path);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return *r;
}

// A 50 s song "song1" as the project's background music (no cue analysis).
void give_song(const Studio& s, const std::string& project) {
  zo_contracts::bgm::BgmAsset song;
  song.id = "song1";
  song.title = "海风";
  // 50'000'000 us is the limit the range checks are measured against: a range ending at 60'000'000
  // is past it, one ending at 5'000'000 or 40'000'000 is inside.
  song.duration_us = 50'000'000;
  song.file = "audio.wav";
  change(s, project, [&](zo_contracts::Project& p) { p.bgm = song; });
}

// A plan of `run` with the two-beat script and fill written, added to the project.
cr::PlanRecord prepare_plan(const Studio& s, const std::string& project, const std::string& run,
                            cr::PlanStatus status = cr::PlanStatus::draft) {
  // No planner is involved: `run` is just the id the plan is filed under, and no run of that name
  // is recorded. That keeps `run_count` at 0 for tests that prepare plans and then check that
  // nothing was started.
  cr::PlanRecord r;
  r.run_id = run;
  r.status = status;
  r.brief.intent = "海边一日";
  // The paths in the record are relative to the data root, so they are joined with the studio's
  // folder when the files are written below.
  std::string folder = "data/artifacts/" + project + "/plans/" + run + "/";
  r.script_path = folder + "script.json";
  r.fill_path = folder + "fill.json";
  // Script and fill go to disk before the record joins the project, so that the server, which is
  // already running, doesn't see a plan whose files are still to come.
  EXPECT_TRUE(zo_workflows::plans::write_script(s.dir.path / *r.script_path, zo_test::workflows::two_beat_script()));
  EXPECT_TRUE(zo_workflows::plans::write_fill(s.dir.path / *r.fill_path, zo_test::workflows::two_beat_fill()));
  change(s, project, [&](zo_contracts::Project& p) { p.plans.push_back(r); });
  return r;
}

// A comment on the first shot slot of beat "b1", which the tests also use as a valid target in the
// two-beat script. Beat, slot, text and time are the same for each comment made here; tests tell
// them apart by `id` and `status`.
ShotComment comment(std::string id, CommentStatus status) {
  ShotComment c;
  c.id = std::move(id);
  c.beat_id = "b1";
  c.slot = 0;
  c.text = "太暗";
  c.created_at_ms = 5;
  c.status = status;
  // An applied comment also names the run that applied it. "r0" is a made-up id; for other
  // statuses the field stays unset.
  if (status == CommentStatus::applied) c.applied_in = "r0";
  return c;
}

// `comments` is the whole list of the plan, not an addition: a test that wants to keep earlier
// comments has to pass them again, as the deletion test does with `kept`.
void write_comments(const Studio& s, const std::string& project, const cr::PlanRecord& plan,
                    const std::vector<ShotComment>& comments) {
  auto written = zo_workflows::plans::write_comments(data(s), project, plan, comments);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
}

// The comment ids of a plan-details answer, in order.
std::vector<std::string> comment_ids(const Value& details) {
  // The order of the answer is kept, since the tests pick ids by position and compare whole lists.
  std::vector<std::string> out;
  for (const auto& c : details["comments"].as_array()) out.push_back(c["id"].as_string());
  return out;
}

// A studio whose provider worker answers status without a model.
struct NoModelStudio {
  Studio s;
  // The worker script and its scenario are put in place before the server starts, so they are
  // there whenever a run first needs the provider.
  NoModelStudio() {
    zo_test::write_text(s.dir.path / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
    zo_test::write_text(s.dir.path / "providers" / "scenario.json", kNoModelWorker);
    s.start();
  }
  // Whether the worker was asked for its status.
  bool asked() const {
    // The log is taken as absent until the worker has had a request, so a missing file means "not
    // asked". Tests use this to tell a run that failed at the provider from one that ended
    // earlier.
    fs::path log = s.dir.path / "providers" / "requests.log";
    return fs::exists(log) && zo_test::read_text(log).find(R"("op":"status")") != std::string::npos;
  }
};

// Refusals are checked in three project states in turn: without a song, with a song that has no
// cue analysis, and with no plan to list, read or delete. The order matters, because the "no_bgm"
// row holds only until `give_song` is called.
TEST(PlanRoutes, StylesAndRefusedPlanningStarts) {
  Studio s;
  s.start();
  auto styles = s.get("/api/styles");
  ASSERT_EQ(styles.status, 200u) << styles.body;
  EXPECT_EQ(styles.body, "[]");

  std::string id = s.create_project("trip");
  const std::string plans = "/api/projects/" + id + "/plans";
  // A piece of JSON spliced into the bodies below. The narration rows carry it so that the clash
  // of narration and music is there to be found, once together with a blank intent that must be
  // reported first.
  const std::string music = R"("bgm":{"in_us":0,"out_us":5000000})";
  // The rows for project "nope" pin the order of the checks. A blank intent or narration with
  // music is answered 400 although the project doesn't exist, so the brief is judged before the
  // project is loaded. With a sound brief, with or without music, the same project gives 404. An
  // id such as "a.b" is refused for its form with 400 and not looked up as a missing project.
  const std::vector<Case> before_song = {
      {"not JSON", "POST", plans, R"({"intent":"x"})", "text/plain", 400, "invalid_request", ""},
      {"wrong type", "POST", plans, R"({"intent":5})", "application/json", 400, "invalid_request", ""},
      {"blank intent", "POST", plans, R"({"intent":"  "})", "application/json", 400, "invalid_brief", "请填写创作意图"},
      {"validation before the narration check", "POST", "/api/projects/nope/plans",
       R"({"intent":" ","audio_mode":"narration",)" + music + "}", "application/json", 400, "invalid_brief",
       "请填写创作意图"},
      {"non-positive target", "POST", plans, R"({"intent":"x","target_duration_us":0})", "application/json", 400,
       "invalid_brief", "目标时长必须为正"},
      {"narration with music, project not loaded", "POST", "/api/projects/nope/plans",
       R"({"intent":"x","audio_mode":"narration",)" + music + "}", "application/json", 400, "invalid_brief",
       "旁白驱动暂不能和背景音乐同用"},
      {"music without a song", "POST", plans, R"({"intent":"x",)" + music + "}", "application/json", 400, "no_bgm",
       "工程里还没有背景音乐"},
      {"music, unknown project", "POST", "/api/projects/nope/plans", R"({"intent":"x",)" + music + "}",
       "application/json", 404, "not_found", "记录不存在"},
      {"unknown project", "POST", "/api/projects/nope/plans", R"({"intent":"x"})", "application/json", 404,
       "not_found", "记录不存在"},
      {"malformed project id", "POST", "/api/projects/a.b/plans", R"({"intent":"x"})", "application/json", 400,
       "invalid_id", "无效的项目或运行标识"},
  };
  expect_cases(s, before_song);

  // From here on a range is no longer refused for want of a song, which lets the next two rows
  // reach the later checks.
  give_song(s, id);
  // The first range ends at 60'000'000 us, 10 s past the 50 s song. The second, 0 to 5'000'000,
  // fits, so the request gets as far as `plan_on_cues` and fails because the song has no cue
  // analysis.
  expect_cases(s, {
                      {"music past the song's end", "POST", plans,
                       R"({"intent":"x","bgm":{"in_us":0,"out_us":60000000}})", "application/json", 400,
                       "invalid_brief", "背景音乐的终点超出了音频长度"},
                      {"cues without an analysis", "POST", plans,
                       R"({"intent":"x","bgm":{"in_us":0,"out_us":5000000,"plan_on_cues":true}})",
                       "application/json", 400, "no_cues", "这首音频还没有卡点分析，请先分析卡点"},
                  });
  // All the refusals so far came before a run was recorded: not even a failed one is left behind.
  EXPECT_EQ(run_count(s), 0u);

  expect_cases(s, {
                      {"list, unknown project", "GET", "/api/projects/nope/plans", std::nullopt, "", 404,
                       "not_found", ""},
                      {"read, unknown plan", "GET", plans + "/r9", std::nullopt, "", 404, "plan_not_found",
                       "方案不存在"},
                      {"delete, unknown plan", "DELETE", plans + "/r9", std::nullopt, "", 404, "plan_not_found",
                       "方案不存在"},
                  });
}

// The worker names no model, so a run that starts properly still ends soon with "configuration".
// That is enough to follow a brief from the request to the planner without scripting a chat.
TEST(PlanRoutes, PlanningRunsEndThroughThePlanner) {
  NoModelStudio d;
  Studio& s = d.s;
  std::string id = s.create_project("trip");
  give_song(s, id);

  // Two requests in a row give two runs; the music range decides the target duration.
  const std::string plans = "/api/projects/" + id + "/plans";
  std::string plain = started(s.send_json("POST", plans, R"({"intent":"海边一日"})"), "creative_plan", id);
  // The request asks for 60 s but its music range is 30 s long, so the two values can be told
  // apart in the recorded brief.
  std::string timed = started(s.send_json("POST", plans,
                                          R"({"intent":"海边一日","target_duration_us":60000000,)"
                                          R"("bgm":{"in_us":10000000,"out_us":40000000}})"),
                              "creative_plan", id);
  EXPECT_NE(plain, timed);
  // Both runs are waited for before the memory is read; until they have ended, a brief could still
  // be missing from it.
  for (const auto& run : {plain, timed}) {
    SCOPED_TRACE(run);
    Value done = s.wait_run(run);
    EXPECT_EQ(done["status"].as_string(), "failed") << text_of(done);
    EXPECT_EQ(done["error"]["code"].as_string(), "configuration") << text_of(done);
  }
  // Shows that the failures came from the provider's answer: the worker really was asked for its
  // status.
  EXPECT_TRUE(d.asked());

  // The brief as the planner got it.
  auto memory = zo_memory::Interactions::open(s.dir.path, id);
  ASSERT_TRUE(memory.has_value()) << memory.error().to_string();
  // One "run duration" string per submitted brief, so that a duration credited to the wrong run
  // shows up in the comparison.
  std::vector<std::string> durations;
  for (const auto& event : memory->read())
    if (event.kind == zo_contracts::memory::InteractionKind::brief_submitted)
      durations.push_back(event.run_id.value_or("") + " " + text_of(event.data["target_duration_us"]));
  // The two runs work side by side: their briefs may be recorded in either order.
  std::sort(durations.begin(), durations.end());
  // The plain brief has no target, hence "null". For the timed one the range gives 40'000'000 -
  // 10'000'000 = 30'000'000 us, which replaces the 60'000'000 asked for. The run ids aren't known
  // beforehand, so the expected list is sorted like the recorded one.
  std::vector<std::string> expected{plain + " null", timed + " 30000000"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(durations, expected);
  // Failed runs leave no plan in the project's list.
  EXPECT_EQ(s.get(plans).body, "[]");
}

// Two plans differing in status: the draft "r1" can be read and deleted, while the confirmed "r2"
// can be read but must survive a deletion.
TEST(PlanRoutes, PreparedPlansAreListedReadAndDeleted) {
  Studio s;
  s.start();
  std::string id = s.create_project("trip");
  prepare_plan(s, id, "r1");
  prepare_plan(s, id, "r2", cr::PlanStatus::confirmed);
  const std::string plans = "/api/projects/" + id + "/plans";

  auto listed = s.get(plans);
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::vector<std::string> runs;
  // The parsed answer is kept in a variable of its own, since the loop walks an array that lives
  // inside it.
  Value summaries = listed.json();
  for (const auto& p : summaries.as_array()) runs.push_back(p["run_id"].as_string());
  // Size and membership are checked apart, so the test doesn't fix the order in which plans are
  // listed.
  EXPECT_EQ(runs.size(), 2u) << listed.body;
  EXPECT_NE(std::find(runs.begin(), runs.end(), "r1"), runs.end()) << listed.body;
  EXPECT_NE(std::find(runs.begin(), runs.end(), "r2"), runs.end()) << listed.body;

  auto details = s.get(plans + "/r1");
  ASSERT_EQ(details.status, 200u) << details.body;
  Value plan = details.json();
  EXPECT_EQ(plan["record"]["run_id"].as_string(), "r1");
  // The record holds only the paths of script and fill, so the two beats in each show that the
  // route read the files as well.
  EXPECT_EQ(plan["script"]["beats"].as_array().size(), 2u);
  EXPECT_EQ(plan["fill"]["beats"].as_array().size(), 2u);

  auto in_use = s.request("DELETE", plans + "/r2");
  EXPECT_EQ(in_use.status, 409u) << in_use.body;
  EXPECT_EQ(in_use.code(), "plan_in_use");
  // The refused deletion must not have taken anything away: the plan is still readable.
  EXPECT_EQ(s.get(plans + "/r2").status, 200u);

  auto deleted = s.request("DELETE", plans + "/r1");
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  // A deletion is answered with the updated project, not with an empty body, so the remaining plan
  // can be checked in the same answer.
  Value project = deleted.json();
  EXPECT_EQ(project["id"].as_string(), id);
  ASSERT_EQ(project["plans"].as_array().size(), 1u);
  EXPECT_EQ(project["plans"].as_array()[0]["run_id"].as_string(), "r2");
  EXPECT_EQ(s.get(plans + "/r1").code(), "plan_not_found");
}

TEST(PlanRoutes, CommentsAreAddedAndDeleted) {
  Studio s;
  s.start();
  std::string id = s.create_project("trip");
  cr::PlanRecord r1 = prepare_plan(s, id, "r1");
  prepare_plan(s, id, "old", cr::PlanStatus::superseded);
  const std::string base = "/api/projects/" + id + "/plans/";

  // Without a slot the comment is about the beat as a whole. The answer is the plan's details,
  // with the new comment in its list.
  auto whole = s.send_json("POST", base + "r1/comments", R"({"beat_id":"b2","text":" 整段太长 "})");
  ASSERT_EQ(whole.status, 200u) << whole.body;
  Value first = whole.json()["comments"].as_array().at(0);
  EXPECT_EQ(first["beat_id"].as_string(), "b2");
  // A whole-beat comment may show its missing slot either as an absent key or as null; both are
  // accepted here.
  EXPECT_TRUE(!first.find("slot") || first["slot"].is_null()) << whole.body;
  EXPECT_EQ(first["status"].as_string(), "open");
  auto shot = s.send_json("POST", base + "r1/comments", R"({"beat_id":"b1","slot":0,"text":"换个角度"})");
  ASSERT_EQ(shot.status, 200u) << shot.body;
  Value added = shot.json();
  ASSERT_EQ(added["comments"].as_array().size(), 2u) << shot.body;
  // Slot 0 is a real slot, the first shot, and must come back as 0 and not be treated like a
  // missing one.
  EXPECT_EQ(added["comments"].as_array()[1]["slot"].as_u64(), 0u);
  EXPECT_EQ(added["record"]["run_id"].as_string(), "r1");

  // 2001 characters, one more than the 2000 the refusal message allows.
  const std::string long_text(2001, 'x');
  // None of these requests may change the comments of "r1". The end of the test relies on it, as
  // it goes on from the list answered before them. The rows cover a bad body, a bad text, a target
  // outside the script, a plan whose status takes no comments, and ids that don't exist.
  expect_cases(s, {
                      {"no beat", "POST", base + "r1/comments", R"({"text":"x"})", "application/json", 400,
                       "invalid_request", ""},
                      {"not JSON", "POST", base + "r1/comments", R"({"beat_id":"b1","text":"x"})", "text/plain",
                       400, "invalid_request", ""},
                      {"blank text", "POST", base + "r1/comments", R"({"beat_id":"b1","text":" \n "})",
                       "application/json", 400, "invalid_comment", "评论不能为空"},
                      {"long text", "POST", base + "r1/comments", R"({"beat_id":"b1","text":")" + long_text + "\"}",
                       "application/json", 400, "invalid_comment", "评论最多 2000 字"},
                      {"unknown beat", "POST", base + "r1/comments", R"({"beat_id":"b9","text":"x"})",
                       "application/json", 400, "comment_target_missing", "这一段或这个镜头位不在方案里"},
                      {"superseded plan", "POST", base + "old/comments", R"({"beat_id":"b1","text":"x"})",
                       "application/json", 409, "plan_not_commentable", "只能评论待确认或已确认的方案"},
                      {"unknown plan", "POST", base + "r9/comments", R"({"beat_id":"b1","text":"x"})",
                       "application/json", 404, "plan_not_found", "方案不存在"},
                      {"unknown project", "POST", "/api/projects/nope/plans/r1/comments",
                       R"({"beat_id":"b1","text":"x"})", "application/json", 404, "not_found", ""},
                      {"delete, unknown comment", "DELETE", base + "r1/comments/nope", std::nullopt, "", 404,
                       "comment_not_found", "评论不存在"},
                      {"delete, unknown plan", "DELETE", base + "r9/comments/nope", std::nullopt, "", 404,
                       "plan_not_found", "方案不存在"},
                  });

  // An applied comment stays; an open one goes.
  std::string open_id = comment_ids(added).at(0);
  // The whole-beat comment added first is the one to be deleted; both comments made through the
  // route are open.
  std::vector<ShotComment> kept;
  for (const auto& c : added["comments"].as_array()) kept.push_back(*zo_contracts::json::from_value<ShotComment>(c));
  // No route used here makes a comment applied, so one is added to the existing two and the full
  // list is written to disk behind the server's back. The server must then find it by its id.
  kept.push_back(comment("done", CommentStatus::applied));
  write_comments(s, id, r1, kept);
  auto applied = s.request("DELETE", base + "r1/comments/done");
  EXPECT_EQ(applied.status, 409u) << applied.body;
  EXPECT_EQ(applied.code(), "comment_applied");
  auto removed = s.request("DELETE", base + "r1/comments/" + open_id);
  ASSERT_EQ(removed.status, 200u) << removed.body;
  // What is left keeps its order: the second comment, then "done", which the refused deletion
  // didn't touch.
  EXPECT_EQ(comment_ids(removed.json()), (std::vector<std::string>{comment_ids(added).at(1), "done"}));
}

// Three plans cover the cases: "bare" has no comments, "settled" has just an applied one, and
// "mixed" has an applied and an open one. The first two are refused alike with "no_comments"; a
// single open comment is enough for the third to start.
TEST(PlanRoutes, RepairStartsOnlyForOpenComments) {
  NoModelStudio d;
  Studio& s = d.s;
  std::string id = s.create_project("trip");
  prepare_plan(s, id, "bare");
  cr::PlanRecord settled = prepare_plan(s, id, "settled");
  write_comments(s, id, settled, {comment("done", CommentStatus::applied)});
  cr::PlanRecord mixed = prepare_plan(s, id, "mixed");
  write_comments(s, id, mixed, {comment("done", CommentStatus::applied), comment("todo", CommentStatus::open)});
  const std::string base = "/api/projects/" + id + "/plans/";

  expect_cases(s, {
                      {"no comments", "POST", base + "bare/repair", std::nullopt, "", 400, "no_comments",
                       "没有需要修复的评论"},
                      {"only applied comments", "POST", base + "settled/repair", std::nullopt, "", 400,
                       "no_comments", "没有需要修复的评论"},
                      {"unknown plan", "POST", base + "r9/repair", std::nullopt, "", 404, "plan_not_found",
                       "方案不存在"},
                      {"unknown project", "POST", "/api/projects/nope/plans/mixed/repair", std::nullopt, "", 404,
                       "not_found", ""},
                  });
  // Neither the refusals nor the prepared plans count as runs, which makes the count of 1 at the
  // end of the test stand for the repair alone.
  EXPECT_EQ(run_count(s), 0u);

  std::string run = started(s.request("POST", base + "mixed/repair"), "plan_repair", id);
  Value done = s.wait_run(run);
  EXPECT_EQ(done["status"].as_string(), "failed") << text_of(done);
  EXPECT_EQ(done["error"]["code"].as_string(), "configuration") << text_of(done);
  // As with planning, the "configuration" error counts only together with proof that the worker
  // was reached.
  EXPECT_TRUE(d.asked());
  EXPECT_EQ(run_count(s), 1u);
}

// A studio with the planning resources whose provider worker names its model but never answers a
// chat request.
struct SilentModelStudio {
  Studio s;
  SilentModelStudio() {
    zo_test::planning::write_planning_resources(s.dir.path);
    auto scenario = zo_contracts::json::parse_value(zo_test::planning::planning_scenario({}));
    EXPECT_TRUE(scenario);
    // The ordinary scenario is kept for everything else and only the chat is replaced. With no
    // steps the worker takes the request and sends nothing back, so a run stays at its first chat
    // for as long as a test needs.
    scenario->set("chat", *zo_contracts::json::parse_value(R"({"steps": []})"));
    zo_test::planning::write_planning_worker(s.dir.path, zo_contracts::json::write_value(*scenario).value());
    s.start();
  }
  // Whether the worker got a chat request (the run now waits on the model).
  bool chatting() const {
    // The request is logged on the worker's side, so finding it there means that the chat has left
    // the server and the run is now waiting for an answer that won't come.
    fs::path log = s.dir.path / "providers" / "requests.log";
    return fs::exists(log) && zo_test::read_text(log).find(R"("op":"chat")") != std::string::npos;
  }
  // A planning run of the project started and waiting on its model.
  std::string waiting_plan(const std::string& project) const {
    // `skip_understanding` takes the run to the chat without visual requests first. The helper
    // returns a value, so its checks can't be ASSERTs; a test goes on after a failure here.
    std::string run = started(s.send_json("POST", "/api/projects/" + project + "/plans",
                                          R"({"intent":"海边一日","planner":"v2","skip_understanding":true})"),
                              "creative_plan", project);
    Value record;
    EXPECT_TRUE(zo_test::eventually(
        [&] {
          // Polling also ends when the run is no longer running. A run that failed early is then
          // reported with its record at once instead of after the full wait.
          record = s.get("/api/runs/" + run).json();
          return chatting() || record["status"].as_string() != "running";
        },
        60));
    EXPECT_EQ(record["status"].as_string(), "running") << text_of(record);
    return run;
  }
};

// One project's plan is held at its model while another project is searched. The search must come
// to a result of its own; if it had to wait for the plan, it would answer "indexing" until the
// time limit.
TEST(PlanRoutes, SearchesGoOnWhileAPlanWaitsOnItsModel) {
  SilentModelStudio d;
  Studio& s = d.s;
  const std::string planned = s.create_project("trip");
  give_understood_video(s, planned);
  const std::string other = s.create_project("city");
  // The plan must be waiting on the model before the first search, otherwise the two wouldn't
  // overlap.
  d.waiting_plan(planned);

  // An embedder that is no model: the search ends with its error once it gets the models.
  s.dir.write(".tools/models/multilingual-e5-small/model.onnx", "not a network");
  s.dir.write(".tools/models/multilingual-e5-small/tokenizer.json", "not a tokenizer");
  const std::string search = "/api/projects/" + other + "/search";
  // The first search answers at once and leaves the work to go on behind it, so the outcome has to
  // be polled for.
  EXPECT_EQ(s.send_json("POST", search, R"({"query":"beach"})").body, R"({"status":"indexing"})");
  zo_test::HttpAnswer answer;
  EXPECT_TRUE(zo_test::eventually(
      [&] {
        answer = s.send_json("POST", search, R"({"query":"beach"})");
        return answer.body != R"({"status":"indexing"})";
      },
      60));
  // An error is the wanted outcome: it can come up only after the search has tried to use the
  // embedder, which proves that it wasn't held back.
  EXPECT_EQ(answer.code(), "search_model_error") << answer.body;
}

// Over HTTP, with the tiny search models in the data root's models folder but one model's network:
// every answer names the missing model, none "indexing" in between once the first search ended
// (without the embedder no search starts at all).
TEST(SearchRoutes, AMissingModelIsAnsweredEveryTime) {
  constexpr const char* kIndexing = R"({"status":"indexing"})";
  struct Row {
    const char* folder;
    // Whether the very first search already names the missing model. That is so for the embedder;
    // a missing reranker is found only after the work has begun, so "indexing" comes first.
    bool known_at_once;
  };
  for (const Row& row : {Row{zo_test::search::kEmbedderFolder, true}, Row{zo_test::search::kRerankerFolder, false}}) {
    SCOPED_TRACE(row.folder);
    Studio s;
    const fs::path models = s.dir.path / ".tools" / "models";
    fs::create_directories(models);
    fs::copy(zo_test::search::made_search_models(), models, fs::copy_options::recursive);
    // The full set is copied and then one network removed, before the start, so the named folder
    // is the sole difference from a working set. Each row has a studio of its own, and nothing
    // found out for one model carries over to the other.
    fs::remove(models / row.folder / "model.onnx");
    s.start();
    const std::string id = s.create_project("trip");
    give_understood_video(s, id);
    const std::string search = "/api/projects/" + id + "/search";
    const std::string sea = R"({"query":"海"})";
    zo_test::HttpAnswer answer = s.send_json("POST", search, sea);
    if (!row.known_at_once) {
      EXPECT_EQ(answer.body, kIndexing);
      EXPECT_TRUE(zo_test::eventually(
          [&] {
            answer = s.send_json("POST", search, sea);
            return answer.body != kIndexing;
          },
          60));
    }
    // Round 0 checks the answer already in hand, rounds 1 to 3 send the search again: four answers
    // in a row must name the model, and a return to "indexing" would fail the round.
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      if (i > 0) answer = s.send_json("POST", search, sea);
      EXPECT_EQ(answer.code(), "model_missing") << answer.body;
      // The details must name the model's folder, so that the two rows can't pass with each
      // other's error.
      EXPECT_NE(answer.details().find(std::string(".tools/models/") + row.folder), std::string::npos) << answer.body;
    }
  }
}

TEST(PlanRoutes, APlanWaitingOnItsModelIsStoppedAndItsProjectDeleted) {
  SilentModelStudio d;
  Studio& s = d.s;
  const std::string id = s.create_project("trip");
  give_understood_video(s, id);
  const std::string run = d.waiting_plan(id);

  auto stopping = s.request("POST", "/api/runs/" + run + "/stop");
  ASSERT_EQ(stopping.status, 200u) << stopping.body;
  EXPECT_EQ(stopping.body, R"({"stopping":true})");
  // The stop route answers before the run has ended, so the final status is read only after
  // waiting for it.
  Value done = s.wait_run(run);
  EXPECT_EQ(done["status"].as_string(), "interrupted") << text_of(done);
  EXPECT_EQ(done["error"]["code"].as_string(), "cancelled") << text_of(done);

  // Nothing of a plan was saved, and the run can no longer be stopped.
  EXPECT_EQ(s.get("/api/projects/" + id + "/plans").body, "[]");
  EXPECT_FALSE(fs::exists(s.dir.path / "data" / "artifacts" / id / "plans" / run / "script.json"));
  // A run that has ended is refused a second stop. The deletion after it shows that the stopped
  // run no longer holds its project.
  EXPECT_EQ(s.request("POST", "/api/runs/" + run + "/stop").code(), "run_not_stoppable");
  auto deleted = s.send_json("DELETE", "/api/projects/" + id, R"({"permanent":true})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

// A FIFO where the contract file belongs fails the planning run at once, naming the file: the run
// never waits on it, so it ends and its project can be deleted.
TEST(PlanRoutes, APlanWhoseSchemaIsAFifoFailsNamingIt) {
  SilentModelStudio d;
  Studio& s = d.s;
  const fs::path schema = s.dir.path / "contracts" / "schema.json";
  // The FIFO is put in place while the server is already running, before the plan is requested.
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_TRUE(zo_test::make_fifo(schema));
  const std::string id = s.create_project("trip");
  give_understood_video(s, id);
  const std::string run = started(s.send_json("POST", "/api/projects/" + id + "/plans",
                                              R"({"intent":"海边一日","planner":"v2","skip_understanding":true})"),
                                  "creative_plan", id);
  Value done = s.wait_run(run);
  EXPECT_EQ(done["status"].as_string(), "failed") << text_of(done);
  const Value& error = done["error"];
  // The error is looked into only if it is an object. Should the run end without one, the
  // comparison fails with the whole record printed.
  EXPECT_EQ(error.is_object() ? std::string(error["code"].as_string()) : "", "io_error") << text_of(done);
  const std::string details =
      error.is_object() && error["details"].is_string() ? std::string(error["details"].as_string()) : "";
  EXPECT_NE(details.find(schema.string() + ": a FIFO, not a regular file"), std::string::npos) << text_of(done);
  // This studio's model never answers, so a run that got as far as the chat would hang. No chat
  // request means the contract file was refused before that.
  EXPECT_FALSE(d.chatting());
  auto deleted = s.send_json("DELETE", "/api/projects/" + id, R"({"permanent":true})");
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
}

// A studio whose worker is ready for the visual understanding but never answers a "visual"
// request, with two fresh clips imported into "trip" that nobody has understood yet.
struct DeafUnderstandingStudio {
  // The clips live outside the data root and have to be imported. Declared before `s`, this folder
  // is also destroyed after it.
  zo_test::TempDir outside;
  Studio s;
  std::string id;
  DeafUnderstandingStudio() {
    // Planning resources, understanding skill and worker are all written before the start. The
    // import then runs to its end, so each test begins with a project that has its clips and no
    // run under way.
    zo_test::planning::write_planning_resources(s.dir.path);
    const fs::path skill = s.dir.path / "skills" / "material-understanding" / "v1";
    zo_test::write_text(skill / "SKILL.md",
                        "---\nid: material-understanding\nversion: v1\ntier: core\nagent: understanding\n"
                        "phases:\n  - name: describe\n    tools: [none]\nfragments: [window.md]\n---\nbody\n");
    zo_test::write_text(skill / "window.md", "### system\n```text\n描述窗口\n```\n");
    // A complete scenario, not a changed one: the status lists the model and a key, so that the
    // understanding goes ahead, while "visual" has no steps and its requests stay unanswered.
    zo_test::planning::write_planning_worker(s.dir.path, R"({
      "status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p", "model": "m"},
                                     "models": [{"id": "m"}], "has_api_key": true}}]},
      "visual": {"steps": []}})");
    const fs::path folder = zo_test::footage(outside);
    s.start({"ZO_NO_GEOCODE=1"});
    id = s.create_project("trip");
    std::string import = started(
        s.send_json("POST", "/api/projects/" + id + "/import", R"({"paths":[")" + folder.string() + R"("]})"),
        "import", id);
    EXPECT_EQ(s.wait_run(import, 60)["status"].as_string(), "succeeded");
  }
  // A planning run that understands the footage, once its first window waits on the model.
  std::string understanding_plan() const {
    // Unlike `waiting_plan`, the request doesn't skip the understanding, so the run stops at the
    // first "visual" request and never gets to a chat.
    std::string run = started(s.send_json("POST", "/api/projects/" + id + "/plans", R"({"intent":"海边一日","planner":"v2"})"),
                              "creative_plan", id);
    const fs::path log = s.dir.path / "providers" / "requests.log";
    // Returning earlier would let a test stop a run that hasn't yet reached the model. If the
    // request never shows up, the run's record is printed to tell why.
    EXPECT_TRUE(zo_test::eventually(
        [&] { return fs::exists(log) && zo_test::read_text(log).find(R"("op":"visual")") != std::string::npos; }, 60))
        << text_of(s.get("/api/runs/" + run).json());
    EXPECT_EQ(s.get("/api/runs/" + run).json()["status"].as_string(), "running");
    return run;
  }
};

// A planning run stuck in the understanding of new footage ends on a stop and on the drain, long
// before the watchdog would, saving no plan.
TEST(PlanRoutes, APlanUnderstandingNewFootageIsStoppedAndByTheDrain) {
  // One case per studio; a failed assertion ends only its own case.
  auto run_case = [](bool drain) {
    SCOPED_TRACE(drain ? "drain" : "stop route");
    DeafUnderstandingStudio d;
    Studio& s = d.s;
    const std::string run = d.understanding_plan();
    Value done;
    if (drain) {
      // SIGTERM asks the server to drain. It must exit with 0 within the short limit although a
      // request to the model is still open.
      kill(s.pid, SIGTERM);
      ASSERT_EQ(s.wait_exit(4), 0) << zo_test::read_text(s.dir.path / "err");
      // After the exit there is no server to ask, so the run's final state is read from its file
      // on disk. It must already be written by then, with the same status and error as after a
      // stop.
      auto record = zo_contracts::json::parse_value(zo_test::read_text(s.dir.path / "data" / "runs" / run / "run.json"));
      ASSERT_TRUE(record);
      done = *record;
    } else {
      auto stopping = s.request("POST", "/api/runs/" + run + "/stop");
      ASSERT_EQ(stopping.body, R"({"stopping":true})");
      // The wait is kept short on purpose: a run that ended merely because of the watchdog would
      // come too late for it.
      done = s.wait_run(run, 10);
    }
    ASSERT_EQ(done["status"].as_string(), "interrupted") << text_of(done);
    EXPECT_EQ(done["error"]["code"].as_string(), "cancelled") << text_of(done);
    EXPECT_EQ(done["error"]["message"].as_string(), "已停止") << text_of(done);
    EXPECT_FALSE(fs::exists(s.dir.path / "data" / "artifacts" / d.id / "plans" / run / "script.json"));
    // The remaining checks go through HTTP, which the drained server no longer answers.
    if (drain) return;
    // What the understanding recorded before the stop stays: the local analyses of both clips.
    const Value project = s.get("/api/projects/" + d.id).json();
    for (const Value& asset : project["assets"].as_array()) {
      SCOPED_TRACE(asset["name"].as_string());
      const auto& analyses = asset["analyses"].as_array();
      // `any_of` is false for an empty list, so a clip whose analyses were all lost fails here
      // too.
      EXPECT_TRUE(std::any_of(analyses.begin(), analyses.end(),
                              [](const Value& a) { return a["tool"].as_string() == "temporal"; }))
          << text_of(asset);
    }
    EXPECT_EQ(s.get("/api/projects/" + d.id + "/plans").body, "[]");
    auto deleted = s.send_json("DELETE", "/api/projects/" + d.id, R"({"permanent":true})");
    EXPECT_EQ(deleted.status, 200u) << deleted.body;
  };
  run_case(false);
  run_case(true);
}

}  // namespace
