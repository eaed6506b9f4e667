// The cloud reviewer, the cloud analysis parameters and the hosted model status against the fake
// cloud service.

#include <gtest/gtest.h>

#include <atomic>

#include "cloud_service_answers.hpp"
#include "fake_cloud.hpp"
#include "zo_contracts/cloud.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_test/forms.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/cloud/remote_review.hpp"
#include "zo_workflows/review_frames/frames.hpp"

namespace zo_workflows_cloud_review_test {
namespace {

namespace fs = std::filesystem;
using zo_contracts::json::Value;
using zo_test::CloudReply;
using zo_test::CloudRequest;
using zo_test::FakeCloud;
using zo_workflows::cloud::client::CloudClient;
using zo_workflows::cloud::client::CloudParams;
using zo_workflows::cloud::client::RemoteReviewer;
using zo_test::workflows::Studio;


// The duration works as a tag that tells reviews apart: tests give the caller's review and the
// service's answer different totals and check which one is left.
zo_contracts::creative::PlanReview review_of(std::int64_t total_us) {
  zo_contracts::creative::PlanReview review;
  review.total_duration_us = total_us;
  return review;
}

// Opens the same root the studio writes to. A failure is recorded with EXPECT because ASSERT
// cannot be used in a function that returns a value.
zo_workflows::DataRoot data_of(const Studio& s) {
  auto data = zo_workflows::DataRoot::open(s.root);
  EXPECT_TRUE(data.has_value()) << data.error().to_string();
  return *data;
}

// The "input" of the one "/v1/ops" request the service received.
Value op_input(const FakeCloud& cloud, std::string_view op) {
  const auto ops = cloud.requests_to("/v1/ops");
  EXPECT_EQ(ops.size(), 1u);
  // A null value makes the caller's comparisons fail, whereas back() on an empty list would be
  // undefined behaviour.
  if (ops.empty()) return Value();
  const Value body = zo_contracts::cloud::from_exact(ops.back().json());
  EXPECT_EQ(body["op"], Value(op));
  return body["input"];
}

// Lets a sent field be compared as its own type instead of as JSON. A value that does not read is
// reported and replaced by a default T, so T must be default-constructible.
template <class T>
T read_as(const Value& v) {
  auto r = zo_contracts::from_json_value<T>(v);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : T{};
}

TEST(RemoteReviewer, RulesSyncFirstThenSendInputOfPlanSongAndCaptures) {
  Studio s;
  const zo_contracts::creative::PlanReview answer = review_of(42);
  FakeCloud cloud([&](const CloudRequest& r) {
    // Sync requests get a proper sync answer; whatever else arrives is taken for the op and gets
    // the review.
    if (auto sync = zo_workflows_test::sync_answer(r)) return *sync;
    return CloudReply::json(*zo_contracts::to_json_value(answer));
  });
  const RemoteReviewer reviewer(CloudClient::make(cloud.url(), "t"));
  zo_contracts::creative::CreativeScript script;
  script.title = "海边";
  const zo_contracts::creative::ScriptFill fill{};
  zo_contracts::bgm::BriefBgm song;
  song.song_id = "song-1";
  const zo_workflows::review::CaptureTimes captured{{"a1", 1700000000}};

  struct Row {
    std::string label;
    std::optional<std::int64_t> target;
    std::optional<zo_workflows::review::ScriptAndFill> plan;
    const zo_contracts::bgm::BriefBgm* music;
    // A null value here means the input is checked field by field instead of as a whole.
    Value expected;
  };
  // The first row shows that absent optionals travel as explicit nulls rather than missing keys;
  // the second fills them in.
  const std::vector<Row> rows{
      {"nothing optional", std::nullopt, std::nullopt, nullptr,
       zo_test::parse_json(R"({"captured": {"a1": 1700000000}, "fill": null, "script": null, "song": null, "target_us": null})")},
      {"plan, song and target", 30'000'000, zo_workflows::review::ScriptAndFill{script, fill}, &song, Value()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Both rows share one service, so the request order and the op count need a fresh record each
    // time.
    cloud.clear();
    auto review = reviewer.rules(s.project(), data_of(s), row.target, row.plan, captured, row.music);
    ASSERT_TRUE(review.has_value()) << review.error().to_string();
    EXPECT_EQ(*review, answer);

    const auto all = cloud.requests();
    ASSERT_FALSE(all.empty());
    // The first request must be a sync, so the service has the project's files before it judges
    // them, and the last one must be the op.
    EXPECT_TRUE(zo_workflows_test::is_sync(all.front())) << all.front().target;
    EXPECT_EQ(all.back().target, "/v1/ops");
    EXPECT_EQ(all.back().json()["task_id"], Value(s.project_id));
    const Value input = op_input(cloud, "review_rules");
    if (!row.expected.is_null()) {
      EXPECT_EQ(input, row.expected);
    } else {
      // The script and fill are read back into their types, so the comparison covers all that
      // their equality covers without spelling out the JSON.
      EXPECT_EQ(read_as<zo_contracts::creative::CreativeScript>(input["script"]), script);
      EXPECT_EQ(read_as<zo_contracts::creative::ScriptFill>(input["fill"]), fill);
      EXPECT_EQ(input["song"]["song_id"], Value("song-1"));
      EXPECT_EQ(input["target_us"], Value(30'000'000));
    }
  }
}

TEST(RemoteReviewer, RulesFailedSyncSendsNoOp) {
  Studio s;
  // Each request is refused, the sync included, so rules() has to stop at the sync and return an
  // error.
  FakeCloud cloud([](const CloudRequest&) { return CloudReply::error(503, "busy", "忙"); });
  const RemoteReviewer reviewer(CloudClient::make(cloud.url(), "t"));
  auto review = reviewer.rules(s.project(), data_of(s), std::nullopt, std::nullopt, {}, nullptr);
  ASSERT_FALSE(review.has_value());
  EXPECT_TRUE(cloud.requests_to("/v1/ops").empty());
}

// A plan folder with frames of two cuts, one complete and one not, plus frames the review must not
// send: one outside the artifacts, one in another project's artifact folder.
struct ModelCase {
  Studio s;
  fs::path frames;
  std::vector<zo_workflows::review_frames::CutFrames> cuts;

  ModelCase() {
    // The run folder's name matters: "run-7" is expected as run_id in the op input.
    frames = s.artifacts() / "plans" / "run-7" / "review-frames";
    // Each file contains its own name, so an upload body shows which frame was sent.
    for (const char* name : {"c1-b.jpg", "c1-a.jpg", "c2-b.jpg", "c2-a.jpg"})
      zo_test::write_text(frames / name, std::string("jpeg ") + name);
    zo_test::write_text(s.root / "elsewhere" / "x.jpg", "outside");
    zo_test::write_text(s.root / "data" / "artifacts" / "other" / "y.jpg", "other project");
    // Each cut lists its before frames, its after frames, its index and whether it is complete.
    // The foreign frames sit beside valid ones, one in each cut, so the test shows that they are
    // dropped singly and the rest of the list survives.
    cuts = {{{frames / "c1-b.jpg", s.root / "elsewhere" / "x.jpg"}, {frames / "c1-a.jpg"}, 1, true},
            {{frames / "c2-b.jpg"}, {frames / "c2-a.jpg", s.root / "data" / "artifacts" / "other" / "y.jpg"}, 2,
             false}};
  }
  // The name a frame goes by in requests: its path from the data root, with forward slashes.
  // Upload headers and the op input must use the same form.
  std::string ref(const char* name) const {
    return "data/artifacts/" + s.project_id + "/plans/run-7/review-frames/" + name;
  }
};

TEST(RemoteReviewer, ModelUploadsFramesOfCompleteCutsAndTakesTheServicesReview) {
  ModelCase c;
  zo_contracts::creative::PlanReview answer = review_of(9);
  answer.timeline_fingerprint = "fp";
  // Starts from a stored run record, so the reply holds a run that reads; only stage and progress
  // are changed.
  Value run = *zo_contracts::to_json_value(c.s.run("remote-run").files().read_run("remote-run").value());
  run.set("stage", "model_review");
  run.set("progress", 0.5);
  FakeCloud cloud([&](const CloudRequest& r) {
    // Uploads and anything else that is not an op get an empty object, which must be enough for
    // the review to go on.
    if (r.target != "/v1/ops") return CloudReply::json(Value::object());
    Value reply = Value::object();
    reply.set("review", *zo_contracts::to_json_value(answer));
    reply.set("run", run);
    return CloudReply::json(reply);
  });
  const RemoteReviewer reviewer(CloudClient::make(cloud.url(), "t"));
  const zo_observability::RunLog log = c.s.run("log-1");
  zo_contracts::creative::PlanReview review = review_of(1);
  // The call overwrites the review it is given, so what was sent can only be checked against a
  // copy made beforehand.
  const zo_contracts::creative::PlanReview sent_review = review;

  auto done = reviewer.model(c.s.root, c.s.project(), data_of(c.s), {}, {}, 12'000'000, c.cuts, c.frames, review,
                             &log);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(review, answer);

  const auto uploads = cloud.requests_to("/v1/tasks/");
  // Four valid frames exist, but only the two of cut 1 are uploaded: cut 2 is incomplete, and the
  // foreign frames are left out. The before frame goes first.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].target, "/v1/tasks/" + c.s.project_id + "/frames");
  EXPECT_EQ(uploads[0].header("x-zo-path"), c.ref("c1-b.jpg"));
  EXPECT_EQ(uploads[0].body, "jpeg c1-b.jpg");
  EXPECT_EQ(uploads[1].header("x-zo-path"), c.ref("c1-a.jpg"));
  EXPECT_EQ(uploads[1].body, "jpeg c1-a.jpg");

  const Value input = op_input(cloud, "review_model");
  // The incomplete cut is still described to the service, with its valid frame paths, although
  // those frames were not uploaded. The paths contain the project id, so they are added after
  // parsing.
  Value cuts = Value::array();
  cuts.push(zo_test::parse_json(R"({"index": 1, "complete": true})"));
  cuts.push(zo_test::parse_json(R"({"index": 2, "complete": false})"));
  cuts.as_array()[0].set("before", Value(zo_contracts::json::Array{Value(c.ref("c1-b.jpg"))}));
  cuts.as_array()[0].set("after", Value(zo_contracts::json::Array{Value(c.ref("c1-a.jpg"))}));
  cuts.as_array()[1].set("before", Value(zo_contracts::json::Array{Value(c.ref("c2-b.jpg"))}));
  cuts.as_array()[1].set("after", Value(zo_contracts::json::Array{Value(c.ref("c2-a.jpg"))}));
  EXPECT_EQ(input["cuts"], cuts);
  // Two different runs: run_id comes from the plan folder's name, log_run from the log passed in.
  EXPECT_EQ(input["run_id"], Value("run-7"));
  EXPECT_EQ(input["log_run"], Value("log-1"));
  EXPECT_EQ(input["target_us"], Value(12'000'000));
  EXPECT_EQ(read_as<zo_contracts::creative::PlanReview>(input["review"]), sent_review);
  // An empty script and fill go out as objects here, not as the nulls that rules() sends when
  // there is no plan.
  EXPECT_TRUE(input["script"].is_object());
  EXPECT_TRUE(input["fill"].is_object());

  // The stage of the service's run must end up in the local log-1 record, even though the reply's
  // run was made as remote-run.
  auto mirrored = log.files().read_run("log-1");
  ASSERT_TRUE(mirrored.has_value()) << mirrored.error().to_string();
  EXPECT_EQ(mirrored->stage, "model_review");
}

TEST(RemoteReviewer, ModelRefusalsAndReplyShapes) {
  struct Row {
    std::string label;
    std::string frames_below;  // under the project's artifacts; "" for a bare "review-frames"
    Value reply;
    std::string code;  // "" when it succeeds
    // Separates the two kinds of failure: a path refused before the op is sent, and a reply
    // rejected after it.
    bool op_sent;
  };
  // The folder must have the form plans/<id>/review-frames with a plain id, so a missing plan
  // folder, a space in the id and ".." are all refused. In the last row the run has a number as
  // its id; it is dropped and the review still counts.
  const std::vector<Row> rows{
      {"no plan folder", "", zo_test::parse_json(R"({"review": {"total_duration_us": 3, "issues": []}})"), "invalid_path", false},
      {"plan folder not a plain id", "plans/run 1/review-frames",
       zo_test::parse_json(R"({"review": {"total_duration_us": 3, "issues": []}})"), "invalid_path", false},
      {"plan folder a dot-dot", "plans/../review-frames", zo_test::parse_json(R"({"review": {}})"), "invalid_path", false},
      {"reply without review", "plans/run-1/review-frames", zo_test::parse_json(R"({"run": null})"), "invalid_json", true},
      {"run that does not read is ignored", "plans/run-1/review-frames",
       zo_test::parse_json(R"({"review": {"total_duration_us": 3, "issues": []}, "run": {"id": 5}})"), "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Studio s;
    FakeCloud cloud([&](const CloudRequest&) { return CloudReply::json(row.reply); });
    const RemoteReviewer reviewer(CloudClient::make(cloud.url(), "t"));
    const zo_observability::RunLog log = s.run("log-1");
    zo_contracts::creative::PlanReview review = review_of(1);
    // The bare name has no parent folder from which a run id could be taken.
    const fs::path folder = row.frames_below.empty() ? fs::path("review-frames") : s.artifacts() / row.frames_below;
    // No cuts are passed, so there are no frames to upload and a failure can come only from the
    // folder or the reply.
    auto done = reviewer.model(s.root, s.project(), data_of(s), {}, {}, std::nullopt, {}, folder, review, &log);
    if (row.code.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      EXPECT_EQ(review.total_duration_us, 3);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().code, row.code);
      // A failed call leaves the caller's review as it was, with its total of 1.
      EXPECT_EQ(review.total_duration_us, 1);
    }
    EXPECT_EQ(cloud.requests_to("/v1/ops").size(), row.op_sent ? 1u : 0u);
  }
}

TEST(RemoteReviewer, ModelUnreadableFrameOfCompleteCutIsIoErrorBeforeTheOp) {
  ModelCase c;
  // An after frame of the complete cut, so it has to be read for upload. The op must not be sent
  // once that read fails.
  fs::remove(c.frames / "c1-a.jpg");
  FakeCloud cloud([](const CloudRequest&) { return CloudReply::json(Value::object()); });
  const RemoteReviewer reviewer(CloudClient::make(cloud.url(), "t"));
  zo_contracts::creative::PlanReview review;
  auto done = reviewer.model(c.s.root, c.s.project(), data_of(c.s), {}, {}, std::nullopt, c.cuts, c.frames, review,
                             nullptr);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "io_error");
  EXPECT_TRUE(cloud.requests_to("/v1/ops").empty());
}

TEST(CloudParams, FetchedOnceNullCachedFailureRememberedBriefly) {
  struct Row {
    std::string label;
    std::vector<CloudReply> answers;  // one per request, in order
    std::vector<std::string> outcomes;  // per call: "none", "value" or "error"
    std::size_t requests;
    // Long enough by default to span the quick calls of a row; zero makes a failure forgotten at
    // once.
    std::chrono::milliseconds failure_memory = CloudParams::kFailureMemory;
  };
  // In the third row the good second answer is never fetched, because the remembered failure
  // covers all three calls. In the last, call 1 fails, call 2 asks again and gets the set, and
  // call 3 takes it from the cache: three calls, two requests.
  const std::vector<Row> rows{
      {"null answer cached as none", {CloudReply::json(Value())}, {"none", "none", "none"}, 1},
      {"parameter set cached", {CloudReply::json(zo_test::parse_json(R"({"visual": {"interval_us": 4}})"))}, {"value", "value"}, 1},
      {"failure remembered: a panel opened again does not wait again",
       {CloudReply::error(500, "boom", "出错"), CloudReply::json(zo_test::parse_json(R"({"visual": {}})"))},
       {"error", "error", "error"},
       1},
      {"failure asked again once forgotten",
       {CloudReply::error(500, "boom", "出错"), CloudReply::json(zo_test::parse_json(R"({"visual": {}})"))},
       {"error", "value", "value"},
       2,
       std::chrono::milliseconds(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Atomic because the handler may run on another thread than the test.
    std::atomic<std::size_t> next = 0;
    FakeCloud cloud([&](const CloudRequest&) {
      const std::size_t i = next++;
      // Past the end the last answer repeats, so an unexpected extra request shows up as a wrong
      // count and not as an index out of range. A row therefore needs at least one answer.
      return row.answers[std::min(i, row.answers.size() - 1)];
    });
    // One object serves all calls of a row, since the cached answer and the remembered failure are
    // what is being tested.
    const CloudParams params(CloudClient::make(cloud.url(), "t"), row.failure_memory);
    for (const std::string& expected : row.outcomes) {
      auto got = params.analysis();
      // Two layers: the outer result tells failure from success, the inner optional tells a null
      // answer from a parameter set.
      const std::string outcome = !got ? "error" : (*got ? "value" : "none");
      EXPECT_EQ(outcome, expected);
      if (got && *got) {
        EXPECT_TRUE((*got)->is_object());
      }
      if (!got) {
        // A remembered failure repeats the service's own error code, on the first call and on
        // later ones.
        EXPECT_EQ(got.error().code, "boom");
      }
    }
    const auto ops = cloud.requests_to("/v1/ops");
    ASSERT_EQ(ops.size(), row.requests);
    EXPECT_EQ(ops[0].json(), zo_test::parse_json(R"({"input": {}, "op": "analysis_params", "task_id": null})"));
    EXPECT_EQ(cloud.requests().size(), row.requests);  // no sync
  }
}

TEST(HostedModelStatus, ReplyUnchangedWithoutSync) {
  // Mixes a boolean, text and a nested array of different types, so any reshaping of the reply on
  // the way would break the equality.
  const Value status = zo_test::parse_json(R"({"ready": true, "model": "m", "detail": {"x": [1, "b"]}})");
  FakeCloud cloud([&](const CloudRequest&) { return CloudReply::json(status); });
  auto got = zo_workflows::cloud::client::hosted_model_status(CloudClient::make(cloud.url(), "t"));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, status);
  const auto all = cloud.requests();
  // One request in total, of any kind, which rules out a sync beside the op.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].target, "/v1/ops");
  EXPECT_EQ(all[0].json(), zo_test::parse_json(R"({"input": {}, "op": "model_status", "task_id": null})"));
}

}  // namespace
}  // namespace zo_workflows_cloud_review_test
