// The cloud window describer against the fake cloud service: readiness, donors, windows with their
// frame uploads, finishing and the closing sync.

#include <gtest/gtest.h>

#include "cloud_service_answers.hpp"
#include "fake_cloud.hpp"
#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/cloud.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/result.hpp"
#include "zo_test/forms.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/cloud/understanding.hpp"

namespace zo_workflows_cloud_understanding_test {
namespace {

namespace fs = std::filesystem;
namespace describe = zo_understanding_agent::describe;
using zo_contracts::json::Value;
using zo_test::CloudReply;
using zo_test::CloudRequest;
using zo_test::FakeCloud;
using zo_workflows::cloud::client::CloudClient;
using zo_workflows::cloud::client::CloudUnderstanding;
using zo_test::workflows::Studio;


// The body as the service reads it (exact floats decoded), read as T.
template <class T>
T body_as(const CloudRequest& request) {
  // The exact-float decoding has to come before the typed read, as the request carries its floats
  // in encoded form. A body that can't be read records a test failure and yields a default T, so
  // the caller's own comparison still runs. The error text is built only on failure, since gtest
  // evaluates the streamed part only then.
  auto r = zo_contracts::from_json_value<T>(zo_contracts::cloud::from_exact(request.json()));
  EXPECT_TRUE(r.has_value()) << r.error().to_string() << "\n" << request.body;
  return r ? *r : T{};
}

// Shared by the ready, donor, window and finish tests, which compare what was sent or read back
// with these same values. The fractional travel, 37.5, makes each of those comparisons cover a
// float that isn't a whole number.
zo_contracts::visual::VisualOptions options() {
  zo_contracts::visual::VisualOptions o;
  o.provider = "p";
  o.model = "m";
  o.movement_travel_pct = 37.5;
  return o;
}

// Readiness depends on the status and on the body parsing as JSON, not on what the JSON says: both
// {"warm": false} and null count as ready.
TEST(CloudUnderstanding, ReadyNeedsA2xxJsonAnswer) {
  struct Row {
    std::string label;
    CloudReply reply;
    std::string code;  // "" when it succeeds; "error" for any failure
  };
  const std::vector<Row> rows{
      {"any JSON object", CloudReply::json(zo_test::parse_json(R"({"warm": false})")), ""},
      {"JSON null", CloudReply::json(Value()), ""},
      {"not JSON", CloudReply::text("ready!"), "invalid_json"},
      {"service error", CloudReply::error(503, "busy", "忙"), "error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new fake cloud for each row keeps the request log to that row's single call, which the
    // size check below relies on.
    FakeCloud cloud([&](const CloudRequest&) { return row.reply; });
    CloudUnderstanding remote(CloudClient::make(cloud.url(), "t"));
    auto ready = remote.ready(options());
    if (row.code.empty()) {
      EXPECT_TRUE(ready.has_value()) << ready.error().to_string();
    } else {
      ASSERT_FALSE(ready.has_value());
      if (row.code != "error") {
        EXPECT_EQ(ready.error().code, row.code);
      }
    }
    const auto all = cloud.requests();
    // Exactly one request is expected in the failing rows too, so a 503 or an unparsable answer
    // must not lead to a second try.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].target, "/v1/visual/ready");
    const Value body = zo_contracts::cloud::from_exact(all[0].json());
    EXPECT_EQ(*zo_contracts::from_json_value<zo_contracts::visual::VisualOptions>(body["visual"]), options());
  }
}

TEST(CloudUnderstanding, DonorsSyncFirstAndReadAnObjectOfDonors) {
  zo_contracts::visual::Donor donor;
  donor.task = "p0";
  donor.asset_id = "b7";
  donor.run_id = "r0";
  donor.options = options();
  donor.parameters = Value::object();
  // The service answers with an object keyed by asset id, here {"a1": donor}, which is why the
  // result is later looked up with "a1".
  Value one = Value::object();
  one.set("a1", *zo_contracts::to_json_value(donor));

  struct Row {
    std::string label;
    Value reply;
    std::string code;  // "" when it succeeds
    std::size_t donors;
  };
  // The empty array holds no bad element and still fails, so the outer shape is checked by itself.
  // {"a1": 5} passes that check and fails on reading the member.
  const std::vector<Row> rows{
      {"no donors", Value::object(), "", 0},
      {"one donor", one, "", 1},
      {"an array", Value::array(), "invalid_json", 0},
      {"a member that is no donor", zo_test::parse_json(R"({"a1": 5})"), "invalid_json", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Studio s;
    // Sync requests get a proper answer first, and only what remains gets the row's reply. A
    // malformed reply therefore reaches the donors call alone, and the expected error can't come
    // from the sync.
    FakeCloud cloud([&](const CloudRequest& r) {
      if (auto sync = zo_workflows_test::sync_answer(r)) return *sync;
      return CloudReply::json(row.reply);
    });
    CloudUnderstanding remote(CloudClient::make(cloud.url(), "t"));
    auto donors = remote.donors(s.editor(), s.project_id, {"a2", "a1"});
    if (row.code.empty()) {
      ASSERT_TRUE(donors.has_value()) << donors.error().to_string();
      EXPECT_EQ(donors->size(), row.donors);
      if (row.donors == 1) {
        EXPECT_EQ(donors->at("a1"), donor);
      }
    } else {
      ASSERT_FALSE(donors.has_value());
      EXPECT_EQ(donors.error().code, row.code);
    }
    const auto all = cloud.requests();
    ASSERT_FALSE(all.empty());
    // Only the first and last requests are pinned. The sync may take several requests, so their
    // number is left open while the order, sync before donors, is still proved.
    EXPECT_TRUE(zo_workflows_test::is_sync(all.front())) << all.front().target;
    EXPECT_EQ(all.back().target, "/v1/tasks/" + s.project_id + "/visual/donors");
    // The ids are passed out of alphabetical order on purpose of the check: sending them sorted as
    // a1, a2 would fail here.
    EXPECT_EQ(all.back().json(), zo_test::parse_json(R"({"assets": ["a2", "a1"]})"));
  }
}

TEST(CloudUnderstanding, DonorsAndSettledReturnASyncFailure) {
  Studio s;
  // Every request fails, so the very first sync request does, and both calls must hand that
  // failure back instead of going on.
  FakeCloud cloud([](const CloudRequest&) { return CloudReply::error(503, "busy", "忙"); });
  CloudUnderstanding remote(CloudClient::make(cloud.url(), "t"));
  EXPECT_FALSE(remote.donors(s.editor(), s.project_id, {"a1"}).has_value());
  EXPECT_FALSE(remote.settled(s.editor(), s.project_id).has_value());
  // The lookup also finds targets longer than the given text, as the window test's "/v1/tasks/"
  // does, so this rules out the "/visual/donors" request as well.
  EXPECT_TRUE(cloud.requests_to("/v1/tasks/" + s.project_id + "/visual").empty());
  for (const auto& r : cloud.requests()) EXPECT_TRUE(zo_workflows_test::is_sync(r)) << r.target;
}

TEST(CloudUnderstanding, SettledIsTheProjectSync) {
  Studio s;
  // Anything other than a sync gets a 404, so settled can't quietly depend on a further endpoint.
  FakeCloud cloud([](const CloudRequest& r) {
    if (auto sync = zo_workflows_test::sync_answer(r)) return *sync;
    return CloudReply::error(404, "not_found", "无");
  });
  CloudUnderstanding remote(CloudClient::make(cloud.url(), "t"));
  auto settled = remote.settled(s.editor(), s.project_id);
  ASSERT_TRUE(settled.has_value()) << settled.error().to_string();
  // Without this check the loop below would also pass if no request had been made.
  EXPECT_FALSE(cloud.requests_to("/v1/tasks/" + s.project_id + "/sync").empty());
  for (const auto& r : cloud.requests()) EXPECT_TRUE(zo_workflows_test::is_sync(r)) << r.target;
}

zo_contracts::visual::VisualFrameEvidence frame(std::string id, std::string image_path) {
  zo_contracts::visual::VisualFrameEvidence f;
  f.id = std::move(id);
  f.sample.image_path = std::move(image_path);
  return f;
}

TEST(CloudUnderstanding, WindowUploadsItsFramesThenAsksForTheWindow) {
  struct Row {
    std::string label;
    std::vector<std::string> frames;  // image paths; "A/" stands for the project's artifact folder
    std::string task;                 // "" for the project
    std::string code;                 // "" when it succeeds
    std::size_t uploads;
  };
  // The upload counts fix the order of work. A bad path in second place gives 0 uploads, so all
  // paths are checked before the first frame is sent. A missing second file gives 1, so f1.jpg has
  // already gone up when missing.jpg fails to read.
  const std::vector<Row> rows{
      {"no frames", {}, "", "", 0},
      {"two frames", {"A/frames/f1.jpg", "A/frames/f2.jpg"}, "", "", 2},
      {"a frame outside the artifacts", {"A/frames/f1.jpg", "data/elsewhere/x.jpg"}, "", "invalid_path", 0},
      {"a frame that climbs out", {"A/frames/f1.jpg", "data/artifacts/../elsewhere/x.jpg"}, "", "invalid_path", 0},
      {"a frame that cannot be read", {"A/frames/f1.jpg", "A/frames/missing.jpg"}, "", "io_error", 1},
      {"a task that is no plain id", {"A/frames/f1.jpg"}, "../p", "invalid_id", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Studio s;
    const std::string own = "data/artifacts/" + s.project_id + "/";
    zo_test::write_text(s.artifacts() / "frames" / "f1.jpg", "one");
    zo_test::write_text(s.artifacts() / "frames" / "f2.jpg", "two");
    // This file really exists, and "data/artifacts/../elsewhere/x.jpg" resolves to it, so those
    // two rows must be refused for their path and not for a missing file.
    zo_test::write_text(s.root / "data" / "elsewhere" / "x.jpg", "outside");
    const describe::WindowDone answer{true, {std::string(own + "visual/a1/r1/w0/result.json")}};
    // The window answer is good in every row, so an expected error can only arise before the
    // window is asked for.
    FakeCloud cloud([&](const CloudRequest& r) {
      if (r.target == "/v1/visual/window") return CloudReply::json(*zo_contracts::to_json_value(answer));
      return CloudReply::json(Value::object());
    });
    CloudUnderstanding remote(CloudClient::make(cloud.url(), "t"));
    // Opened on the studio root, because the frame paths are relative to it and begin with
    // "data/".
    auto files = zo_media::files::MediaFiles::open(s.root);
    ASSERT_TRUE(files.has_value()) << files.error().to_string();

    describe::WindowRequest request;
    request.task = row.task.empty() ? s.project_id : row.task;
    request.asset_id = "a1";
    request.run_id = "r1";
    request.visual = options();
    request.context.asset_id = "a1";
    request.context.window_id = "w0";
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < row.frames.size(); ++i) {
      // "A/frames/f1.jpg" becomes "data/artifacts/<project id>/frames/f1.jpg"; other paths stay as
      // written. The expanded paths are kept in frame order, so upload i can be compared with
      // paths[i].
      std::string path = row.frames[i].starts_with("A/") ? own + row.frames[i].substr(2) : row.frames[i];
      paths.push_back(path);
      request.context.frames.push_back(frame("f" + std::to_string(i), path));
    }
    request.donor = "p0/b7/r0";

    auto done = remote.window(*files, request);
    // The prefix takes in the frame uploads and leaves out "/v1/visual/window". The count is
    // asserted in failing rows too.
    const auto uploads = cloud.requests_to("/v1/tasks/");
    ASSERT_EQ(uploads.size(), row.uploads);
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      EXPECT_EQ(uploads[i].target, "/v1/tasks/" + s.project_id + "/frames");
      EXPECT_EQ(uploads[i].header("x-zo-path"), paths[i]);
      // The body is the file's raw content, and the path travels in the header.
      EXPECT_EQ(uploads[i].body, i == 0 ? "one" : "two");
    }
    const auto windows = cloud.requests_to("/v1/visual/window");
    if (row.code.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      EXPECT_EQ(*done, answer);
      ASSERT_EQ(windows.size(), 1u);
      EXPECT_EQ(body_as<describe::WindowRequest>(windows[0]), request);
      // The window request must come last, after the frames it refers to have been uploaded.
      EXPECT_EQ(cloud.requests().back().target, "/v1/visual/window");
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().code, row.code);
      if (row.label == "a frame outside the artifacts") {
        EXPECT_EQ(done.error().message, "只能读取项目媒体产物");
      }
      // A failed frame stops the call before the window request, even when an earlier frame was
      // already uploaded.
      EXPECT_TRUE(windows.empty());
    }
  }
}

TEST(CloudUnderstanding, FinishSendsTheJobAndReadsTheDocument) {
  zo_contracts::MediaAsset asset;
  asset.id = "a1";
  asset.name = "clip.mp4";
  zo_contracts::visual::VisualResult result;
  result.asset_summary = "海边";
  const auto doc = zo_basics::make_analysis_document(zo_contracts::analysis::AnalysisTool::visual, &asset, "r1",
                                                     zo_test::parse_json(R"({"travel": 0.25})"), result);
  struct Row {
    std::string label;
    CloudReply reply;
    std::string code;
  };
  // The second reply is valid JSON with a known tool name but lacks the rest of a document, so
  // invalid_json also covers JSON of the wrong shape.
  const std::vector<Row> rows{
      {"a document", CloudReply::json(*zo_contracts::to_json_value(doc)), ""},
      {"not a document", CloudReply::json(zo_test::parse_json(R"({"tool": "visual"})")), "invalid_json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeCloud cloud([&](const CloudRequest&) { return row.reply; });
    CloudUnderstanding remote(CloudClient::make(cloud.url(), "t"));
    describe::FinishRequest job;
    job.task = "p1";
    job.asset = asset;
    job.run_id = "r1";
    job.visual = options();
    job.context_reference = "data/artifacts/p1/visual/a1/r1/context.json";
    job.versions = {{"prompt", "v8"}};
    job.reused = 2;
    auto got = remote.finish(job);
    if (row.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, doc);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, row.code);
    }
    const auto all = cloud.requests();
    ASSERT_EQ(all.size(), 1u);  // no frames, no sync
    EXPECT_EQ(all[0].target, "/v1/visual/finish");
    // Comparing the whole job after a round trip shows that the asset, the versions map and the
    // reused count all reach the service unchanged.
    EXPECT_EQ(body_as<describe::FinishRequest>(all[0]), job);
  }
}

}  // namespace
}  // namespace zo_workflows_cloud_understanding_test
