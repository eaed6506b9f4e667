#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "../../observability/src/test_seams.hpp"
#include "runs_service.hpp"
#include "zo_test/env.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/cloud/mode.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_workflows/cloud/remote_planner.hpp"
#include "zo_workflows/cloud/runs.hpp"

namespace {

using namespace std::string_literals;
using namespace zo_test::workflows;
using namespace zo_workflows_test;
using zo_contracts::json::Value;
using zo_test::CloudReply;
using zo_workflows::cloud::client::RemotePlanner;
using zo_workflows::cloud::client::RunTiming;
namespace cloud = zo_workflows::cloud::client;

// A search backend that records what it was asked, on which thread, and can take its time.
class RecordingSearch final : public zo_search::SearchBackend {
 public:
  zo_contracts::Result<zo_search::SearchResult> search(const std::filesystem::path&, const zo_contracts::Project& project,
                                                       const zo_media::files::MediaFiles&, std::string_view query,
                                                       std::optional<zo_contracts::MediaKind> kind) override {
    {
      std::lock_guard lock(mutex);
      asked.push_back(project.id + "|" + std::string(query) + "|" +
                      (kind ? (*kind == zo_contracts::MediaKind::video ? "video" : "image") : "any"));
      threads.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(takes);
    zo_search::index::SearchCoverage coverage;
    coverage.indexed = 3;
    coverage.unanalyzed = 1;
    return zo_search::SearchResult{coverage, {}};
  }

  std::mutex mutex;
  std::vector<std::string> asked;
  std::vector<std::thread::id> threads;
  std::chrono::milliseconds takes{0};
};

zo_contracts::creative::PlanRecord remote_plan() {
  zo_contracts::creative::PlanRecord r;
  r.run_id = "run1";
  r.brief.intent = "海边的一天";
  r.script_path = "data/artifacts/p/plans/run1/script.json";
  r.prompt_version = "v2";
  return r;
}

std::string answer_of(const Value& body) {
  auto text = zo_contracts::json::write_value(body);
  return text ? *text : "?";
}

struct RemoteRun : ::testing::Test {
  PlanStudio s;
  RunsService service;
  std::shared_ptr<RecordingSearch> search = std::make_shared<RecordingSearch>();
  zo_observability::RunLog log = s.run("run1");

  zo_contracts::Result<Value> run(const RunTiming& timing = {}) {
    return cloud::run_remote(service.client(), s.editor(), s.backend, search, s.project_id, "plan",
                             RunsService::json(R"({"brief":{}})"), log, timing);
  }
};

// The whole path of a planning run: start, mirrored progress, one search answered from this machine,
// the end read as the plan record.
TEST_F(RemoteRun, PlanningRunAnswersSearchAndEndsWithPlanRecord) {
  const auto expected = remote_plan();
  Value done = Value::object();
  done.set("Ok", *zo_contracts::to_json_value(expected));
  Value last = RunsService::json(R"({"offset": 4, "events": []})");
  last.set("done", done);
  service.script({
      CloudReply::json(RunsService::json(R"({"run": {"id":"run1","task_id":"p","operation":"plan","status":"running",
                 "stage":"planning","progress":0.25,"started_ms":1,"updated_ms":77,"elapsed_ms":0,"result":null,
                 "error":null},
                 "events": [{"stage":"starting","progress":0.0},{"stage":"planning","progress":0.25,"n":1}],
                 "offset": 2})")),
      CloudReply::json(RunsService::json(R"({"events": [{"stage":"drafting","progress":0.5}], "offset": 3})")),
      CloudReply::json(RunsService::json(
          R"({"offset": 3, "events": [], "request": {"id":"t1","tool":"search","input":{"query":"sunset","kind":"video"}}})")),
      CloudReply::json(last),
  });

  RemotePlanner planner(service.client());
  zo_contracts::creative::CreativeBrief brief;
  brief.intent = "海边的一天";
  auto plan = planner.plan(s.editor(), s.backend, search, s.project_id, brief, std::nullopt, log);
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  EXPECT_EQ(*plan, expected);

  // The run was started under the local run's id with the brief and no edited script.
  auto starts = service.bodies("/v1/runs");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["run_id"], Value("run1"));
  EXPECT_EQ(starts[0]["task_id"], Value(s.project_id));
  EXPECT_EQ(starts[0]["op"], Value("plan"));
  EXPECT_EQ(starts[0]["input"]["brief"]["intent"], Value("海边的一天"));
  EXPECT_TRUE(starts[0]["input"]["edited_script"].is_null());

  // Polls carry the last offset and the last run record's updated_ms.
  auto polls = service.bodies("/v1/runs/run1/poll");
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(answer_of(polls[0]), R"({"offset":0,"updated_ms":0})");
  EXPECT_EQ(answer_of(polls[1]), R"({"offset":2,"updated_ms":77})");
  EXPECT_EQ(answer_of(polls[3]), R"({"offset":3,"updated_ms":77})");

  // The search ran here, on the run's thread, and its result went back as the "Ok" answer.
  ASSERT_EQ(search->asked, std::vector<std::string>{s.project_id + "|sunset|video"});
  EXPECT_EQ(search->threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  auto answers = service.bodies("/v1/runs/run1/answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answer_of(answers[0]),
            R"({"id":"t1","result":{"Ok":{"coverage":{"damaged":0,"indexed":3,"unanalyzed":1,"unavailable":0},"hits":[]}}})");

  // "starting" events stay away; the others reach the local event file in order.
  std::vector<std::string> stages;
  for (const auto& line : s.event_lines("run1")) stages.push_back(line["stage"].as_string());
  EXPECT_EQ(stages, (std::vector<std::string>{"planning", "drafting"}));
  auto record = zo_observability::files::RunFiles::open(s.root)->read_run("run1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->stage, "planning");
  EXPECT_DOUBLE_EQ(record->progress, 0.25);

  // Synced before the start and after the done.
  EXPECT_EQ(service.syncs(s.project_id).size(), 2u);
}

// What a sync around the run kept or refused is named in the run's events, not only on stderr.
TEST_F(RemoteRun, WhatTheSyncsRefusedIsNamedInTheRunsEvents) {
  const std::string refused = "data/artifacts/" + s.project_id + "/plans/r/a.json\0.json"s;
  {
    std::lock_guard lock(service.mutex);
    Value remove = Value::array();
    remove.push(refused);
    service.sync_reply.set("delete", remove);
  }
  service.script_json({R"({"offset": 0, "events": [], "done": {"Ok": null}})"});
  testing::internal::CaptureStderr();
  auto result = run();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  std::vector<Value> kept;
  for (const auto& line : s.event_lines("run1"))
    if (line["stage"] == Value("sync_kept")) kept.push_back(line["details"]);
  ASSERT_EQ(kept.size(), 2u);  // the sync before the start and the one after the end
  for (const auto& details : kept) {
    EXPECT_EQ(details["kept"], Value::array());
    ASSERT_EQ(details["refused"].as_array().size(), 1u);
    EXPECT_EQ(details["refused"].as_array()[0]["path"], Value(refused));
    EXPECT_NE(details["refused"].as_array()[0]["reason"], Value(""));
  }
  // Both are warnings of the run's record too, from which its result takes them.
  const auto warned = s.run_warnings("run1");
  ASSERT_EQ(warned.size(), 2u);
  for (std::size_t i = 0; i < warned.size(); ++i) {
    EXPECT_EQ(warned[i].first, "sync_kept");
    EXPECT_EQ(warned[i].second, kept[i]);
  }
}

// An "understand" request runs the analysis here inside the asked progress span, syncs the
// project and answers with the analysis summary.
TEST(RemoteUnderstand, AnalysisRunsHereAndItsSummaryGoesBack) {
  PlanStudio s(Footage::video);
  RunsService service;
  auto log = s.run("run1");
  Value reply = RunsService::json(R"({"offset": 0, "events": []})");
  reply.set("request", RunsService::json(
                           R"({"id":"u1","tool":"understand","input":{"assets":["a1"],"request":{"tools":["shake"]},"progress":[0.2,0.6]}})"));
  service.script({CloudReply::json(reply)});
  service.script_json({R"({"offset": 0, "events": [], "done": {"Ok": null}})"});

  auto result = cloud::run_remote(service.client(), s.editor(), s.backend, nullptr, s.project_id, "plan",
                                  RunsService::json(R"({"brief":{}})"), log);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  auto answers = service.bodies("/v1/runs/run1/answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], Value("u1"));
  const Value& ok = answers[0]["result"]["Ok"];
  ASSERT_TRUE(ok.is_object()) << answer_of(answers[0]);
  ASSERT_EQ(ok["completed"].as_array().size(), 1u) << answer_of(ok);
  EXPECT_EQ(ok["completed"].as_array()[0]["tool"], Value("shake"));
  EXPECT_TRUE(ok["failures"].as_array().empty()) << answer_of(ok);

  // The shake result is in the project, and the service saw it: synced before the start, after
  // the analysis and after the done.
  const zo_contracts::Project project = s.project();
  ASSERT_EQ(project.assets.size(), 1u);
  const auto& analyses = project.assets[0].analyses;
  EXPECT_TRUE(std::ranges::any_of(
      analyses, [](const auto& a) { return a.tool == zo_contracts::analysis::AnalysisTool::shake; }));
  EXPECT_EQ(service.syncs(s.project_id).size(), 3u);
  // The analysis reported its progress inside the span the service asked for.
  std::size_t reported = 0;
  for (const auto& line : s.event_lines("run1")) {
    if (!line["progress"].is_number()) continue;  // timing lines
    SCOPED_TRACE(answer_of(line));
    ++reported;
    EXPECT_GE(line["progress"].number(), 0.2);
    EXPECT_LE(line["progress"].number(), 0.6);
  }
  EXPECT_GT(reported, 0u);
}

// Tool failures travel as "Err" answers and the run goes on to its end.
TEST_F(RemoteRun, BadToolRequestsAreAnsweredWithErrAndTheRunGoesOn) {
  struct Case {
    const char* name;
    const char* request;
    const char* code;  // nullptr: an "Ok" answer
    const char* asked;
  };
  const Case cases[] = {
      {"kind audio", R"({"id":"a","tool":"search","input":{"query":"x","kind":"audio"}})", "invalid_json", nullptr},
      {"query not text", R"({"id":"b","tool":"search","input":{"query":42}})", nullptr, "||any"},
      {"progress not a list", R"({"id":"c","tool":"understand","input":{"assets":["a1"],"request":{},"progress":0.5}})",
       "invalid_json", nullptr},
      {"progress of one number", R"({"id":"d","tool":"understand","input":{"assets":["a1"],"request":{},"progress":[0.5]}})",
       "invalid_json", nullptr},
      {"assets not texts", R"({"id":"e","tool":"understand","input":{"assets":[1],"request":{},"progress":[0,1]}})",
       "invalid_json", nullptr},
      {"unknown tool", R"({"id":"f","tool":"paint","input":{}})", "cloud_error", nullptr},
  };
  for (const auto& c : cases) {
    Value reply = RunsService::json(R"({"offset": 0, "events": []})");
    reply.set("request", RunsService::json(c.request));
    service.script({CloudReply::json(reply)});
  }
  service.script_json({R"({"offset": 0, "events": [], "done": {"Ok": 7}})"});

  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, Value(7));

  auto answers = service.bodies("/v1/runs/run1/answer");
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answers[i]["id"], RunsService::json(c.request)["id"]);
    const Value& outcome = answers[i]["result"];
    if (c.code) {
      ASSERT_TRUE(outcome.find("Err")) << answer_of(outcome);
      EXPECT_EQ(outcome["Err"]["code"], Value(c.code));
    } else {
      ASSERT_TRUE(outcome.find("Ok")) << answer_of(outcome);
    }
  }
  EXPECT_EQ(answers[5]["result"]["Err"]["message"], Value("云端请求了未知的本机工具"));
  EXPECT_EQ(answers[5]["result"]["Err"]["details"], Value("paint"));
  EXPECT_EQ(search->asked, std::vector<std::string>{s.project_id + "||any"});
}

// How a run ends: done wins over a request in the same reply; "Err" is the run's error; a failed
// poll ends the run without a retry; a run id that is not a plain id is refused before anything is sent.
TEST_F(RemoteRun, EndsWithDoneErrOrFailedPoll) {
  {
    SCOPED_TRACE("request and done");
    service.script_json({R"({"offset": 1, "events": [], "request": {"id":"t1","tool":"search","input":{}}, "done": {"Ok": "fin"}})"});
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, Value("fin"));
    EXPECT_TRUE(service.bodies("/v1/runs/run1/answer").empty());
    EXPECT_TRUE(search->asked.empty());
    EXPECT_EQ(service.syncs(s.project_id).size(), 2u);
  }
  service.cloud.clear();
  {
    SCOPED_TRACE("done Err");
    service.script_json({R"({"offset": 0, "events": [], "done": {"Err": {"code":"plan_failed","message":"规划失败","details":"x"}}})"});
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "plan_failed");
    EXPECT_EQ(result.error().details, std::optional<std::string>("x"));
  }
  service.cloud.clear();
  {
    SCOPED_TRACE("done Err past its bounds");
    const std::string big(std::size_t{2} << 20, 'e');
    service.script_json({R"({"offset": 0, "events": [], "done": {"Err": {"code":")" + big + R"(","message":")" + big +
                         R"(","details":")" + big + R"("}}})"});
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_LE(result.error().code.size(), zo_observability::kMaxMirroredTextBytes);
    EXPECT_LE(result.error().message.size(), zo_observability::kMaxMirroredTextBytes);
    EXPECT_TRUE(result.error().message.ends_with("…"));
    EXPECT_LE(result.error().details.value_or("").size(), cloud::kMaxServiceErrorDetailsBytes);
    EXPECT_TRUE(result.error().details.value_or("").ends_with("…"));
  }
  service.cloud.clear();
  {
    SCOPED_TRACE("poll fails");
    auto result = run();  // nothing scripted: the poll gets a 500
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(service.bodies("/v1/runs/run1/poll").size(), 1u);
  }
  service.cloud.clear();
  {
    SCOPED_TRACE("run id not plain");
    zo_observability::RunLog bad(log.files(), "../run1");
    auto result = cloud::run_remote(service.client(), s.editor(), s.backend, search, s.project_id, "plan",
                                    Value::object(), bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "invalid_id");
    EXPECT_TRUE(service.cloud.requests().empty());
  }
}

// Replies that bring nothing new are followed by a pause that doubles up to the most and starts over
// once something arrives (here a run record that moved on); a reply with news is followed by the
// first pause too.
TEST_F(RemoteRun, PollingBacksOffWhileNothingNewArrives) {
  const std::string nothing = R"({"offset": 5, "events": []})";
  const std::string moved = R"({"offset": 6, "events": [{"stage":"planning"}], "run": {"id":"run1","task_id":"p",
      "operation":"plan","status":"running","stage":"planning","progress":0.5,"started_ms":1,"updated_ms":9,
      "elapsed_ms":8,"result":null,"error":null}})";
  service.script_json({nothing, nothing, nothing, nothing, moved, nothing,
                       R"({"offset": 6, "events": [], "done": {"Ok": null}})"});
  std::vector<std::chrono::milliseconds> pauses;
  RunTiming timing;
  timing.first_pause = std::chrono::milliseconds(5);
  timing.max_pause = std::chrono::milliseconds(12);
  timing.on_pause = [&](std::chrono::milliseconds p) { pauses.push_back(p); };

  const auto start = std::chrono::steady_clock::now();
  auto result = run(timing);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<ms>{ms(5), ms(10), ms(12), ms(12), ms(5), ms(5)}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, ms(5 + 10 + 12 + 12 + 5 + 5));
}

// While a tool is answered, the keep-alive thread pings the run's alive path once per period; a
// quick tool under the default period causes none.
TEST_F(RemoteRun, KeepAlivePingsWhileAToolTakesLong) {
  const auto request = zo_contracts::from_json_value<zo_contracts::cloud::ToolRequest>(
      RunsService::json(R"({"id":"t1","tool":"search","input":{"query":"q"}})"));
  ASSERT_TRUE(request.has_value());

  search->takes = std::chrono::milliseconds(400);
  auto slow = RemotePlanner::answer(service.client(), "/v1/runs/run1/alive", s.editor(), s.backend, search,
                                    s.project_id, *request, log, std::chrono::milliseconds(40));
  ASSERT_TRUE(slow.has_value()) << slow.error().to_string();
  auto pings = service.bodies("/v1/runs/run1/alive");
  EXPECT_GE(pings.size(), 2u);
  for (const auto& p : pings) EXPECT_EQ(p, Value::object());
  EXPECT_EQ(search->threads.back(), std::this_thread::get_id());

  service.cloud.clear();
  search->takes = std::chrono::milliseconds(0);
  auto quick = RemotePlanner::answer(service.client(), "/v1/runs/run1/alive", s.editor(), s.backend, search,
                                     s.project_id, *request, log);
  ASSERT_TRUE(quick.has_value()) << quick.error().to_string();
  EXPECT_TRUE(service.bodies("/v1/runs/run1/alive").empty());
}

}  // namespace

namespace {

// Poll reply `poll` as text: `steps` step keys of its own and `events` events.
std::string busy_poll(std::size_t poll, std::size_t steps, std::size_t events, bool done) {
  std::string text = fmt::format(R"({{"offset":{},"events":[)", poll);
  for (std::size_t i = 0; i < events; ++i)
    text += fmt::format(R"({}{{"stage":"planning","n":{}}})", i ? "," : "", poll * events + i);
  text += "]";
  if (steps > 0) {
    text += fmt::format(R"(,"run":{{"id":"run1","task_id":"p","operation":"plan","status":"running",)"
                        R"("stage":"planning","progress":0.5,"started_ms":1,"updated_ms":{},"elapsed_ms":0,)"
                        R"("result":null,"error":null,"steps":[)",
                        100 + poll);
    for (std::size_t i = 0; i < steps; ++i)
      text += fmt::format(R"({}{{"key":"k{}-{}","label":"步骤","state":"pending","done":0,"failed":0,"total":1}})",
                          i ? "," : "", poll, i);
    text += "]}";
  }
  if (done) text += R"(,"done":{"Ok":null})";
  return text + "}";
}

// Poll reply `poll` of a service that restates its running run with new stamps and `fields`.
std::string quiet_run(std::size_t poll, const std::string& fields) {
  const std::string stamp = std::to_string(poll + 1);
  return R"({"offset":0,"events":[],"run":{"id":"run1","task_id":"p","operation":"plan","status":"running",)"
         R"("stage":"planning",)" +
         fields + R"(,"updated_ms":)" + stamp + R"(,"elapsed_ms":)" + stamp + R"(,"result":null,"error":null}})";
}

// The "steps" member of `count` steps "k0" … listed from the one `first` on, round and back to it,
// each with a label of `label_bytes`.
std::string rotated_steps(std::size_t count, std::size_t first, std::size_t label_bytes = 6) {
  std::string steps = R"("steps":[)";
  for (std::size_t n = 0; n < count; ++n)
    steps += fmt::format(R"({}{{"key":"k{}","label":"{}","state":"pending","done":0,"failed":0,"total":1}})",
                         n ? "," : "", (first + n) % count, std::string(label_bytes, 'x'));
  return steps + "]";
}

// Poll reply `poll` of 40 from a service whose stage of 64 KiB is another each poll; the last ends it.
std::string restaged(std::size_t poll) {
  std::string text = R"({"offset":0,"events":[],"run":{"id":"run1","task_id":"p","operation":"plan",)"
                     R"("status":"running","stage":")" +
                     std::string(64 << 10, poll % 2 ? 'a' : 'b') +
                     R"(","progress":0.5,"started_ms":1,"updated_ms":)" + std::to_string(poll + 1) +
                     R"(,"elapsed_ms":0,"result":null,"error":null}})";
  if (poll + 1 == 40) text.insert(text.size() - 1, R"(,"done":{"Ok":null})");
  return text;
}

}  // namespace

// What a remote run mirrors stays within its bounds, whatever the service sends a poll, and a
// service with nothing new ends the run once its silence passes the bound (on a clock of the test).
TEST_F(RemoteRun, TheMirroredRunIsBoundedAndASilentServiceEndsIt) {
  struct Case {
    std::string name;
    std::size_t polls, steps, events;  // a poll: new step keys, events
    std::string (*quiet)(std::size_t poll) = nullptr;  // a poll of a silent service
    std::size_t quiet_polls = 0;                        // the polls it is asked until the silence ends it
    std::string (*busy)(std::size_t poll) = nullptr;   // a poll of a service with news each time
    std::chrono::milliseconds tick{1000};               // the test's clock, a poll
    std::size_t record_bytes = 0;                       // the most a saved record holds (0: not looked at)
  };
  const Case cases[] = {
      {"many new step keys a poll", 12, 400, 0},
      {"many events", 25, 1, 1000},
      {"no news at all", 40, 0, 0, [](std::size_t) { return std::string(R"({"offset":0,"events":[]})"); }, 11},
      // The first record is news; then only its stamps move.
      {"only updated_ms moves", 40, 0, 0,
       [](std::size_t p) { return quiet_run(p, R"("progress":0.25,"started_ms":1)"); }, 11},
      // The first record is news; then what the service restates changes nothing of the local run.
      {"started_ms moves with updated_ms", 40, 0, 0,
       [](std::size_t p) { return quiet_run(p, R"("progress":0.25,"started_ms":)" + std::to_string(p + 1)); }, 11},
      {"progress up and down below the kept one", 40, 0, 0,
       [](std::size_t p) {
         return quiet_run(p, p == 0 ? R"("progress":0.6,"started_ms":1)"
                                    : (p % 2 ? R"("progress":0.3,"started_ms":1)" : R"("progress":0.5,"started_ms":1)"));
       },
       11},
      {"a step past the kept ones changes", 40, 0, 0,
       [](std::size_t p) {
         std::string steps = R"("progress":0.25,"started_ms":1,"steps":[)";
         for (std::size_t i = 0; i <= zo_observability::kMaxMirroredSteps; ++i)
           steps += fmt::format(R"({}{{"key":"k{}","label":"步骤","state":"pending","done":0,"failed":0,"total":1}})",
                                i ? "," : "", i == zo_observability::kMaxMirroredSteps ? "last-" + std::to_string(p)
                                                                                        : std::to_string(i));
         return quiet_run(p, steps + "]");
       },
       11},
      {"one tiny event a poll", 40, 0, 0,
       [](std::size_t p) { return R"({"offset":)" + std::to_string(p + 1) + R"(,"events":[{"stage":"tick"}]})"; },
       11},
      // The same steps in another order each poll, as a service listing them from an unordered map.
      {"a few steps in another order each poll", 40, 0, 0,
       [](std::size_t p) { return quiet_run(p, R"("progress":0.25,"started_ms":1,)" + rotated_steps(12, p)); }, 11},
      {"more steps than are kept in another order each poll", 40, 0, 0,
       [](std::size_t p) {
         return quiet_run(p, R"("progress":0.25,"started_ms":1,)" +
                                 rotated_steps(zo_observability::kMaxMirroredSteps + 100, p * 37));
       },
       11},
      {"a progress creeping far below any step", 40, 0, 0,
       [](std::size_t p) { return quiet_run(p, fmt::format(R"("progress":{},"started_ms":1)", 0.25 + 1e-12 * p)); },
       11},
      {"a progress past 1", 40, 0, 0,
       [](std::size_t p) { return quiet_run(p, fmt::format(R"("progress":{},"started_ms":1)", 5.0 + p)); }, 11,
       nullptr, std::chrono::milliseconds(1000), 8 << 10},
      // A large record restated as it is: written once, and small.
      {"an unchanged large record", 40, 0, 0,
       [](std::size_t p) {
         return quiet_run(p, R"("progress":0.25,"started_ms":1,)" +
                                 rotated_steps(zo_observability::kMaxMirroredSteps, 0, 4 << 10));
       },
       11, nullptr, std::chrono::milliseconds(1000), 768 << 10},
      // News every poll, ten polls a second of the test's clock: saved about once a second, small.
      {"a stage past its bound, another each poll", 40, 0, 0, nullptr, 0, restaged, std::chrono::milliseconds(100),
       8 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanStudio studio;
    RunsService svc;
    zo_observability::RunLog run_log = studio.run("run1");
    std::vector<std::string> polls;
    for (std::size_t p = 0; p < c.polls; ++p)
      polls.push_back(c.quiet  ? c.quiet(p)
                      : c.busy ? c.busy(p)
                               : busy_poll(p, c.steps, c.events, p + 1 == c.polls));
    svc.script_json(polls);

    // The product's own writes of the run's record: how many, and the largest.
    std::size_t saves = 0, largest = 0;
    zo_observability::files::ScopedSaveWatch watch([&](std::string_view id, std::size_t bytes) {
      if (id != "run1") return;
      ++saves;
      largest = std::max(largest, bytes);
    });
    auto clock = std::chrono::steady_clock::time_point{};
    std::size_t pauses = 0;
    RunTiming timing;
    timing.first_pause = timing.max_pause = std::chrono::milliseconds(1);
    timing.silence = std::chrono::seconds(10);
    timing.now = [&] { return clock; };
    timing.on_pause = [&](std::chrono::milliseconds) {
      ++pauses;
      clock += c.tick;
    };
    auto result = cloud::run_remote(svc.client(), studio.editor(), studio.backend, search, studio.project_id, "plan",
                                    RunsService::json("{}"), run_log, timing);
    // Saved only when what is kept changed, at most once a second of the run's clock; never large.
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(c.tick * pauses);
    EXPECT_LE(saves, c.quiet ? 1u : 1u + static_cast<std::size_t>(ran.count()));
    if (c.record_bytes) {
      EXPECT_LE(largest, c.record_bytes);
    }
    {
      auto kept = zo_observability::files::RunFiles::open(studio.root)->read_run("run1");
      ASSERT_TRUE(kept) << kept.error().to_string();
      EXPECT_GE(kept->progress, 0.0);
      EXPECT_LE(kept->progress, 1.0);
      if (c.record_bytes) {
        EXPECT_LE(kept->stage.size(), zo_observability::kMaxMirroredTextBytes);
      }
    }
    if (c.quiet) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, "cloud_unavailable");
      EXPECT_EQ(result.error().message, "云端服务长时间没有新进展");
      EXPECT_NE(result.error().details.value_or("").find(svc.cloud.url()), std::string::npos);
      EXPECT_EQ(pauses, 10u);  // one a second of the test's clock, up to the ten seconds of silence
      EXPECT_EQ(svc.bodies("/v1/runs/run1/poll").size(), c.quiet_polls);
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    auto record = zo_observability::files::RunFiles::open(studio.root)->read_run("run1");
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_LE(record->steps.size(), zo_observability::kMaxMirroredSteps);
    if (c.steps > 0) {
      // The last poll's steps, not every poll's.
      EXPECT_EQ(record->steps.size(), c.steps);
      EXPECT_EQ(record->steps.front().key, fmt::format("k{}-0", c.polls - 1));
    }
    std::size_t lines = 0, dropped = 0;
    for (const auto& line : studio.event_lines("run1")) {
      ++lines;
      if (line["stage"] == Value("events_dropped")) ++dropped;
    }
    const std::size_t sent = c.polls * c.events;
    EXPECT_LE(lines, cloud::kMaxMirroredEvents + 1);
    EXPECT_EQ(dropped, sent > cloud::kMaxMirroredEvents ? 1u : 0u);
  }
}

// A service that makes news every poll still ends its run once the run's overall bound has passed
// (on a clock of the test that moves a second a poll).
TEST_F(RemoteRun, ARunPastItsOverallBoundEnds) {
  std::vector<std::string> polls;
  for (std::size_t p = 0; p < 40; ++p) polls.push_back(busy_poll(p, 1, 0, false));
  service.script_json(polls);
  auto clock = std::chrono::steady_clock::time_point{};
  RunTiming timing;
  timing.overall = std::chrono::seconds(10);
  timing.now = [&] { return clock += std::chrono::seconds(1); };
  auto result = run(timing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "cloud_unavailable");
  EXPECT_EQ(result.error().message, "云端运行超过了最长时间");
  EXPECT_LT(service.bodies("/v1/runs/run1/poll").size(), 40u);
}

// A sign-out or a mode change replaces the slots' clients: a remote run of the old client ends with
// why, and no request carries the old token after the switch. The service holds the run's second
// poll until the switch has returned.
TEST(RemoteRunClient, ASwitchOfTheSettingsEndsTheRunsOfTheOldClient) {
  namespace fs = std::filesystem;
  namespace mode = zo_workflows::cloud::mode;
  using Switch = zo_contracts::Result<mode::CloudStatus> (*)(const fs::path&);
  struct Case {
    const char* name;
    Switch change;
  };
  const Case cases[] = {
      {"sign-out", [](const fs::path& r) { return mode::sign_out(r); }},
      {"local mode", [](const fs::path& r) { return mode::choose(r, mode::Mode::dev); }},
      {"cloud mode chosen again", [](const fs::path& r) { return mode::choose(r, mode::Mode::cloud); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanStudio studio;
    zo_observability::RunLog run_log = studio.run("run1");
    zo_test::TempDir tmp;
    const fs::path resources = tmp.path / "res";
    fs::create_directories(resources);
    zo_test::ScopedEnv env{"ZORVANE_CONFIG_DIR", (tmp.path / "conf").string()};

    std::atomic<int> polls{0};
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    zo_test::FakeCloud cloud{[&](const zo_test::CloudRequest& r) {
      if (r.target.ends_with("/sync")) return CloudReply::json(RunsService::json(R"({"sync_id":"s1"})"));
      if (!r.target.ends_with("/poll")) return CloudReply::json(Value::object());
      const int n = ++polls;
      if (n == 2) {
        held.set_value();
        released.wait();
      }
      if (n > 4) return CloudReply::error(500, "internal_error", "no more polls");
      return CloudReply::json(RunsService::json(R"({"offset":0,"events":[]})"));
    }};

    mode::CloudSettings settings;
    settings.mode = mode::Mode::cloud;
    settings.url = cloud.url();
    settings.token = "token-1";
    ASSERT_TRUE(mode::save_settings(settings));
    mode::apply(resources, settings);
    auto planner = zo_workflows::backend::planner();

    std::optional<zo_contracts::Result<zo_contracts::creative::PlanRecord>> result;
    std::thread running([&] {
      result = planner->plan(studio.editor(), studio.backend, nullptr, studio.project_id, {}, std::nullopt, run_log);
    });
    held.get_future().wait();
    const auto switched = c.change(resources);
    const std::size_t sent = cloud.requests().size();
    release.set_value();
    running.join();
    mode::apply(resources, mode::CloudSettings{});
    ASSERT_TRUE(switched) << switched.error().to_string();

    ASSERT_TRUE(result && !*result);
    EXPECT_EQ((*result).error().code, "cloud_unavailable");
    EXPECT_EQ((*result).error().message, "云端登录或模式已更改，这个云端连接已停用");
    EXPECT_EQ(cloud.requests().size(), sent);
    EXPECT_EQ(polls.load(), 2);
  }
}

// The run record is read only within its bound: a larger "run.json" is refused unread.
TEST_F(RemoteRun, ARunRecordPastItsBoundIsNotRead) {
  auto files = zo_observability::files::RunFiles::open(s.root);
  ASSERT_TRUE(files);
  const auto path = *files->run_file("run1");
  std::filesystem::resize_file(path, zo_observability::files::kMaxRunRecordBytes + 1);
  auto read = files->read_run("run1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "运行记录过大，未读取");
  EXPECT_NE(read.error().details.value_or("").find(std::to_string(zo_observability::files::kMaxRunRecordBytes)),
            std::string::npos);
}

namespace {

CloudReply streamed_error(unsigned status, std::string head, std::string piece, std::size_t times, std::string tail) {
  CloudReply r = CloudReply::repeated(std::move(head), std::move(piece), times, std::move(tail));
  r.status = status;
  return r;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// A run the service fails with an error past every bound (a poll or the sync before the start
// answered with a ToolError of several MiB, one past the error body's bound, 100 MiB streamed, a
// gateway's HTML page) ends with the error as the studio keeps every error of the service, and the
// run's record, finished with it, reads back small. A service that echoes the token in its stage, a
// step's label, an event and the error that ends the run leaves it in none of them.
TEST_F(RemoteRun, TheServicesErrorsAreKeptBoundedAndRedacted) {
  struct Case {
    const char* name;
    bool at_sync;  // the sync before the start fails, not the poll
    std::function<CloudReply()> reply;
    std::string code, message;  // "" for message: cut and marked
  };
  const std::vector<Case> cases = {
      {"a poll's ToolError of 6 MiB", false,
       [] {
         return streamed_error(500,
                               R"({"code":"plan_failed","details":")" + std::string(3u << 20, 'd') + R"(","message":")",
                               "m", 3u << 20, R"("})");
       },
       "plan_failed", ""},
      {"a poll's ToolError of 8 MiB", false,
       [] { return streamed_error(500, R"({"code":"x","message":")", "m", cloud::kErrorBodyBytes, R"("})"); },
       "cloud_error", "云端服务出错（500 Internal Server Error）"},
      {"a poll's ToolError of 100 MiB", false,
       [] { return streamed_error(500, R"({"code":"x","message":")", std::string(1024, 'm'), 100u << 10, R"("})"); },
       "cloud_error", "云端服务出错（500 Internal Server Error）"},
      {"a sync's ToolError of 100 MiB", true,
       [] { return streamed_error(400, R"({"code":"x","message":")", std::string(1024, 'm'), 100u << 10, R"("})"); },
       "cloud_error", "云端服务出错（400 Bad Request）"},
      {"a gateway's page of 9 MiB", false,
       [] {
         CloudReply r = streamed_error(502, "<html><body>", std::string(1024, 'g'), 9u << 10, "</body></html>");
         r.headers = {{"Content-Type", "text/html"}};
         return r;
       },
       "cloud_error", "云端服务出错（502 Bad Gateway）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanStudio studio;
    RunsService svc;
    svc.cloud.keep_bodies(false);
    svc.cloud.set_handler([&](const zo_test::CloudRequest& r) {
      if (c.at_sync ? r.target.ends_with("/sync") : r.target.ends_with("/poll")) return c.reply();
      return svc.handle(r);
    });
    zo_observability::RunLog run_log = studio.run("run1");
    auto result = cloud::run_remote(svc.client(), studio.editor(), studio.backend, search, studio.project_id, "plan",
                                    RunsService::json("{}"), run_log);
    ASSERT_FALSE(result);
    const zo_contracts::ToolError e = result.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_LE(e.message.size(), cloud::kServiceTextBytes);
    if (c.message.empty()) {
      EXPECT_TRUE(e.message.ends_with("…"));
    } else {
      EXPECT_EQ(e.message, c.message);
    }
    EXPECT_LE(e.details.value_or("").size(), cloud::kServiceDetailsBytes);
    EXPECT_TRUE(e.details.value_or("").ends_with("…"));

    // As GET "/api/runs/{id}" reads it.
    ASSERT_TRUE(run_log.finish(result));
    auto files = zo_observability::files::RunFiles::open(studio.root);
    ASSERT_TRUE(files);
    auto record = files->read_run("run1");
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->error, std::optional<zo_contracts::ToolError>(e));
    EXPECT_LT(std::filesystem::file_size(*files->run_file("run1")), 64u << 10);
  }
  {
    SCOPED_TRACE("the token echoed");
    const std::string token = service.client().token();
    Value remote = RunsService::json(R"({"id":"run1","task_id":"p","operation":"plan","status":"running",
        "progress":0.5,"started_ms":1,"updated_ms":9,"elapsed_ms":8,"result":null,"error":null})");
    remote.set("stage", "planning with " + token);
    Value step = RunsService::json(R"({"key":"planning","state":"active","done":0,"failed":0,"total":1})");
    step.set("label", "规划 " + token);
    step.set("detail", token);
    Value steps = Value::array();
    steps.push(std::move(step));
    remote.set("steps", std::move(steps));
    Value event = Value::object();
    event.set("stage", "planning");
    event.set("note", "Bearer " + token);
    Value events = Value::array();
    events.push(std::move(event));
    Value first = Value::object();
    first.set("offset", std::uint64_t{1});
    first.set("events", std::move(events));
    first.set("run", std::move(remote));
    Value err = Value::object();
    err.set("code", "plan_failed");
    err.set("message", "token " + token + " refused");
    err.set("details", std::string(cloud::kServiceDetailsBytes, 'x') + token);
    Value done = Value::object();
    done.set("Err", std::move(err));
    Value last = RunsService::json(R"({"offset": 1, "events": []})");
    last.set("done", std::move(done));
    service.script({CloudReply::json(first), CloudReply::json(last)});

    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "plan_failed");
    EXPECT_EQ(result.error().message, "token [redacted] refused");
    EXPECT_EQ(result.error().debug().find(token), std::string::npos);
    ASSERT_TRUE(log.finish(result));
    auto files = zo_observability::files::RunFiles::open(s.root);
    ASSERT_TRUE(files);
    auto record = files->read_run("run1");
    ASSERT_TRUE(record) << record.error().to_string();
    ASSERT_EQ(record->steps.size(), 1u);
    EXPECT_EQ(record->steps[0].label, "规划 [redacted]");
    const std::string kept = file_text(*files->run_file("run1"));
    const std::string lines = file_text(s.events("run1"));
    EXPECT_EQ(kept.find(token), std::string::npos) << kept;
    EXPECT_EQ(lines.find(token), std::string::npos) << lines;
    EXPECT_NE(lines.find("Bearer [redacted]"), std::string::npos) << lines;
  }
}
