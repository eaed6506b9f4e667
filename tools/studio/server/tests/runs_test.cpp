#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_support.hpp"
#include "zo_test/address_space_limit.hpp"
#include "zo_observability/files.hpp"
#include "zo_studio/routes.hpp"
#include "zo_studio/runs.hpp"
#include "zo_studio/search.hpp"

using zo_contracts::Result;
using zo_contracts::RunRecord;
using zo_contracts::RunStatus;
using zo_contracts::ToolError;
using zo_contracts::json::Value;
using zo_observability::RunLog;
using zo_observability::files::RunFiles;

namespace {

struct Fixture {
  zo_test::TempDir root;
  std::shared_ptr<zo_test::PowerLog> power = std::make_shared<zo_test::PowerLog>();
  zo_studio::AppState state;
  Fixture() : state(make(root, power)) {}
  static zo_studio::AppState make(const zo_test::TempDir& root, std::shared_ptr<zo_test::PowerLog> power) {
    zo_test::write_paths(root.path);
    return *zo_studio::AppState::make(root.path, zo_studio::KeepAwake(std::make_unique<zo_test::CountingPower>(power)));
  }
  // The record as stored; while it cannot be read (a job broke it), a running placeholder.
  RunRecord read(const std::string& id) const {
    auto r = RunFiles::open(root.path)->read_run(id);
    return r ? *r : RunRecord{};
  }
  // The record once the run is no longer running.
  RunRecord finished(const std::string& id) const {
    EXPECT_TRUE(zo_test::eventually([&] { return read(id).status != RunStatus::running && state.awake.count() == 0; }));
    return read(id);
  }
};

}  // namespace

TEST(Runs, NewRunRecordAndFirstEvent) {
  Fixture f;
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto record = zo_studio::start_run(f.state, "p1", "import", [gate](const RunLog&) -> Result<Value> {
    gate.wait();
    return Value::object();
  });
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->task_id, "p1");
  EXPECT_EQ(record->operation, "import");
  EXPECT_EQ(record->status, RunStatus::running);
  EXPECT_EQ(record->stage, "starting");
  EXPECT_EQ(record->progress, 0);
  // The first event restamps updated_ms when it lands in a later millisecond than the creation.
  EXPECT_LE(record->started_ms, record->updated_ms);
  EXPECT_TRUE(record->steps.empty());
  EXPECT_FALSE(record->result || record->error);
  EXPECT_EQ(f.state.awake.count(), 1u);  // held while the job works

  std::string events = zo_test::read_text(f.root.path / "data/runs" / record->id / "events.jsonl");
  EXPECT_NE(events.find("\"stage\":\"starting\""), std::string::npos) << events;

  go.set_value();
  auto done = f.finished(record->id);
  EXPECT_EQ(done.status, RunStatus::succeeded);
  EXPECT_EQ(done.stage, "completed");
  std::lock_guard l(f.power->mutex);
  EXPECT_EQ(f.power->acquired, 1);
  EXPECT_EQ(f.power->released, 1);
}

TEST(Runs, OutcomesTable) {
  struct Row {
    const char* label;
    std::function<Result<Value>()> call;
    RunStatus status;
    const char* stage;
    const char* code;
    const char* message;
  };
  std::vector<Row> rows = {
      {"result", [] { return Result<Value>(Value(42)); }, RunStatus::succeeded, "completed", nullptr, nullptr},
      {"error", [] { return Result<Value>(std::unexpected(ToolError("media_error", "x 执行失败"))); },
       RunStatus::failed, "failed", "media_error", "x 执行失败"},
      {"cancelled", [] { return Result<Value>(std::unexpected(ToolError("cancelled", "已停止"))); },
       RunStatus::interrupted, "cancelled", "cancelled", "已停止"},
      {"throws", []() -> Result<Value> { throw std::runtime_error("bug"); }, RunStatus::failed, "failed",
       "internal_error", "工具任务异常终止"},
      {"throws a non-exception", []() -> Result<Value> { throw 7; }, RunStatus::failed, "failed", "internal_error",
       "工具任务异常终止"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Fixture f;
    auto record = zo_studio::start_run(f.state, "p1", "analyze", [call = r.call](const RunLog&) { return call(); });
    ASSERT_TRUE(record);
    auto done = f.finished(record->id);
    EXPECT_EQ(done.status, r.status);
    EXPECT_EQ(done.stage, r.stage);
    if (r.code) {
      ASSERT_TRUE(done.error);
      EXPECT_EQ(done.error->code, r.code);
      EXPECT_EQ(done.error->message, r.message);
    } else {
      ASSERT_TRUE(done.result);
      EXPECT_EQ(*done.result, Value(42));
    }
    EXPECT_EQ(f.state.awake.count(), 0u);
    std::lock_guard l(f.power->mutex);
    EXPECT_EQ(f.power->released, 1);  // the hold ends in every case
  }
}

TEST(Runs, JobIsReleasedBeforeTheRunIsFinished) {
  Fixture f;
  auto flag = zo_studio::new_stop_flag();
  // The stop registration is the job's: the stop route finds it only while the job works.
  auto record = zo_studio::start_run(f.state, "p1", "export_video", [stops = f.state.stops, flag](const RunLog& log) {
    zo_studio::StopRegistration reg(stops, log.run_id(), flag);
    EXPECT_EQ(stops->find(log.run_id()), flag);
    return Result<Value>(Value(true));
  });
  ASSERT_TRUE(record);
  f.finished(record->id);
  EXPECT_EQ(f.state.stops->find(record->id), nullptr);
}

TEST(Runs, RecordThatCannotBeFinishedIsStillMarkedFailed) {
  Fixture f;
  // The job breaks its own run.json: finishing cannot re-read it, and the run must not stay running.
  // Its work was done (an import's files came in): the error says so, and what it made.
  auto record = zo_studio::start_run(f.state, "p1", "import", [root = f.root.path](const RunLog& log) {
    std::ofstream(root / "data/runs" / log.run_id() / "run.json") << "{broken";
    auto result = zo_contracts::json::parse_value(R"({"failures":[],"imported":["a1","a2"]})");
    return Result<Value>(*result);
  });
  ASSERT_TRUE(record);
  auto done = f.finished(record->id);
  EXPECT_EQ(done.status, RunStatus::failed);
  EXPECT_EQ(done.task_id, "p1");
  EXPECT_EQ(done.operation, "import");
  ASSERT_TRUE(done.error);
  EXPECT_EQ(done.error->code, "invalid_json");
  ASSERT_TRUE(done.error->details);
  for (const char* text : {"the work itself was done and what it made stays", "failures 0", "imported 2 (a1, a2)"})
    EXPECT_NE(done.error->details->find(text), std::string::npos) << *done.error->details;
}

TEST(Runs, CreateFailsWithoutRunStore) {
  zo_test::TempDir root;  // the project store opens, the run store does not
  root.write("config/paths.json", R"({"tasks":"data/tasks","artifacts":"data/artifacts","inbox":"data/inbox"})");
  auto made = zo_studio::AppState::make(root.path);
  ASSERT_TRUE(made) << made.error().to_string();
  auto state = *made;
  bool ran = false;
  auto record = zo_studio::start_run(state, "p1", "import", [&ran](const RunLog&) {
    ran = true;
    return Result<Value>(Value());
  });
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().code, "invalid_json");
  EXPECT_EQ(state.awake.count(), 0u);
  EXPECT_TRUE(zo_studio::blocking_pool().post([] {}));
  EXPECT_FALSE(ran);
}

TEST(Runs, BlockingWaitTurnsAThrowIntoTheTasksMessage) {
  std::promise<Result<int>> got;
  zo_studio::wait_blocking<int>(
      "文件选择任务异常终止", []() -> Result<int> { throw std::runtime_error("x"); },
      [&got](Result<int> r) { got.set_value(std::move(r)); });
  auto r = got.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ToolError("internal_error", "文件选择任务异常终止"));

  std::promise<zo_studio::Response> answered;
  zo_studio::answer_blocking<std::vector<std::string>>(
      "m", [] { return Result<std::vector<std::string>>(std::vector<std::string>{"/a"}); },
      [&answered](zo_studio::Response res) { answered.set_value(std::move(res)); });
  auto res = answered.get_future().get();
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"(["/a"])");
}

TEST(Runs, PoolGrowsSoAWaitIsNotStuckBehindLongRuns) {
  zo_studio::BlockingPool pool(64);
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.post([gate] { gate.wait(); }));
  std::promise<void> quick;
  ASSERT_TRUE(pool.post([&quick] { quick.set_value(); }));
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

// Under an address-space limit that no thread's stack fits in: a job posted from outside the pool
// (an I/O thread) with no thread idle is refused, named, and never run on the posting thread; one
// posted by a job of the pool runs on that job's thread once it has ended. In a process of its own
// (the test binary run again for this test alone).
// The status of the child of the test below: 0 when the pool did as it says.
int refusal_under_a_limit() {
  zo_studio::BlockingPool pool;
  // One thread of the pool, busy until the limit is set.
  std::promise<void> limited;
  std::promise<std::thread::id> first_thread, second_thread;
  std::promise<zo_contracts::Result<void>> posted_by_job;
  auto go = limited.get_future().share();
  auto job = [&, go] {
    go.wait();
    first_thread.set_value(std::this_thread::get_id());
    posted_by_job.set_value(pool.post([&] { second_thread.set_value(std::this_thread::get_id()); }));
  };
  if (!pool.post(job)) return 2;
  const std::uint64_t stack = zo_test::thread_stack_bytes();
  if (stack < (1u << 16) || !zo_test::limit_address_space(::getpid(), stack / 2)) return 2;
  bool ran_here = false;
  auto refused = pool.post([&ran_here] { ran_here = true; });
  limited.set_value();
  if (refused) return 3;
  // The code and details alone: the death test's pattern is matched byte by byte in the C locale.
  std::fprintf(stderr, "%s %s\n", refused.error().code.c_str(), refused.error().details.value_or("").c_str());
  const bool named = refused.error().code == "resource_exhausted" &&
                     refused.error().details.value_or("").starts_with("a thread of the blocking pool: ");
  const bool queued = bool(posted_by_job.get_future().get());
  const bool same = first_thread.get_future().get() == second_thread.get_future().get();
  return named && !ran_here && queued && same ? 0 : 1;
}

TEST(Runs, AJobNoThreadCanBeHadForIsRefusedNotRunByThePoster) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(refusal_under_a_limit()), testing::ExitedWithCode(0), "a thread of the blocking pool");
}

// Work that reaches the pool while it drains is refused, and whoever owes an answer for it gives
// one: a project route, a blocking wait, a run's start (the run is not left running) and a search
// (not left marked running, so the next one is answered alike).
TEST(Runs, WorkTheDrainingPoolRefusesIsAnswered) {
  Fixture f;
  auto created = f.state.editor.create(*zo_contracts::from_json<zo_contracts::CreateProject>(
      R"({"name":"trip","output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}}})"));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string project = created->id;

  // The drain waits for a job still at work while the rows are sent.
  zo_studio::BlockingPool pool;
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(pool.post([gate] { gate.wait(); }));
  std::thread drain([&pool] { pool.shutdown(); });
  struct Ending {
    std::function<void()> end;
    ~Ending() { end(); }
  } ending{[&] {
    release.set_value();
    drain.join();
  }};
  ASSERT_TRUE(zo_test::eventually([&] { return !pool.post([] {}); }));

  using Answered = std::shared_ptr<std::optional<zo_studio::Response>>;
  auto reply_into = [](Answered out) { return [out](zo_studio::Response r) { *out = std::move(r); }; };
  bool ran = false;
  struct Row {
    const char* label;
    std::function<void(Answered)> send;  // the answer lands in its argument when given
  };
  const std::vector<Row> rows = {
      {"project route",
       [&](Answered out) {
         auto handler = zo_studio::on_pool(
             f.state,
             [&ran](zo_studio::Request, zo_studio::AppState, zo_studio::Reply r) {
               ran = true;
               r(zo_studio::Response(200));
             },
             pool);
         handler(zo_studio::Request{}, reply_into(out));
       }},
      {"blocking wait",
       [&](Answered out) {
         zo_studio::answer_blocking<std::vector<std::string>>(
             "m",
             [&ran] {
               ran = true;
               return Result<std::vector<std::string>>(std::vector<std::string>{});
             },
             reply_into(out), pool);
       }},
      {"run start",
       [&](Answered out) {
         auto record = zo_studio::start_run(
             f.state, project, "import",
             [&ran](const RunLog&) {
               ran = true;
               return Result<Value>(Value());
             },
             pool);
         ASSERT_FALSE(record);
         *out = zo_studio::ApiError(record.error()).into_response();
       }},
      {"search",
       [&](Answered out) {
         // The embedder's files are there, so the search is posted (and would fail in the pool).
         for (const char* file : {"model.onnx", "tokenizer.json"})
           f.root.write(std::string(".tools/models/multilingual-e5-small/") + file, "not a model");
         for (int i = 0; i < 2; ++i) {
           zo_studio::Request req;
           req.method = zo_studio::Method::post;
           req.body = R"({"query":"beach"})";
           req.headers.push_back({"Content-Type", "application/json"});
           req.params = {{"id", project}};
           zo_studio::search::answer_search(pool, std::move(req), f.state, reply_into(out));
           if (i == 0 && !(*out && out->value().status == 503)) return;
         }
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto out = std::make_shared<std::optional<zo_studio::Response>>();
    row.send(out);
    if (!*out) {
      ADD_FAILURE() << "never answered";
      continue;
    }
    EXPECT_EQ((*out)->status, 503u) << (*out)->body;
    EXPECT_EQ((*out)->body, R"({"code":"server_stopping","message":"服务正在关闭，这个请求没有执行","details":null})");
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.state.awake.count(), 0u);
  // The refused run is recorded as failed with the refusal, not left running.
  auto files = RunFiles::open(f.root.path);
  bool recorded = false;
  for (const auto& e : std::filesystem::directory_iterator(*files->runs_dir())) {
    auto record = files->read_run_file(e.path() / "run.json");
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->status, RunStatus::failed);
    ASSERT_TRUE(record->error);
    EXPECT_EQ(record->error->code, "server_stopping");
    recorded = true;
  }
  EXPECT_TRUE(recorded);
}

TEST(AppState, StartupFailures) {
  struct Row {
    const char* label;
    const char* paths;  // nullptr: no config file
    const char* code;
    const char* message;
    const char* in_details;
  } rows[] = {
      {"no config", nullptr, "io_error", "文件读取或写入失败", nullptr},
      {"no artifacts", R"({"tasks":"data/tasks"})", "invalid_json", "JSON 数据无效", "artifacts"},
      {"absolute tasks", R"({"tasks":"/tmp","artifacts":"data/artifacts"})", "invalid_path",
       "项目数据路径必须为项目内相对路径", nullptr},
      {"climbing tasks", R"({"tasks":"../x","artifacts":"data/artifacts"})", "invalid_path",
       "项目数据路径必须为项目内相对路径", nullptr},
      {"no inbox for the media files", R"({"tasks":"data/tasks","artifacts":"data/artifacts"})", "invalid_json",
       "JSON 数据无效", "inbox"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    zo_test::TempDir root;
    if (r.paths) root.write("config/paths.json", r.paths);
    auto state = zo_studio::AppState::make(root.path);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code, r.code);
    EXPECT_EQ(state.error().message, r.message);
    if (r.in_details) {
      ASSERT_TRUE(state.error().details);
      EXPECT_NE(state.error().details->find(r.in_details), std::string::npos) << *state.error().details;
    }
  }
  auto missing = zo_studio::AppState::make("/nonexistent/zo-root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io_error");
}

TEST(AppState, CopiesShareCountersAndFlags) {
  zo_test::TempDir root;
  zo_test::write_paths(root.path);
  auto state = *zo_studio::AppState::make(root.path);
  zo_studio::AppState copy = state;
  auto hold = copy.awake.hold();
  EXPECT_EQ(state.awake.count(), 1u);
  zo_studio::StopRegistration reg(copy.stops, "r", zo_studio::new_stop_flag());
  EXPECT_NE(state.stops->find("r"), nullptr);
  EXPECT_EQ(state.root, copy.editor.root());
}

TEST(Runs, LatestSubscriptionQuotaReadsTheRunStore) {
  Fixture f;
  auto none = zo_studio::latest_subscription_quota(f.root.path);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
  auto record = zo_studio::start_run(f.state, "p1", "creative_plan", [](const RunLog& log) -> Result<Value> {
    if (auto r = log.subscription_quota({0.25, 0.5}); !r) return std::unexpected(r.error());
    return Value::object();
  });
  ASSERT_TRUE(record);
  f.finished(record->id);
  auto latest = zo_studio::latest_subscription_quota(f.root.path);
  ASSERT_TRUE(latest) << latest.error().to_string();
  ASSERT_TRUE(*latest);
  EXPECT_EQ((*latest)->first, (zo_contracts::SubscriptionQuota{0.25, 0.5}));
  // A root whose run store cannot be opened is that error.
  EXPECT_EQ(zo_studio::latest_subscription_quota(f.root.path / "missing").error().code, "io_error");
}
