/*
 * Exercises the cloud-backed planner and store against a test service and checks both ends of a
 * call: the request bodies the service received and the result handed to the caller. A fixture
 * holds a local project with one plan, the service, and a planner connected to it. Tests register
 * a reply under an op name, make the call, then read the recorded requests, clearing them first
 * wherever earlier traffic would spoil a count. Local files matter as much as replies: one test
 * parks a sync halfway through a write to see where reads get their answers, another checks which
 * folders a delete touches.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sstream>
#include <utility>

#include "../src/cloud/test_seams.hpp"
#include "runs_service.hpp"
#include "zo_test/ports.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_workflows/cloud/remote_planner.hpp"

namespace {

using namespace zo_test::workflows;
using namespace zo_workflows_test;
using zo_contracts::json::Value;
using zo_test::CloudReply;
using zo_workflows::cloud::client::CloudStore;
using zo_workflows::cloud::client::RemotePlanner;

// Inputs are compared as text, so an expected string must match exactly: no spaces, and keys in
// alphabetical order as in the rows below. A value that cannot be written becomes "?", which
// equals no expected input and so fails the comparison instead of dereferencing an empty result.
std::string compact(const Value& v) {
  auto text = zo_contracts::json::write_value(v);
  return text ? *text : "?";
}

// The "[perf] op" lines of a captured stderr text.
std::vector<std::string> perf_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  // Other stderr output is skipped, so unrelated logging does not disturb the line counts in the
  // tests.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[perf] op ")) lines.push_back(line);
  return lines;
}

// Members initialise in declaration order, and the order matters: the service must exist before
// the planner takes its client, and the plan must be made before the details are loaded.
struct RemoteOps : ::testing::Test {
  PlanStudio s;
  RunsService service;
  RemotePlanner planner{service.client()};
  cr::PlanRecord record = s.plan("run1");
  // Loaded through the local reader, so a remote answer can be compared with what the project
  // really holds. The lambda returns a value, which rules out ASSERT; a failed load is recorded
  // and empty details stand in.
  cr::PlanDetails details = [this] {
    auto d = zo_workflows::plans::load_plan(s.editor(), s.project_id, "run1");
    EXPECT_TRUE(d.has_value()) << d.error().to_string();
    return d ? *d : cr::PlanDetails{};
  }();
  // Serves as the body of many replies; it needs the details above to be loaded already.
  Value details_json = *zo_contracts::to_json_value(details);
};

// Every op sends its name and input, syncs once (reading) or twice (changing), reads its reply and
// writes the timing line with its changes flag.
TEST_F(RemoteOps, OpsSendTheirInputSyncAndReadTheReply) {
  struct Row {
    const char* op;
    CloudReply reply;
    const char* input;
    // Also fixes the expected changes flag in the timing line: 2 means changes=true, 1 means
    // changes=false.
    std::size_t syncs;
    // Holds the row's own checks on the result. An ASSERT inside it leaves only the lambda, so the
    // loop still ends the stderr capture and checks the request.
    std::function<void()> call;
  };
  // The add_manual_candidate reply is an array of two: the plan details, then the id of the new
  // candidate, which come back as first and second of the result.
  Value pair = Value::array();
  pair.push(details_json);
  pair.push(Value("c9"));
  Value summaries = Value::array();
  summaries.push(*zo_contracts::to_json_value(cr::PlanSummary{}));
  zo_workflows::backend::UnderstandingPanel panel{"v1", "海边", {}};
  zo_contracts::overview::TripOverview overview;
  // Values other than the defaults, so that equality shows the fields were read from the reply.
  overview.assets = 1;
  overview.windows = 2;
  overview.notes = {"没有拍摄时间"};
  // The row lambdas capture these by reference, so they have to outlive the table.
  const auto e = s.editor();
  const std::string p = s.project_id;

  const std::vector<Row> rows = {
      {"load_plan", CloudReply::json(details_json), R"({"run_id":"run1"})", 1,
       [&] {
         auto r = planner.load_plan(e, p, "run1");
         ASSERT_TRUE(r.has_value()) << r.error().to_string();
         EXPECT_EQ(*r, details);
       }},
      {"list_plans", CloudReply::json(summaries), R"({})", 1,
       [&] {
         auto r = planner.list_plans(e, p);
         ASSERT_TRUE(r.has_value()) << r.error().to_string();
         EXPECT_EQ(*r, std::vector<cr::PlanSummary>{cr::PlanSummary{}});
       }},
      {"add_comment", CloudReply::json(details_json), R"({"beat_id":"b1","run_id":"run1","slot":null,"text":"太暗"})", 2,
       [&] {
         // A missing slot is sent as an explicit null, not left out of the input.
         auto r = planner.add_comment(e, p, "run1", "b1", std::nullopt, "太暗");
         ASSERT_TRUE(r.has_value()) << r.error().to_string();
         EXPECT_EQ(*r, details);
       }},
      {"delete_comment", CloudReply::json(details_json), R"({"comment_id":"k1","run_id":"run1"})", 2,
       [&] { ASSERT_TRUE(planner.delete_comment(e, p, "run1", "k1").has_value()); }},
      {"swap_draft_candidates", CloudReply::json(details_json),
       R"({"choices":[{"beat_id":"b1","candidate_id":"c2","slot":1}],"run_id":"run1"})", 2,
       [&] {
         auto r = planner.swap_draft_candidates(e, p, "run1", {{"b1", 1, "c2"}});
         ASSERT_TRUE(r.has_value()) << r.error().to_string();
       }},
      {"add_manual_candidate", CloudReply::json(pair),
       R"({"beat_id":"b1","from":"a1","run_id":"run1","slot":0,"source_in_us":-1500000})", 2,
       [&] {
         // A negative source position has to reach the service unchanged.
         auto r = planner.add_manual_candidate(e, p, "run1", "b1", 0, "a1", -1'500'000);
         ASSERT_TRUE(r.has_value()) << r.error().to_string();
         EXPECT_EQ(r->first, details);
         EXPECT_EQ(r->second, "c9");
       }},
      {"remove_manual_candidate", CloudReply::json(details_json),
       R"({"beat_id":"b1","candidate_id":"c3","run_id":"run1","slot":4294967295})", 2,
       [&] { ASSERT_TRUE(planner.remove_manual_candidate(e, p, "run1", "b1", 4294967295u, "c3").has_value()); }},
      {"restore_plan", CloudReply::json(RunsService::json(R"({"whatever": true})")),
       R"({"run_id":"run1","version":2,"with_timeline":true})", 2,
       [&] {
         // The reply holds nothing that resembles a project, yet the call succeeds and returns the
         // project as the studio has it: the content of this reply is not what the result is built
         // from.
         auto r = planner.restore_plan(e, p, "run1", 2, true);
         ASSERT_TRUE(r.has_value()) << r.error().to_string();
         EXPECT_EQ(*r, s.project());
       }},
      {"trip_overview", CloudReply::json(*zo_contracts::to_json_value(overview)), R"({})", 1,
       [&] {
         auto r = CloudStore(service.client()).trip_overview(e, s.backend, p);
         ASSERT_TRUE(r.has_value()) << r.error().to_string();
         EXPECT_EQ(*r, overview);
       }},
      {"understanding_panel", CloudReply::json(*zo_contracts::to_json_value(panel)), R"({"asset_id":"a1"})", 1,
       [&] {
         auto r = CloudStore(service.client()).panel(e, p, "a1");
         ASSERT_TRUE(r.has_value()) << r.error().to_string();
         EXPECT_EQ(*r, panel);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op);
    // Drops the requests of the previous row, so the op and sync counts below belong to this row
    // alone.
    service.cloud.clear();
    service.op(row.op, row.reply);
    // Only one stderr capture may be active at a time in GoogleTest, so it wraps just the call and
    // is closed before any check that could leave the test.
    testing::internal::CaptureStderr();
    row.call();
    const std::string err = testing::internal::GetCapturedStderr();

    auto ops = service.bodies("/v1/ops");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["op"], Value(row.op));
    EXPECT_EQ(ops[0]["task_id"], Value(p));
    EXPECT_EQ(compact(ops[0]["input"]), row.input);
    EXPECT_EQ(service.syncs(p).size(), row.syncs);

    auto lines = perf_lines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    // The elapsed time varies from run to run, so only the text up to "total_ms=" and the end of
    // the line are compared. For list_plans the head reads "[perf] op list_plans task=<project id>
    // changes=false total_ms=".
    const std::string head = fmt::format("[perf] op {} task={} changes={} total_ms=", row.op, p,
                                         row.syncs == 2 ? "true" : "false");
    EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(fmt::format(" answer_bytes={}", row.reply.body.size()))) << lines[0];
  }
}

// Whether a read through the cloud answered what the local read of the same files answers.
template <class T>
testing::AssertionResult same_answer(const zo_contracts::Result<T>& got, const zo_contracts::Result<T>& local) {
  // When just one side failed, the message carries the error of that side. Two failures count as
  // the same answer, and their errors are not compared.
  if (got.has_value() != local.has_value())
    return testing::AssertionFailure() << (got ? "local: " + local.error().to_string() : got.error().to_string());
  if (got && !(*got == *local)) return testing::AssertionFailure() << "another answer than the local files give";
  return testing::AssertionSuccess();
}

// For reads that have no remote counterpart to compare with: success is enough.
template <class T>
testing::AssertionResult answered(const zo_contracts::Result<T>& got) {
  if (!got) return testing::AssertionFailure() << got.error().to_string();
  return testing::AssertionSuccess();
}

// While a sync is writing the project's files, the reading ops answer from the local files at once
// and ask the service nothing, and the local reads of the project answer too; once the sync has
// landed, the reading ops sync and ask the service again.
TEST_F(RemoteOps, ReadsAnswerWhileASyncIsWriting) {
  namespace client = zo_workflows::cloud::client;
  const auto e = s.editor();
  const std::string p = s.project_id;
  // Lies inside the folder of run1, so the plan being read is the one the sync is writing to.
  const std::string held_path = "data/artifacts/" + p + "/plans/run1/notes.json";
  {
    std::lock_guard lock(service.mutex);
    // The pieces join into {"sync_id":"s1","write":{"data/artifacts/<project
    // id>/plans/run1/notes.json":"{}"}}, which makes the client write that one file.
    service.sync_reply = RunsService::json(R"({"sync_id":"s1","write":{")" + held_path + R"(":"{}"}})");
  }
  // An empty list differs from the local one, which has run1, so the last read shows whether the
  // service or the files answered.
  service.op("list_plans", CloudReply::json(Value::array()));
  // A read that waited for the sync would give up at once rather than hold the test.
  const client::ScopedWaitBounds waits(client::WaitBounds{std::chrono::milliseconds(1), 16});

  // Two signals between the threads: held says the sync has reached the write, release lets it go
  // on.
  std::promise<void> held, release;
  const std::shared_future<void> released = release.get_future().share();
  bool holding = false;  // the first write of the file only
  const client::ScopedRewriteHook hook([&](const std::string& path) {
    // Only the first write of the held file passes this line. A second one would set the held
    // promise again, which throws.
    if (path != held_path || std::exchange(holding, true)) return;
    held.set_value();
    released.wait();
  });
  // The async policy is required: a deferred task would not start before get(), and the wait for
  // held would never end.
  auto syncing = std::async(std::launch::async, [&] { return service.client().sync(e, p); });
  // Declared after the future so that it is destroyed first. If the test leaves early, the sync is
  // released before the future's destructor waits for its thread; in the other order that wait
  // would hang.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      // A promise can be set only once, so the destructor does nothing after an explicit now().
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } let_go{release};
  // From here until let_go.now() the sync thread stands still just before the file is written.
  held.get_future().wait();

  const zo_workflows::backend::LocalPlanner local_planner;
  const zo_workflows::backend::LocalUnderstanding local_store;
  const CloudStore store(service.client());
  struct Row {
    const char* name;
    std::function<testing::AssertionResult()> answers;
  };
  const std::vector<Row> rows = {
      {"list_plans", [&] { return same_answer(planner.list_plans(e, p), local_planner.list_plans(e, p)); }},
      {"load_plan", [&] { return same_answer(planner.load_plan(e, p, "run1"), local_planner.load_plan(e, p, "run1")); }},
      {"trip_overview",
       [&] { return same_answer(store.trip_overview(e, s.backend, p), local_store.trip_overview(e, s.backend, p)); }},
      {"understanding_panel", [&] { return same_answer(store.panel(e, p, "a1"), local_store.panel(e, p, "a1")); }},
      {"the project list", [&] { return answered(e.list()); }},
      {"the project record", [&] { return answered(e.load_text(p)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.answers());
  }
  EXPECT_TRUE(service.bodies("/v1/ops").empty());
  // Still missing after all the reads, which proves they ran during the sync and not after it.
  EXPECT_FALSE(fs::exists(s.root / held_path));

  // Has to come before get(), which waits for the sync that is waiting for this signal.
  let_go.now();
  auto synced = syncing.get();
  ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
  EXPECT_TRUE(fs::exists(s.root / held_path));
  auto listed = planner.list_plans(e, p);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());  // the service's answer
  // The only op in the whole test is the read made after the sync landed.
  EXPECT_EQ(service.bodies("/v1/ops").size(), 1u);
}

// Replies of the wrong shape are invalid_json and write no timing line.
TEST_F(RemoteOps, WrongReplyShapesAreInvalidJson) {
  struct Row {
    // A label apart from the op, because two rows use the same op with different replies.
    const char* name;
    const char* op;
    Value reply;
    std::function<zo_contracts::Result<void>()> call;
  };
  // Drops the result value but keeps the error, so ops with different result types fit the one
  // call signature of the table.
  auto ignore = [](auto r) -> zo_contracts::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The details without the candidate id that should follow; the next value has both elements, but
  // a number where the id belongs.
  Value one = Value::array();
  one.push(details_json);
  Value not_text = one;
  not_text.push(Value(5));
  const auto e = s.editor();
  const std::string p = s.project_id;
  const std::vector<Row> rows = {
      {"list_plans object", "list_plans", Value::object(), [&] { return ignore(planner.list_plans(e, p)); }},
      {"manual candidate one element", "add_manual_candidate", one,
       [&] { return ignore(planner.add_manual_candidate(e, p, "run1", "b1", 0, "a1", 0)); }},
      {"manual candidate id not text", "add_manual_candidate", not_text,
       [&] { return ignore(planner.add_manual_candidate(e, p, "run1", "b1", 0, "a1", 0)); }},
      {"details a number", "load_plan", Value(42), [&] { return ignore(planner.load_plan(e, p, "run1")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.op(row.op, CloudReply::json(row.reply));
    testing::internal::CaptureStderr();
    auto r = row.call();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_json") << r.error().to_string();
    EXPECT_EQ(r.error().message, "JSON 数据无效");
    EXPECT_TRUE(perf_lines(err).empty()) << err;
  }
}

// Styles come without a project and without a sync, and any failure reads as no styles.
TEST_F(RemoteOps, ListStylesNeverFails) {
  Value good = Value::array();
  good.push(*zo_contracts::to_json_value(cr::StyleInfo{"calm", "舒缓", "慢", {}}));
  // One readable style and one string. The expected count is 0, not 1: a single bad element
  // discards the whole list.
  Value bad_element = good;
  bad_element.push(Value("x"));
  struct Row {
    const char* name;
    std::optional<CloudReply> reply;  // none: the op is unknown to the service (404)
    std::size_t styles;
  };
  const Row rows[] = {
      {"styles", CloudReply::json(good), 1},
      {"not an array", CloudReply::json(Value::object()), 0},
      {"an element does not read", CloudReply::json(bad_element), 0},
      {"service error", std::nullopt, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.cloud.clear();
    // Without this, the last row would still find the reply registered by the row before it and
    // never meet an unknown op.
    service.ops.erase("list_styles");
    if (row.reply) service.op("list_styles", *row.reply);
    auto styles = planner.list_styles(s.root);
    EXPECT_EQ(styles.size(), row.styles);
    auto ops = service.bodies("/v1/ops");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(ops[0]["task_id"].is_null());
    EXPECT_EQ(compact(ops[0]["input"]), "{}");
    EXPECT_TRUE(service.syncs(s.project_id).empty());
  }
  // Unreachable: still no failure, while an op on a project fails.
  const zo_test::RefusingPort refusing;
  RemotePlanner away(zo_workflows::cloud::client::CloudClient::make(refusing.url(), "t"));
  EXPECT_TRUE(away.list_styles(s.root).empty());
  EXPECT_FALSE(away.load_plan(s.editor(), s.project_id, "run1").has_value());
}

// Deleting removes the plan's local folder when there is one, never makes one, and refuses ids that
// could name another folder before anything is sent.
TEST_F(RemoteOps, DeletePlanRemovesOnlyAnExistingFolder) {
  service.op("delete_plan", CloudReply::json(Value::object()));
  // Makes sure there is a folder to remove; otherwise its absence afterwards would prove nothing.
  ASSERT_TRUE(fs::is_directory(s.folder("run1")));
  auto deleted = planner.delete_plan(s.editor(), s.project_id, "run1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(*deleted, s.project());
  EXPECT_FALSE(fs::exists(s.folder("run1")));
  EXPECT_EQ(service.syncs(s.project_id).size(), 2u);
  EXPECT_EQ(compact(service.bodies("/v1/ops").at(0)["input"]), R"({"run_id":"run1"})");

  // A plan that never had local files: nothing is made on the way.
  fs::remove_all(s.artifacts() / "plans");
  // The reply registered above serves this call too. The whole "plans" folder is gone, so the
  // check below also catches a parent folder made on the way.
  auto absent = planner.delete_plan(s.editor(), s.project_id, "run2");
  ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
  EXPECT_FALSE(fs::exists(s.artifacts() / "plans"));

  service.cloud.clear();
  fs::create_directories(s.artifacts() / "keep");
  // Joined to the plans folder, "../keep" leads to the sibling folder made above, while "" and
  // "run1/.." both lead to the plans folder itself, with every plan in it.
  for (const char* id : {"../keep", "", "run1/.."}) {
    SCOPED_TRACE(id);
    auto refused = planner.delete_plan(s.editor(), s.project_id, id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "invalid_id");
  }
  // Counts requests of any kind, so a refused id does not even start a sync.
  EXPECT_TRUE(service.cloud.requests().empty());
  EXPECT_TRUE(fs::is_directory(s.artifacts() / "keep"));
}

}  // namespace
