// The plan editing routes through the API, on plans the plan fixture lays out on disk: confirm,
// review, script edits, restore, the plan's song, previews, draft and manual candidates, and the
// candidate swap of a timeline clip.
#include <gtest/gtest.h>

#include <algorithm>

#include "api_support.hpp"
#include "zo_test/plan_studio.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = zo_contracts::creative;
using zo_contracts::json::Value;
using zo_test::text_of;
using zo_test::workflows::Footage;

// A server on the data root of a plan fixture: the project "trip" with the understood video "a1"
// and, on disk, the draft plans "r1" and "r2" (beats b1 and b2, candidates c1–c4).
struct PlanServer {
  // Declared before api and so destroyed after it: the data root outlives the Studio that works on
  // it.
  zo_test::workflows::PlanStudio plans;
  zo_test::Studio api;  // its own folder holds the server's out, err and ready files

  // Writes both drafts before a server exists. A test that needs other data changes the fixture
  // between this constructor and start().
  explicit PlanServer(Footage footage = Footage::stub) : plans(footage) {
    plans.plan("r1");
    plans.plan("r2");
  }

  // Takes the place of Studio::start(), because the server must run on the fixture's data root
  // while its ready file stays in api's folder. Port 0 lets the system pick a free port, which is
  // read back from the ready file. Requests work only after this has returned.
  void start() {
    fs::path ready = api.dir.path / "ready.json";
    api.pid = zo_test::spawn_studio(api.dir.path,
                                    {ZO_STUDIO_EXE, "--root", plans.root.string(), "--listen", "127.0.0.1:0",
                                     "--ready-file", ready.string()},
                                    {std::string("ZORVANE_TOKEN=") + zo_test::kToken}, {"ZORVANE_REVEAL"});
    ASSERT_GT(api.pid, 0);
    // The ready file is the signal that the server can be asked. If it does not appear in time,
    // the server's error output is printed with the failure.
    ASSERT_TRUE(zo_test::eventually([&] { return fs::exists(ready); }, 20)) << zo_test::read_text(api.dir.path / "err");
    auto v = zo_contracts::json::parse_value(zo_test::read_text(ready));
    ASSERT_TRUE(v);
    api.port = static_cast<std::uint16_t>((*v)["port"].as_u64());
  }

  // Joins the parts as they are: rest has no leading slash, may hold several segments such as
  // "song/original", and neither part is escaped.
  std::string plan_path(const std::string& run, const std::string& rest) const {
    return "/api/projects/" + plans.project_id + "/plans/" + run + "/" + rest;
  }
  zo_test::HttpAnswer post(const std::string& target, std::string body) const {
    return api.send_json("POST", target, std::move(body));
  }
  Value project() const { return api.get("/api/projects/" + plans.project_id).json(); }
  // Returns the raw body, so with no run active it is the four characters "null", not an empty
  // string.
  std::string active_run() const { return api.get("/api/projects/" + plans.project_id + "/runs/active").body; }
};

// One refused request: where it goes, its body and the answer expected.
struct Refusal {
  const char* what;
  const char* method;
  std::string target;
  // Without a value the request is sent with no body at all, which differs from sending "{}".
  std::optional<std::string> body;
  unsigned status;
  const char* code;
  const char* message = nullptr;  // checked when given
  const char* detail = nullptr;   // a part of the details, checked when given
};

// Sends the rows in order to the same server. The checks are EXPECT, so one wrong answer does not
// hide the rows after it, and the trace names the row that failed. Each row counts on the earlier
// ones having changed nothing.
void expect_refusals(const PlanServer& s, const std::vector<Refusal>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = s.api.request(row.method, row.target, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.code(), row.code) << r.body;
    if (row.message) {
      EXPECT_EQ(r.json()["message"].as_string(), row.message) << r.body;
    }
    if (row.detail) {
      // Looks for a part of the details only, so the rest of the parser's wording may change.
      EXPECT_NE(r.details().find(row.detail), std::string::npos) << r.body;
    }
  }
}

// The recommendations of a fill in beat order.
std::vector<std::string> recommended(const Value& plan) {
  std::vector<std::string> out;
  for (const auto& beat : plan["fill"]["beats"].as_array()) out.push_back(std::string(beat["recommended"].as_string()));
  return out;
}

// The fixture's own valid script as JSON. A request that carries it can be refused only for the
// plan it names or that plan's state, not for its script.
std::string script_json() { return zo_contracts::to_json(zo_test::workflows::two_beat_script()).value(); }

// Runs two tables of refusals around one accepted confirm. In the first both plans are drafts and
// the timeline is at version 0; in the second r1 is confirmed and the timeline is at version 1,
// which opens the refusals that need a plan behind the timeline.
TEST(ApiPlanEdit, RefusalsBeforeAndAfterAConfirm) {
  PlanServer s;
  s.start();
  const std::string project = "/api/projects/" + s.plans.project_id;
  // This id is well formed but names no project, so it gives 404. The one below has a dot, which
  // ids may not contain, and gives 400 before any lookup matters.
  const std::string unknown = "/api/projects/no-such-project/plans/r1/";
  const std::string malformed = "/api/projects/a.b/plans/r1/";
  const char* bad_body = "请求 JSON 或字段类型无效";

  // Most rows break one thing and keep the rest valid, so the expected code belongs to that one
  // fault. For example, 1.0 is refused as a version although its value is whole, and version 5 is
  // well formed but does not match the timeline's 0.
  expect_refusals(
      s, {
             {"confirm without version", "POST", s.plan_path("r1", "confirm"), "{}", 400, "invalid_request", bad_body,
              "missing field `version`"},
             {"confirm with a negative version", "POST", s.plan_path("r1", "confirm"), R"({"version":-1})", 400,
              "invalid_request"},
             {"confirm with a fraction", "POST", s.plan_path("r1", "confirm"), R"({"version":1.0})", 400,
              "invalid_request"},
             {"confirm of an unknown project", "POST", unknown + "confirm", R"({"version":0})", 404, "not_found",
              "记录不存在"},
             {"confirm of a malformed project id", "POST", malformed + "confirm", R"({"version":0})", 400,
              "invalid_id", "无效的项目或运行标识"},
             {"confirm of an unknown plan", "POST", s.plan_path("r9", "confirm"), R"({"version":0})", 404,
              "plan_not_found", "方案不存在"},
             {"confirm against a changed timeline", "POST", s.plan_path("r1", "confirm"), R"({"version":5})", 409,
              "version_conflict", "时间线已更新，请重新加载后再确认"},
             {"review with an unknown layer", "POST", s.plan_path("r1", "review"), R"({"layers":["sound"]})", 400,
              "invalid_request", nullptr, "layers"},
             {"review of a draft", "POST", s.plan_path("r1", "review"), "{}", 409, "plan_not_current",
              "只能对当前时间线所属的方案重新自审"},
             {"review of an unknown project", "POST", unknown + "review", "{}", 404, "not_found"},
             {"script edit without script", "POST", s.plan_path("r1", "script"), "{}", 400, "invalid_request",
              nullptr, "missing field `script`"},
             {"script edit with no script in it", "POST", s.plan_path("r1", "script"), R"({"script":3})", 400,
              "invalid_request", nullptr, "script: "},
             {"script edit of an unknown plan", "POST", s.plan_path("r9", "script"), "{\"script\":" + script_json() + "}",
              404, "plan_not_found"},
             {"restore with a null with_timeline", "POST", s.plan_path("r1", "restore"),
              R"({"version":0,"with_timeline":null})", 400, "invalid_request"},
             {"restore of an unknown plan", "POST", s.plan_path("r9", "restore"), R"({"version":0})", 404,
              "plan_not_found"},
             {"song of an unknown project", "POST", unknown + "song", R"({"path":"/x.wav"})", 404, "not_found"},
             {"song without a body", "POST", s.plan_path("r1", "song"), std::nullopt, 400, "invalid_request"},
             {"original song of a plan without a saved song", "POST", s.plan_path("r1", "song/original"), std::nullopt,
              400, "no_saved_song"},
             {"preview without overrides", "POST", s.plan_path("r1", "preview-timeline"), "{}", 400,
              "invalid_request", nullptr, "missing field `overrides`"},
             {"preview of an unknown slot", "POST", s.plan_path("r1", "preview-timeline"),
              R"({"overrides":[{"beat_id":"b9","candidate_id":"c1"}]})", 404, "not_found", "方案里没有这个镜头位"},
             {"draft candidates with a slot as text", "POST", s.plan_path("r1", "draft-candidates"),
              R"({"overrides":[{"beat_id":"b1","slot":"0","candidate_id":"c2"}]})", 400, "invalid_request", nullptr,
              "overrides[0].slot"},
             {"draft candidates choosing a slot twice", "POST", s.plan_path("r1", "draft-candidates"),
              R"({"overrides":[{"beat_id":"b1","candidate_id":"c2"},{"beat_id":"b1","candidate_id":"c1"}]})", 400,
              "duplicate_shot", "同一个镜头位不能选两次"},
             {"manual candidate without from", "POST", s.plan_path("r1", "manual-candidate"),
              R"({"beat_id":"b1","source_in_us":0})", 400, "invalid_request", nullptr, "missing field `from`"},
             {"manual candidate removal without its id", "DELETE", s.plan_path("r1", "manual-candidate"),
              R"({"beat_id":"b1"})", 400, "invalid_request", nullptr, "missing field `candidate_id`"},
             {"clip candidate without version", "POST", project + "/clips/k1/candidate", R"({"candidate_id":"c2"})",
              400, "invalid_request", nullptr, "missing field `version`"},
         });
  // The same body sent as JSON confirms the plan a few lines below, so only the content type can
  // be the reason for this refusal.
  auto text = s.api.request("POST", s.plan_path("r1", "confirm"), std::string(R"({"version":0})"), "text/plain");
  EXPECT_EQ(text.code(), "invalid_request");
  EXPECT_EQ(text.details(), "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(s.active_run(), "null");  // no refused run route left a run

  // Version 0 is still accepted here, which also shows that none of the refused requests moved the
  // timeline.
  auto confirmed = s.post(s.plan_path("r1", "confirm"), R"({"version":0})");
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
  // Copied into a string because json() gives a temporary that is gone at the end of this
  // statement.
  const std::string clip = std::string(confirmed.json()["timeline"]["clips"].as_array()[0]["id"].as_string());

  // The timeline is now at version 1, so requests that send 0 are out of date. The swap to c4
  // sends the right version and gets past that check; it fails because the first clip belongs to
  // beat b1 and c4 to b2. Restoring r1 fails because it is confirmed, not superseded.
  expect_refusals(
      s, {
             {"script edit of the confirmed plan", "POST", s.plan_path("r1", "script"),
              "{\"script\":" + script_json() + "}", 409, "plan_not_draft", "只能修改待确认方案的脚本"},
             {"review of a plan not behind the timeline", "POST", s.plan_path("r2", "review"), "{}", 409,
              "plan_not_current", "只能对当前时间线所属的方案重新自审"},
             {"confirm of a second draft against an old version", "POST", s.plan_path("r2", "confirm"),
              R"({"version":0})", 409, "version_conflict", "时间线已更新，请重新加载后再确认"},
             {"clip swap against an old version", "POST", project + "/clips/" + clip + "/candidate",
              R"({"version":0,"candidate_id":"c2"})", 409, "version_conflict", "时间线已更新，请重新加载后再替换"},
             {"clip swap to a candidate of another beat", "POST", project + "/clips/" + clip + "/candidate",
              R"({"version":1,"candidate_id":"c4"})", 404, "not_found", "这一段没有这个候选"},
             {"restore of a confirmed plan", "POST", s.plan_path("r1", "restore"), R"({"version":1})", 409,
              "plan_not_restorable", "只有已被取代的方案可以恢复"},
         });
  // The refused script edit and reviews would have started runs, so this checks that they were
  // turned down before one began.
  EXPECT_EQ(s.active_run(), "null");
}

// A draft's candidates: a preview that stores nothing, saved slot choices, and a manual pick
// added and removed again.
TEST(ApiPlanEdit, DraftPreviewChoicesAndManualPicks) {
  PlanServer s;
  s.start();
  // The file's text and the project are kept from before the previews, to be compared once both
  // have been answered.
  const std::string fill_before = zo_test::read_text(s.plans.folder("r1") / "fill.json");
  const Value project_before = s.project();

  // With no overrides the preview uses the recommended candidates, c1 and c3. Choosing c2 for b1
  // changes the first clip and must leave the second on c3.
  for (const char* overrides : {"[]", R"([{"beat_id":"b1","candidate_id":"c2"}])"}) {
    SCOPED_TRACE(overrides);
    auto preview = s.post(s.plan_path("r1", "preview-timeline"), std::string(R"({"overrides":)") + overrides + "}");
    ASSERT_EQ(preview.status, 200u) << preview.body;
    const Value timeline = preview.json();
    const auto& clips = timeline["clips"].as_array();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0]["plan_ref"]["run_id"].as_string(), "r1");
    EXPECT_EQ(clips[0]["plan_ref"]["candidate_id"].as_string(), std::string(overrides) == "[]" ? "c1" : "c2");
    EXPECT_EQ(clips[1]["plan_ref"]["candidate_id"].as_string(), "c3");
  }
  // The comparison is of the whole text, so even a rewrite of the file with the same meaning but
  // another layout would fail.
  EXPECT_EQ(zo_test::read_text(s.plans.folder("r1") / "fill.json"), fill_before);
  EXPECT_EQ(text_of(s.project()), text_of(project_before));

  // Unlike the preview, this choice is stored. Only b2 is named, so b1 keeps c1 and the
  // recommendations become c1 and c4.
  auto chosen = s.post(s.plan_path("r1", "draft-candidates"), R"({"overrides":[{"beat_id":"b2","candidate_id":"c4"}]})");
  ASSERT_EQ(chosen.status, 200u) << chosen.body;
  EXPECT_EQ(chosen.json()["record"]["run_id"].as_string(), "r1");
  EXPECT_EQ(recommended(chosen.json()), (std::vector<std::string>{"c1", "c4"}));
  // Reads the fill back from disk, since the answer alone would not prove that the choice was
  // saved.
  EXPECT_EQ(s.plans.fill_on_disk("r1").beats[1].recommended.value_or(""), "c4");

  // Makes a new candidate from c2 that starts 2.5 seconds into the source. Beat b1 had c1 and c2,
  // so the pick is the third in its list, at index 2.
  auto added = s.post(s.plan_path("r1", "manual-candidate"), R"({"beat_id":"b1","from":"c2","source_in_us":2500000})");
  ASSERT_EQ(added.status, 200u) << added.body;
  const Value pick = added.json();
  // Two members, the plan first.
  EXPECT_EQ(pick.as_object().size(), 2u);
  // The order of members is checked on the raw body. Searching backwards from position 0 can match
  // only at the very start, so this is a prefix test.
  EXPECT_EQ(added.body.rfind(R"({"plan":{)", 0), 0u) << added.body;
  // The exact id matters because the removal below sends it as a literal.
  EXPECT_EQ(pick["candidate_id"].as_string(), "b1-0-manual-1");
  const auto& candidates = pick["plan"]["fill"]["beats"].as_array()[0]["candidates"].as_array();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[2]["source_in_us"].as_u64(), 2'500'000u);

  // The removal answers with the plan itself, not with the pair of plan and candidate id that the
  // addition gave, so fill is at the top level here.
  auto removed = s.api.request("DELETE", s.plan_path("r1", "manual-candidate"),
                               std::string(R"({"beat_id":"b1","candidate_id":"b1-0-manual-1"})"));
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.json()["fill"]["beats"].as_array()[0]["candidates"].as_array().size(), 2u);
  EXPECT_FALSE(removed.json().find("candidate_id"));
}

// Confirm, a clip's candidate swap, a second confirm, then the first plan restored as a draft;
// a song request whose body names no song starts a run that fails.
TEST(ApiPlanEdit, ConfirmSwapRestoreAndSong) {
  PlanServer s;
  s.start();

  auto confirmed = s.post(s.plan_path("r1", "confirm"), R"({"version":0})");
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
  Value project = confirmed.json();
  EXPECT_EQ(project["plans"].as_array()[0]["status"].as_string(), "confirmed");
  ASSERT_EQ(project["timeline"]["clips"].as_array().size(), 2u);
  // Taken from the answer; the later requests build on this number, and each accepted timeline
  // change makes the previous one out of date.
  const std::uint64_t version = project["timeline"]["version"].as_u64();
  const std::string clip = std::string(project["timeline"]["clips"].as_array()[0]["id"].as_string());

  // The swap must send the version the confirm returned. It raises the version by one, so the next
  // change has to send version + 1.
  auto swapped = s.post("/api/projects/" + s.plans.project_id + "/clips/" + clip + "/candidate",
                        R"({"version":)" + std::to_string(version) + R"(,"candidate_id":"c2"})");
  ASSERT_EQ(swapped.status, 200u) << swapped.body;
  project = swapped.json();
  EXPECT_EQ(project["timeline"]["clips"].as_array()[0]["plan_ref"]["candidate_id"].as_string(), "c2");
  EXPECT_EQ(project["timeline"]["version"].as_u64(), version + 1);

  // A confirmed plan can be previewed too. The timeline is then compared with the one from the
  // swap, to show that c4 appeared in the preview alone.
  auto preview = s.post(s.plan_path("r1", "preview-timeline"), R"({"overrides":[{"beat_id":"b2","candidate_id":"c4"}]})");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_EQ(preview.json()["clips"].as_array()[1]["plan_ref"]["candidate_id"].as_string(), "c4");
  EXPECT_EQ(text_of(s.project()["timeline"]), text_of(project["timeline"]));

  // Confirming r2 puts it behind the timeline and marks r1, the first plan in the list, as
  // superseded. The restore below depends on this, since only a superseded plan can be restored.
  auto second = s.post(s.plan_path("r2", "confirm"), R"({"version":)" + std::to_string(version + 1) + "}");
  ASSERT_EQ(second.status, 200u) << second.body;
  project = second.json();
  EXPECT_EQ(project["plans"].as_array()[0]["status"].as_string(), "superseded");

  // The version is read from the second confirm's answer. The body leaves out with_timeline, and
  // r2 is still the confirmed plan afterwards.
  auto restored = s.post(s.plan_path("r1", "restore"), R"({"version":)" +
                                                           std::to_string(project["timeline"]["version"].as_u64()) + "}");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  std::vector<std::string> statuses;
  // The answer is stored before the loop because the loop walks an array inside it; looping over a
  // temporary's array could leave it dangling.
  project = restored.json();
  for (const auto& p : project["plans"].as_array())
    statuses.push_back(std::string(p["run_id"].as_string()) + " " + std::string(p["status"].as_string()));
  // Sorted so that the check does not depend on the order in which the project lists its plans.
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<std::string>{"r1 draft", "r2 confirmed"}));

  // An empty object is accepted and fails later, inside the run, while a request with no body at
  // all is refused at once with 400.
  auto song = s.post(s.plan_path("r1", "song"), "{}");
  std::string run = zo_test::started(song, "relink_plan_song", s.plans.project_id);
  auto done = s.api.wait_run(run);
  EXPECT_EQ(done["status"].as_string(), "failed") << text_of(done);
}

// A review run takes the asked layers; without any it runs the rules and the frame checks. The
// rule layer runs always, so an empty list stores the rules alone.
TEST(ApiPlanEdit, ReviewRunsTheAskedLayers) {
  // The frame checks are expected to succeed here, so this test asks for video footage where the
  // others keep the default stub.
  PlanServer s(Footage::video);
  s.start();
  // Only the plan behind the current timeline can be reviewed; without this confirm each review
  // would be refused with plan_not_current.
  ASSERT_EQ(s.post(s.plan_path("r1", "confirm"), R"({"version":0})").status, 200u);

  struct Row {
    const char* body;
    std::vector<std::string> layers;
  };
  // A missing list and a null one mean the same, the default layers, while an empty list is a
  // choice of its own. The body "{}" gives rules and frames, but an empty layers list gives rules
  // only.
  for (const Row& row : {Row{"{}", {"rules", "frames"}}, Row{R"({"layers":null})", {"rules", "frames"}},
                         Row{R"({"layers":[]})", {"rules"}}}) {
    SCOPED_TRACE(row.body);
    std::string run = zo_test::started(s.post(s.plan_path("r1", "review"), row.body), "review_plan", s.plans.project_id);
    // Each run is waited for before the next row starts another, so the reviews of the one plan do
    // not overlap.
    auto done = s.api.wait_run(run);
    ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);
    std::vector<std::string> layers;
    for (const auto& l : done["result"]["review"]["layers"].as_array()) layers.push_back(std::string(l.as_string()));
    EXPECT_EQ(layers, row.layers);
  }
}

// A script edit of a draft starts a planning run whose brief revises the draft: here the script
// is the draft's own, so its fills carry over and the run saves a new plan without a model.
TEST(ApiPlanEdit, ScriptEditPlansFromTheDraftsBrief) {
  PlanServer s;
  // Fills in r1's brief on disk before the server starts. The intent and duration should pass to
  // the new plan; the feedback and the requirement q1 belong to the earlier round and should not.
  s.plans.change([](zo_contracts::Project& p) {
    cr::CreativeBrief& brief = p.plans[0].brief;
    brief.intent = "海边的一天";
    brief.target_duration_us = 4'000'000;
    brief.feedback = "节奏再快一点";
    cr::PlanRequirement asked;
    asked.id = "q1";
    asked.text = "多一些海景";
    brief.requirements = std::vector<cr::PlanRequirement>{asked};
  });
  s.start();

  // Sends the fixture's script unchanged, so there is nothing new to fill and the run can finish
  // without a model.
  auto started = s.post(s.plan_path("r1", "script"), "{\"script\":" + script_json() + "}");
  std::string run = zo_test::started(started, "creative_plan", s.plans.project_id);
  auto done = s.api.wait_run(run);
  ASSERT_EQ(done["status"].as_string(), "succeeded") << text_of(done);

  Value plan;
  // The new plan is found by its run id, which is the id of the run that made it. The match is
  // copied into plan, which stays a non-object if none is found and then stops the test at the
  // assertion.
  const Value project = s.project();
  for (const auto& p : project["plans"].as_array())
    if (p["run_id"].as_string() == run) plan = p;
  ASSERT_TRUE(plan.is_object()) << text_of(project);
  const Value& brief = plan["brief"];
  EXPECT_EQ(brief["previous_plan"].as_string(), "r1");
  // The feedback may be left out or written as null; both mean it was dropped.
  EXPECT_TRUE(!brief.find("feedback") || brief["feedback"].is_null()) << text_of(brief);
  // Searches the whole brief as text, so the old requirement is noticed wherever in the brief it
  // might have ended up.
  EXPECT_EQ(text_of(brief).find("q1"), std::string::npos) << text_of(brief);
  // A script edit plans on the footage as it is already understood, so the new brief has to ask
  // for that step to be skipped.
  EXPECT_TRUE(brief["skip_understanding"].as_bool());
  EXPECT_EQ(brief["intent"].as_string(), "海边的一天");
  EXPECT_EQ(brief["target_duration_us"].as_u64(), 4'000'000u);
}

}  // namespace

// An id of 10,000 characters in a route is a bad id like any other of its kind: it answers as a
// short bad id of that kind does, never as a server fault.
TEST(ApiIds, ALongIdAnswersAsABadIdOfItsKind) {
  // PlanServer lives in the unnamed namespace above but can be used here, since both are in the
  // same source file.
  PlanServer s;
  s.start();
  const std::string project = "/api/projects/" + s.plans.project_id;
  const std::string confirm_body = R"({"version":0})";
  struct Row {
    const char* kind;
    const char* method;
    // The id under test goes between the two parts. An empty after means that the id ends the
    // target.
    std::string before, after;  // the target around the id
    std::optional<std::string> body;
    std::string bad;  // a short bad id of the kind
  };
  // The rest of each target and body is well formed, with existing parents such as the project and
  // plan r1, so the id in the middle is what the answer is about. The short id is bad for its dot.
  const Row rows[] = {
      {"project", "GET", "/api/projects/", "", std::nullopt, "a.b"},
      {"project, under a plan", "POST", "/api/projects/", "/plans/r1/confirm", confirm_body, "a.b"},
      {"project, its runs", "GET", "/api/projects/", "/runs/active", std::nullopt, "a.b"},
      {"run", "GET", "/api/runs/", "", std::nullopt, "a.b"},
      {"run, stopped", "POST", "/api/runs/", "/stop", std::nullopt, "a.b"},
      {"plan", "GET", project + "/plans/", "", std::nullopt, "a.b"},
      {"plan, confirmed", "POST", project + "/plans/", "/confirm", confirm_body, "a.b"},
      {"plan, its song", "GET", project + "/plans/", "/song", std::nullopt, "a.b"},
      {"asset", "DELETE", project + "/assets/", "", std::nullopt, "a.b"},
      {"asset, its media", "GET", project + "/assets/", "/media", std::nullopt, "a.b"},
      {"asset, its samples", "GET", project + "/assets/", "/samples", std::nullopt, "a.b"},
      {"asset, its proxy", "POST", project + "/assets/", "/proxy", std::nullopt, "a.b"},
      {"asset, its analyses", "GET", project + "/assets/", "/analyses", std::nullopt, "a.b"},
      {"clip", "POST", project + "/clips/", "/candidate", R"({"version":0,"candidate_id":"c2"})", "a.b"},
      {"comment", "DELETE", s.plan_path("r1", "comments/"), "", std::nullopt, "a.b"},
  };
  // Made of letters alone, so unlike the short id it is bad only for its length. It is far longer
  // than the 255 bytes that common file systems allow for a name, so using it as a path unchecked
  // would end in a system error.
  const std::string long_id(10000, 'a');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    // The short id's answer is the measure for the long one, so the rows need not list a status or
    // code for each route.
    auto bad = s.api.request(row.method, row.before + row.bad + row.after, row.body);
    auto long_one = s.api.request(row.method, row.before + long_id + row.after, row.body);
    // Needed beside the comparison below: if both ids caused a server fault, their statuses would
    // be equal and that check would pass. The bodies are cut to 300 characters because an answer
    // may repeat the long id.
    EXPECT_LT(long_one.status, 500u) << long_one.body.substr(0, 300);
    EXPECT_EQ(long_one.status, bad.status) << long_one.body.substr(0, 300) << "\n" << bad.body;
    EXPECT_EQ(long_one.code(), bad.code()) << long_one.body.substr(0, 300);
  }
}
