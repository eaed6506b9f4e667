// The visual run end to end over a lavfi clip: local dependencies, windows described by a fake
// provider worker, files and the project reference; a later copy of the same file taking over that
// understanding without a model; a stop while a window waits for the model.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "analysis_fixture.hpp"
#include "visual_fixture.hpp"
#include "zo_person/person.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/lavfi_clips.hpp"
#include "zo_test/tiny_face_models.hpp"
#include "zo_understanding_agent/describe.hpp"
#include "zo_understanding_agent/entry.hpp"

namespace zo_understanding_agent_visual_test {
namespace {

using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::AnalysisTool;

// This and the next constant are members without outer braces; tests join them with a comma into
// one scenario.
constexpr const char* kStatusReady =
    R"("status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {"provider": "p", "model": "m"},
        "models": [{"id": "m"}], "has_api_key": true}}]})";
// Each window gets this same answer, which is why the asset summary checked later repeats one
// title.
constexpr const char* kDescribes =
    R"("visual": {"steps": [{"send": {"id": "$id", "event": "visual_result", "output": {"title": "街景",
        "description": "一条街", "claims": [{"text": "有房子", "kind": "observation", "evidence_ids": []}],
        "uncertainties": [], "scene": {}}}}]})";

// A project with one two-second clip, the face models, the understanding skill and a fake worker
// answering as `scenario` says.
struct Studio : zo_understanding_agent_test::DataRoot {
  zo_contracts::MediaAsset clip;
  // Passed to each analyze call; its stop flag is how a test cancels a run from another thread.
  zo_media::FfmpegBackend backend;

  explicit Studio(const std::string& scenario) {
    const fs::path models = zo_person::model_directory(root);
    zo_test::faces::install_models(models);
    // The manifest comes from the models installed one line above, so the order matters.
    write_text(root / "config" / "models.json", read_text(models / "manifest.json"));
    // The text inside the fenced block is what the worker later receives as "system".
    write_understanding_skill(root / "skills", "### system\n```text\n描述窗口\n```\n");
    // The worker script and its scenario sit in the same folder, where the request log is read
    // from too.
    write_text(root / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
    write_text(root / "providers" / "scenario.json", scenario);
    // ffmpeg does not create missing folders, so this has to exist before the clip is written.
    fs::create_directories(root / "media");
    // Black with a blue square: the tiny face models' one "face".
    zo_test::media::sh("ffmpeg -v error -y -f lavfi -i color=c=black:s=160x120:r=10:d=2,"
                       "drawbox=x=64:y=32:w=32:h=32:color=blue:t=fill -c:v libx264 -preset ultrafast -g 10 "
                       "-pix_fmt yuv420p " + zo_test::media::quote(root / "media" / "a.mp4"));
    clip = add_asset("a1", root / "media" / "a.mp4", true);
  }
  // Replaces the scenario as a whole: a member that is not repeated is gone, so an answer with
  // "status" alone leaves no reply for a window.
  void answer(const std::string& scenario) const { write_text(root / "providers" / "scenario.json", scenario); }
  // Returns the logged requests with this "op" in the order of the log. A line that does not parse
  // is passed over, which matters when a test polls the log while the worker may still be writing
  // to it.
  std::vector<json::Value> requests(std::string_view op) const {
    std::vector<json::Value> out;
    std::istringstream in(read_text(root / "providers" / "requests.log"));
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse_value(line); v && (*v)["op"] == json::Value(op)) out.push_back(*v);
    return out;
  }
  // Windows of one second cut the two-second clip into two, the number the tests count on.
  static AnalysisRequest visual_request() {
    AnalysisRequest r;
    r.tools = {AnalysisTool::visual};
    r.visual.provider = "p";
    r.visual.model = "m";
    r.visual.window_us = 1'000'000;
    r.visual.min_window_us = 500'000;
    return r;
  }
  std::optional<zo_contracts::analysis::AnalysisReference> visual_of(const std::string& asset_id) const {
    // Kept in a local because find_asset gives access into the project, which has to outlive the
    // loop. The reference is returned as a copy. The asset must exist, as the lookup is not
    // checked.
    const zo_contracts::Project p = project();
    for (const auto& r : p.find_asset(asset_id)->analyses)
      if (r.tool == AnalysisTool::visual) return r;
    return std::nullopt;
  }
};

TEST(VisualRun, WindowsDescribedRecordedThenTakenOverByACopy) {
  // Three runs share this studio: the first calls the fake model, the later two must get their
  // understanding from what the first one left.
  Studio s(std::string("{") + kStatusReady + "," + kDescribes + "}");
  auto summary = zo_understanding_agent::analysis::analyze(s.editor(), s.backend, s.project_id, std::nullopt,
                                                           Studio::visual_request(), s.run("run-1"));
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_TRUE(summary->failures.empty()) << *zo_contracts::to_json(summary->failures);
  ASSERT_EQ(summary->visual_attempts.size(), 1u);
  // Two windows: 2,000,000 us of clip at 1,000,000 us each.
  EXPECT_EQ(summary->visual_attempts[0].window_results.size(), 2u);

  const auto recorded = s.visual_of("a1");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->run_id, "run-1");
  const fs::path run = s.artifacts() / "visual" / "a1" / "run-1";
  // The project stores a reference and not a file path, so the expected path is converted before
  // comparing.
  EXPECT_EQ(recorded->result_path, *s.files().artifact_reference(run / "result.json"));
  auto doc = zo_contracts::from_json<zo_contracts::analysis::AnalysisDocument>(read_text(run / "result.json"));
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  const auto& result = std::get<zo_contracts::visual::VisualResult>(doc->data.result);
  // One title per window, joined with "；"; both windows got the same title.
  EXPECT_EQ(result.asset_summary, "街景；街景");
  EXPECT_EQ(doc->version("window_strategy"), "scenes");
  for (const char* window : {"window-000000", "window-000001"}) {
    SCOPED_TRACE(window);
    EXPECT_TRUE(fs::exists(run / "windows" / window / "model-output.json"));
    EXPECT_TRUE(fs::exists(run / "windows" / window / "result.json"));
  }
  auto contexts = zo_contracts::visual::read_context_file(read_text(run / "context.json"));
  ASSERT_TRUE(contexts.has_value());
  ASSERT_EQ(contexts->size(), 2u);
  EXPECT_FALSE((*contexts)[0].frames.empty());
  // Kept as a snapshot: the later runs are checked by comparing the whole log with it, so one more
  // request of this kind would show.
  const auto sent = s.requests("visual");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["system"], json::Value("描述窗口"));
  // Requests follow the order of the windows, so the second one sent is the second window.
  EXPECT_EQ(sent[1]["context"]["window_id"], json::Value("window-000001"));

  // The same file imported again from another folder, and a model that is not configured: the copy
  // takes over every window without a readiness check or a model call.
  const auto status = s.requests("status");
  // With empty settings a readiness check would fail, and no "visual" reply is left. A run that
  // asked the model for the copy could therefore not succeed.
  s.answer(R"({"status": {"steps": [{"send": {"id": "$id", "event": "status", "settings": {}}}]}})");
  fs::create_directories(s.root / "copy");
  fs::copy_file(s.root / "media" / "a.mp4", s.root / "copy" / "a.mp4");
  // A copied file gets a modification time of its own. Size and modification time make up a source
  // signature, so the time is carried over, and that before the asset is added.
  fs::last_write_time(s.root / "copy" / "a.mp4", fs::last_write_time(s.root / "media" / "a.mp4"));
  s.add_asset("a2", s.root / "copy" / "a.mp4", true);
  // No asset is named, so the run covers both: "a1" is skipped because it has its understanding,
  // and "a2" takes it over.
  auto again = zo_understanding_agent::analysis::analyze(s.editor(), s.backend, s.project_id, std::nullopt,
                                                         Studio::visual_request(), s.run("run-2"));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->visual_skipped, std::vector<std::string>{"a1"});
  EXPECT_EQ(again->visual_reused, std::vector<std::string>{"a2"});
  EXPECT_TRUE(s.visual_of("a2").has_value());
  EXPECT_EQ(s.requests("visual"), sent) << "no window went to the model";
  EXPECT_EQ(s.requests("status"), status) << "no readiness check for the copy";
  const fs::path copy_run = s.artifacts() / "visual" / "a2" / "run-2";
  // A window that was taken over leaves this file in its folder.
  EXPECT_TRUE(fs::exists(copy_run / "windows" / "window-000001" / "reused.json"));
  auto copy_doc = zo_contracts::from_json<zo_contracts::analysis::AnalysisDocument>(read_text(copy_run / "result.json"));
  ASSERT_TRUE(copy_doc.has_value());
  // Windows taken over out of all windows; both came from the first asset.
  EXPECT_EQ(copy_doc->version("reused_windows"), "2/2");

  // A third copy analysed by a local run only: the link step after it gives it the understanding.
  fs::create_directories(s.root / "third");
  fs::copy_file(s.root / "media" / "a.mp4", s.root / "third" / "a.mp4");
  fs::last_write_time(s.root / "third" / "a.mp4", fs::last_write_time(s.root / "media" / "a.mp4"));
  s.add_asset("a3", s.root / "third" / "a.mp4", true);
  // Names one asset and passes a default request with no visual options, so there is no provider
  // or model to call even if a window were left open.
  auto local = zo_understanding_agent::analysis::analyze(s.editor(), s.backend, s.project_id, std::string("a3"),
                                                         AnalysisRequest{}, s.run("run-3"));
  ASSERT_TRUE(local.has_value()) << local.error().to_string();
  EXPECT_EQ(local->visual_reused, std::vector<std::string>{"a3"});
  EXPECT_TRUE(s.visual_of("a3").has_value());
  EXPECT_EQ(s.requests("visual"), sent);
}

// The cloud describer of a studio whose cloud service does not answer.
class UnreachableCloud final : public zo_understanding_agent::describe::RemoteUnderstanding {
 public:
  // The overrides of this class all return the same error, so whichever one the link step calls
  // first, the caller sees that error.
  zo_contracts::Result<void> ready(const zo_contracts::visual::VisualOptions&) override { return fail(); }
  zo_contracts::Result<std::map<std::string, zo_contracts::visual::Donor>> donors(
      const zo_editor::project::Editor&, std::string_view, const std::vector<std::string>&) override {
    return fail();
  }
  zo_contracts::Result<zo_understanding_agent::describe::WindowDone> window(
      const zo_media::files::MediaFiles&, const zo_understanding_agent::describe::WindowRequest&) override {
    return fail();
  }
  zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> finish(
      const zo_understanding_agent::describe::FinishRequest&) override {
    return fail();
  }
  zo_contracts::Result<void> settled(const zo_editor::project::Editor&, std::string_view) override { return fail(); }

 private:
  // std::unexpected converts to a Result of any value type, so one helper serves methods with
  // different return types.
  static std::unexpected<zo_contracts::ToolError> fail() {
    // The details text is what the warning test looks for, to show that the cause is kept along
    // with the code.
    return std::unexpected(zo_contracts::ToolError("cloud_unavailable", "无法连接云端服务").with_details("connection refused"));
  }
};

// A copy of an understood file analysed locally, whose understanding cannot be taken over: the
// run goes on and the client polling it sees why, for the one copy or for the whole link step.
TEST(VisualRun, AnUnderstandingThatCannotBeTakenOverIsAWarningOfTheRun) {
  struct Row {
    const char* name;
    // Runs after the first asset is described and the copy is added, so it affects only the second
    // run.
    std::function<void(const Studio&)> prepare;  // readies the failure
    bool names_the_copy;  // the warning names the copy and the understanding it came from
    const char* code;
    const char* detail;  // part of the error's details; nullptr: none checked
  };
  // In the first row a plain file stands where the copy's folder would be, so nothing can be
  // created below it and the failure belongs to that one copy. In the second row the donors cannot
  // be fetched, which fails the link step before a copy is chosen.
  const Row rows[] = {
      {"a file where the copy's understanding goes",
       [](const Studio& s) { write_text(s.artifacts() / "visual" / "a3", "in the way"); },
       true, "io_error", nullptr},
      {"a cloud that cannot be reached for the donors",
       [](const Studio&) { zo_understanding_agent::describe::use_remote(std::make_shared<UnreachableCloud>()); },
       false, "cloud_unavailable", "connection refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new data root, so the file or the understanding left by one row cannot
    // affect the next.
    Studio s(std::string("{") + kStatusReady + "," + kDescribes + "}");
    auto described = zo_understanding_agent::analysis::analyze(s.editor(), s.backend, s.project_id, std::nullopt,
                                                               Studio::visual_request(), s.run("run-1"));
    ASSERT_TRUE(described.has_value()) << described.error().to_string();
    fs::create_directories(s.root / "third");
    fs::copy_file(s.root / "media" / "a.mp4", s.root / "third" / "a.mp4");
    fs::last_write_time(s.root / "third" / "a.mp4", fs::last_write_time(s.root / "media" / "a.mp4"));
    s.add_asset("a3", s.root / "third" / "a.mp4", true);
    // The remote describer is set for the whole process. The destructor resets it on each way out,
    // including a failed ASSERT and the `continue` below, so later rows and tests use the local
    // describer again. It is declared before prepare() runs for that reason.
    struct Clear {
      ~Clear() { zo_understanding_agent::describe::use_remote(nullptr); }
    } clear;
    row.prepare(s);
    AnalysisRequest local;
    // A local tool only, so the understanding of the copy is left to the link step.
    local.tools = {AnalysisTool::temporal};
    // Kept in a variable because the warnings are read through it after the run.
    const auto log = s.run("run-2");
    auto summary =
        zo_understanding_agent::analysis::analyze(s.editor(), s.backend, s.project_id, std::string("a3"), local, log);
    // The failed takeover must not fail the run itself.
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_TRUE(summary->visual_reused.empty());
    EXPECT_FALSE(s.visual_of("a3").has_value());
    // Two views of the run's warnings; they must be equal, so checking the first one below covers
    // both.
    const auto [record, result] = s.warnings_seen(log, *summary);
    EXPECT_EQ(record, result);
    // Reports and moves on instead of asserting, so the other row still runs. It also guards the
    // access to the first element below.
    if (!record.is_array() || record.as_array().size() != 1u) {
      ADD_FAILURE() << "one warning expected: " << *json::write_value(record);
      continue;
    }
    const json::Value& w = record.as_array()[0];
    EXPECT_EQ(w["stage"], json::Value("visual_link"));
    const json::Value& details = w["details"];
    if (row.names_the_copy) {
      EXPECT_EQ(details["asset_id"], json::Value("a3"));
      // The source is written as project, asset and run, joined by slashes.
      EXPECT_EQ(details["from"], json::Value(s.project_id + "/a1/run-1"));
    } else {
      // The one member is the error read below: with no copy chosen, there is no asset or source
      // to name.
      EXPECT_EQ(details.as_object().size(), 1u) << *json::write_value(details);
    }
    const json::Value& error = details["error"];
    EXPECT_EQ(error["code"], json::Value(row.code)) << *json::write_value(error);
    if (row.detail) {
      // Checked before as_string() is called on it, since a missing text has to end as a test
      // failure.
      ASSERT_TRUE(error["details"].is_string()) << *json::write_value(error);
      EXPECT_NE(error["details"].as_string().find(row.detail), std::string::npos) << *json::write_value(error);
    }
  }
}

TEST(VisualRun, StopEndsTheWindowWaitingForTheModel) {
  // The worker never answers a window: only the stop can end the call.
  Studio s(std::string("{") + kStatusReady + R"(, "visual": {"steps": []}})");
  // Lets the polling thread give up early when the run ends before a window was sent.
  std::atomic<bool> done{false};
  std::jthread stopper([&] {
    // Waits at most 3000 times 20 ms, about one minute, and then stops the run anyway, so the test
    // cannot hang on a window that is not sent.
    for (int i = 0; i < 3000 && !done; ++i) {
      // The stop is held back until a window request is in the log. Raised earlier, it could end
      // the run before the model was called, and the wait would go untested.
      if (!s.requests("visual").empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.backend.stop()->store(true);
  });
  auto summary = zo_understanding_agent::analysis::analyze(s.editor(), s.backend, s.project_id, std::nullopt,
                                                           Studio::visual_request(), s.run("run-1"));
  // Set before the join, which would otherwise wait for the rest of the polling time.
  done = true;
  stopper.join();
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  ASSERT_EQ(summary->visual_attempts.size(), 1u);
  const auto& attempt = summary->visual_attempts[0];
  EXPECT_TRUE(attempt.window_results.empty());
  ASSERT_FALSE(attempt.failures.empty());
  // Each window that failed must say it was cancelled, so the stop is not mistaken for a failure
  // of the model.
  for (const auto& f : attempt.failures) EXPECT_EQ(f.error.code, "cancelled") << f.window_id;
  ASSERT_FALSE(summary->failures.empty());
  // The attempt as a whole is reported last, after any other failure of the run.
  EXPECT_EQ(summary->failures.back().error.code, "visual_partial");
  // A stopped attempt is not recorded: neither the project nor the run folder shows a result that
  // could pass for a finished one.
  EXPECT_FALSE(s.visual_of("a1").has_value());
  EXPECT_FALSE(fs::exists(s.artifacts() / "visual" / "a1" / "run-1" / "result.json"));
}

// A cloud describer that fills windows as the local describer would and lets a test damage the
// document it finishes with.
class CloudStandIn final : public zo_understanding_agent::describe::RemoteUnderstanding {
 public:
  explicit CloudStandIn(std::function<void(zo_contracts::analysis::AnalysisDocument&)> damage)
      : damage_(std::move(damage)) {}
  zo_contracts::Result<void> ready(const zo_contracts::visual::VisualOptions&) override { return {}; }
  zo_contracts::Result<std::map<std::string, zo_contracts::visual::Donor>> donors(
      const zo_editor::project::Editor&, std::string_view, const std::vector<std::string>&) override {
    // An empty map is a success with no donors, so the windows go on to be described. An error
    // here would mean that the donors could not be looked up.
    return std::map<std::string, zo_contracts::visual::Donor>{};
  }
  zo_contracts::Result<zo_understanding_agent::describe::WindowDone> window(
      const zo_media::files::MediaFiles& files, const zo_understanding_agent::describe::WindowRequest& request) override {
    // Keeps the files for finish(), which is not given them. At least one window therefore has to
    // come before finish(); each further window replaces the stored value.
    files_.emplace(files);
    return zo_understanding_agent::describe::describe_window(files, request, model_, nullptr);
  }
  zo_contracts::Result<zo_contracts::analysis::AnalysisDocument> finish(
      const zo_understanding_agent::describe::FinishRequest& request) override {
    auto doc = ZO_TRY(zo_understanding_agent::describe::finish(*files_, request, nullptr));
    // Applied to a document the local code has just finished, so the damage is the only thing that
    // can set it apart from a valid one.
    damage_(doc);
    return doc;
  }
  zo_contracts::Result<void> settled(const zo_editor::project::Editor&, std::string_view) override { return {}; }

 private:
  // Answers in place of a provider worker, ready at once and with the same valid output for each
  // window.
  struct Model final : zo_understanding_agent::visual::WindowModel {
    zo_contracts::Result<void> ready() override { return {}; }
    zo_contracts::Result<json::Value> describe(const zo_contracts::visual::VisualOptions&,
                                               const zo_contracts::visual::VisualContext&) override {
      return *json::parse_value(R"({"output": {"title": "t", "description": "d", "claims": [{"text": "c",
          "kind": "observation", "evidence_ids": []}], "uncertainties": [], "scene": {}}})");
    }
  } model_;
  std::optional<zo_media::files::MediaFiles> files_;
  std::function<void(zo_contracts::analysis::AnalysisDocument&)> damage_;
};

TEST(VisualRun, CloudDocumentMustBeThisRunsOwn) {
  using Doc = zo_contracts::analysis::AnalysisDocument;
  struct Row {
    std::string label;
    std::function<void(Doc&)> damage;
    std::string expected;
  };
  // The first row is the control: the untouched document is recorded, so the refusals below come
  // from the damage. The others each change one thing: the run id, the source size by one byte,
  // one of the two segments, or an option set to 100000. All of them must end in the same error
  // code.
  for (const Row& r : std::vector<Row>{
           {"as finished", [](Doc&) {}, "recorded"},
           {"another run", [](Doc& d) { d.run_id = "elsewhere"; }, "invalid_visual_output"},
           {"another source", [](Doc& d) { d.source->size += 1; }, "invalid_visual_output"},
           {"a window missing",
            [](Doc& d) { std::get<zo_contracts::visual::VisualResult>(d.data.result).segments.pop_back(); },
            "invalid_visual_output"},
           {"options past the bounds", [](Doc& d) { d.parameters.set("max_dimension", 100000); },
            "invalid_visual_output"},
       }) {
    SCOPED_TRACE(r.label);
    Studio s("{}");
    zo_understanding_agent::describe::use_remote(std::make_shared<CloudStandIn>(r.damage));
    // Resets the process-wide describer at the end of each row, also when an ASSERT leaves early.
    struct Clear {
      ~Clear() { zo_understanding_agent::describe::use_remote(nullptr); }
    } clear;
    auto summary = zo_understanding_agent::analysis::analyze(s.editor(), s.backend, s.project_id, std::nullopt,
                                                             Studio::visual_request(), s.run("run-1"));
    // A refused document is a failure listed in the summary, not an error of the run.
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    // Starts from what the project holds and is replaced by the code of a visual failure, the last
    // one if there are several. The control row thus passes only when the reference is stored and
    // no visual failure is listed.
    std::string got = s.visual_of("a1") ? "recorded" : "none";
    for (const auto& f : summary->failures)
      if (f.tool == AnalysisTool::visual) got = f.error.code;
    EXPECT_EQ(got, r.expected);
  }
}

}  // namespace
}  // namespace zo_understanding_agent_visual_test
