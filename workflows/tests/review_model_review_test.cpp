// The model layer of a review against a scripted provider worker: groups of cuts on contact sheets,
// the plan call, the summary, and every way the provider can fail; and the review prompts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_test/fake_provider_worker.hpp"
#include "zo_test/plan_studio.hpp"
#include "zo_workflows/review_frames/frames.hpp"
#include "zo_workflows/review_model/model_review.hpp"

namespace {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
namespace fs = std::filesystem;
using zo_workflows::review_frames::CutFrames;
using zo_workflows::review_model::load_prompt;
using zo_workflows::review_model::model_review;
using zo_test::workflows::PlanStudio;
using zo_test::workflows::read_text;
using zo_test::workflows::write_text;

json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The worker's answer to a status request, naming the chosen provider and model. With empty
// settings the review is skipped, as the "nothing chosen" row below shows.
constexpr const char* kStatusOk =
    R"({"steps":[{"send":{"id":"$id","event":"status","settings":{"provider":"anthropic","model":"claude"}}}]})";

// A reply step of the worker: valid, with these findings and 10 input, 2 output tokens.
std::string reply(const std::string& findings) {
  // Yields an array of steps, to be used as one entry of "calls" or as the value of "steps". The
  // findings go in as raw JSON, so the argument must itself be a JSON array.
  return R"([{"send":{"id":"$id","event":"review_result","schema_valid":true,)"
         R"("usage":{"input":10,"output_tokens":2},"output":{"findings":)" +
         findings + "}}}]";
}

// A plan studio whose root holds the fake worker, both prompts and a timeline of `clips` clips of
// a1, each 1 s; the review-frames folder of plan "run1" exists.
struct ModelStudio : PlanStudio {
  // The test's own project, to which the constructor adds the clips; review() passes this one on.
  zo_contracts::Project project_now;
  fs::path frames;

  explicit ModelStudio(std::size_t clips, const std::string& scenario) {
    write_text(root / "providers" / "pi-worker.mjs", zo_test::kFakeWorker);
    write_text(root / "providers" / "scenario.json", scenario);
    write_text(root / "prompts" / "review" / "cuts.md", "<!-- version: 3 -->\n看切点\n");
    // Differs from cuts.md in version, blanks and line ending, so both forms of the version line
    // are read. Together the two give the "3+5" of the summary.
    write_text(root / "prompts" / "review" / "semantic.md", "<!-- version:5-->\r\n看方案");
    project_now = project();
    for (std::size_t i = 0; i < clips; ++i) {
      zo_contracts::Clip c;
      c.id = "k" + std::to_string(i);
      c.asset_id = "a1";
      // Source ranges repeat every ten clips and so stay within the first 10 s of a1, however long
      // the timeline gets.
      c.source_in_us = static_cast<std::int64_t>(i % 10) * 1'000'000;
      c.source_out_us = c.source_in_us + 1'000'000;
      c.timeline_start_us = static_cast<std::int64_t>(i) * 1'000'000;
      // The first two clips belong to b1, all later ones to b2.
      c.plan_ref = zo_contracts::PlanRef{"run1", i < 2 ? "b1" : "b2", "c1"};
      project_now.timeline.clips.push_back(c);
    }
    frames = folder("run1") / "review-frames";
    fs::create_directories(frames);
    // A frame that was there before the review. The tests check that it is the only file left once
    // the contact sheets are gone.
    write_text(frames / "cut-001-a1.jpg", "kept");
  }

  // Cuts 1 … n, all judged but those listed.
  static std::vector<CutFrames> cuts(std::uint64_t n, std::vector<std::uint64_t> unjudged = {}) {
    std::vector<CutFrames> out;
    for (std::uint64_t k = 1; k <= n; ++k)
      out.push_back({{}, {}, k, std::find(unjudged.begin(), unjudged.end(), k) == unjudged.end()});
    return out;
  }

  // Runs the model layer with a target length of 90 s. A failing provider is reported inside the
  // review passed in, and the result holds an error for cases such as an unusable prompt.
  zo_contracts::Result<void> review(const std::vector<CutFrames>& cuts, cr::PlanReview& review,
                                    const zo_observability::RunLog* log = nullptr) const {
    return model_review(root, project_now, data(), zo_test::workflows::two_beat_script(),
                        zo_test::workflows::two_beat_fill(), 90'000'000, cuts, frames, review, log);
  }

  // The "review" requests the worker received, in order.
  std::vector<json::Value> review_requests() const {
    std::vector<json::Value> out;
    // The log holds one JSON document per line. Status requests are in it too, so they are
    // filtered out by their op.
    std::istringstream in(read_text(root / "providers" / "requests.log"));
    for (std::string line; std::getline(in, line);) {
      json::Value v = parse(line);
      if (v["op"] == json::Value("review")) out.push_back(v);
    }
    return out;
  }

  std::vector<std::string> frame_files() const {
    std::vector<std::string> out;
    // A directory is listed in no fixed order; comparing with a list works here because one file
    // is expected.
    for (const auto& entry : fs::directory_iterator(frames)) out.push_back(entry.path().filename().string());
    return out;
  }

  zo_contracts::RunStep model_step(const std::string& run) const {
    auto files = zo_observability::files::RunFiles::open(root);
    EXPECT_TRUE(files.has_value());
    auto record = files->read_run(run);
    EXPECT_TRUE(record.has_value());
    if (record)
      for (const auto& s : record->steps)
        if (s.key == "model") return s;
    // Reached when the run has no such step: the test is marked as failed and the caller gets an
    // empty step to compare.
    ADD_FAILURE() << "no model step";
    return {};
  }
};

std::vector<cr::ReviewIssue> model_issues(const cr::PlanReview& review) {
  std::vector<cr::ReviewIssue> out;
  for (const auto& i : review.issues)
    if (i.source == cr::ReviewSource::model) out.push_back(i);
  return out;
}

TEST(ModelReview, SeventeenJudgedCutsGoInGroupsOfEightThenThePlanCall) {
  // Answers for four calls: three groups of cuts, then the plan. Three findings must be dropped:
  // cut 12 exists but is not in the first group, shot 99 is past the timeline, and "nonsense" is
  // no known kind.
  const std::string scenario = std::string(R"({"status":)") + kStatusOk + R"(,"review":{"calls":[)" +
                               reply(R"([{"kind":"view_jump","cut":3,"detail":"跳","suggestion":"换"},)"
                                     R"({"kind":"view_jump","cut":12,"detail":"不在这组"}])") +
                               "," + reply("[]") + "," + reply("[]") + "," +
                               reply(R"([{"kind":"repetition","shot":99,"detail":"x"},)"
                                     R"({"kind":"beat_intent","shot":2,"detail":"不像开场"},)"
                                     R"({"kind":"nonsense","shot":1,"detail":"x"}])") +
                               "]}}";
  // 19 clips have 18 cuts between them. Without the unjudged cut 5 there are 17, which makes
  // groups of 8, 8 and 1.
  ModelStudio s(19, scenario);
  auto log = s.run("review1");
  cr::PlanReview review;
  review.layers = {cr::ReviewLayer::rules, cr::ReviewLayer::frames};
  auto done = s.review(ModelStudio::cuts(18, {5}), review, &log);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();

  const auto requests = s.review_requests();
  ASSERT_EQ(requests.size(), 4u);
  // One image per cut of the group; the plan call comes last and sends none.
  const std::size_t images[] = {8, 8, 1, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json::Value& r = requests[i];
    EXPECT_EQ(r["provider"], json::Value("anthropic"));
    EXPECT_EQ(r["model"], json::Value("claude"));
    EXPECT_EQ(r["images"].as_array().size(), images[i]);
    EXPECT_EQ(r["system"], json::Value(i < 3 ? "看切点" : "看方案"));
    const json::Value text = parse(r["text"].as_string());
    if (i < 3) {
      EXPECT_EQ(text["cuts"].as_array().size(), images[i]);
      // The schema for cut findings demands a cut, while the one for the plan, below, has three
      // required fields.
      EXPECT_EQ(r["schema"]["properties"]["findings"]["items"]["required"].as_array().back(), json::Value("cut"));
    } else {
      EXPECT_EQ(text["target_s"], json::Value(90.0));
      EXPECT_EQ(r["schema"]["properties"]["findings"]["items"]["required"].as_array().size(), 3u);
    }
  }
  // The unjudged cut 5 is skipped: the first group shows cuts 1-4 and 6-9.
  const json::Value& first = requests[0]["images"].as_array()[4];
  EXPECT_EQ(first["label"], json::Value("cut 6"));
  EXPECT_EQ(first["reference"], json::Value(s.ref("run1", "review-frames/sheet-006.jpg")));
  // The second group takes cuts 10 to 17, which leaves 18 alone in the third.
  EXPECT_EQ(requests[2]["images"].as_array()[0]["label"], json::Value("cut 18"));

  const auto issues = model_issues(review);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].kind, cr::ReviewKind::view_jump);
  // Cut 3 leads into the fourth clip, and the ids here count from 0, so that is k3. In the same
  // way shot 2 below is k1.
  EXPECT_EQ(issues[0].clip_id, std::optional<std::string>("k3"));
  EXPECT_EQ(issues[1].kind, cr::ReviewKind::beat_intent);
  EXPECT_EQ(issues[1].clip_id, std::optional<std::string>("k1"));
  EXPECT_EQ(review.suggestions.size(), 1u);

  ASSERT_TRUE(review.model_review.has_value());
  // Four replies of 10 and 2 tokens add up to 40 and 8. The note tells how many findings were
  // dropped although the review is done, and the versions are those of the cut prompt and the plan
  // prompt.
  const cr::ModelReviewInfo expected{cr::ModelReviewStatus::done, "anthropic", "claude", 4, 40, 8,
                                     "丢弃了 3 条没有指向存在的切点、镜头、段或需求的意见", "3+5"};
  EXPECT_EQ(*review.model_review, expected);
  EXPECT_EQ(review.layers,
            (std::vector<cr::ReviewLayer>{cr::ReviewLayer::rules, cr::ReviewLayer::frames, cr::ReviewLayer::model}));
  // The contact sheets lay in this same folder during the calls, so their removal must spare the
  // frames.
  EXPECT_EQ(s.frame_files(), std::vector<std::string>{"cut-001-a1.jpg"});
  const auto step = s.model_step("review1");
  EXPECT_EQ(step.label, "模型审片");
  // Three groups plus the plan call.
  EXPECT_EQ(step.total, 4u);
  EXPECT_EQ(step.done, 4u);
  EXPECT_EQ(step.failed, 0u);
}

TEST(ModelReview, AFailedGroupKeepsEarlierFindingsAndSkipsThePlanCall) {
  // The second reply says that its output does not match the schema. That alone makes the call
  // fail, even though the findings in it are a valid empty list.
  const std::string scenario =
      std::string(R"({"status":)") + kStatusOk + R"(,"review":{"calls":[)" +
      reply(R"([{"kind":"flash_frame","cut":2,"detail":"闪了一下"}])") + "," +
      R"([{"send":{"id":"$id","event":"review_result","schema_valid":false,"output":{"findings":[]}}}])" + "]}}";
  ModelStudio s(11, scenario);
  auto log = s.run("review1");
  cr::PlanReview review;
  auto done = s.review(ModelStudio::cuts(10), review, &log);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();

  // The groups hold 8 and 2 cuts. After the second fails no plan request is sent.
  EXPECT_EQ(s.review_requests().size(), 2u);
  const auto issues = model_issues(review);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, cr::ReviewKind::flash_frame);
  ASSERT_TRUE(review.model_review.has_value());
  EXPECT_EQ(review.model_review->status, cr::ModelReviewStatus::failed);
  // The call with the unusable answer counts as made; its reply names no tokens, so the 10 come
  // from the first.
  EXPECT_EQ(review.model_review->calls, 2u);
  EXPECT_EQ(review.model_review->input_tokens, std::optional<std::uint64_t>(10));
  EXPECT_EQ(review.model_review->note, std::optional<std::string>("做了 2 次请求，没有完成：模型没有按要求返回审片结果"));
  // The layer is listed despite the failure, because the first group was reviewed and its finding
  // kept.
  EXPECT_EQ(review.layers, std::vector<cr::ReviewLayer>{cr::ReviewLayer::model});
  const auto step = s.model_step("review1");
  // The total was set for three calls. The failed one counts as done as well as failed, and the
  // plan call that was not sent leaves done at 2.
  EXPECT_EQ(step.total, 3u);
  EXPECT_EQ(step.done, 2u);
  EXPECT_EQ(step.failed, 1u);
  EXPECT_EQ(s.frame_files(), std::vector<std::string>{"cut-001-a1.jpg"});
}

TEST(ModelReview, ProviderFailuresAreRecordedInTheSummary) {
  const std::string error_step = R"({"steps":[{"send":{"id":"$id","event":"error","code":"CODE"}}]})";
  const auto with_code = [&](std::string code) {
    std::string s = error_step;
    s.replace(s.find("CODE"), 4, code);
    return s;
  };
  // reached_calls tells whether the review got as far as sending cuts. From then on the summary
  // holds token counts, even if no call succeeded; before that they are absent.
  struct Row {
    const char* label;
    std::string scenario;  // empty: no worker at all
    cr::ModelReviewStatus status;
    std::string note;
    bool reached_calls;
  } rows[] = {
      // A missing worker script is named with its file.
      {"no worker", "", cr::ModelReviewStatus::failed, "无法启动本地模型适配进程（ROOT/providers/pi-worker.mjs）",
       false},
      {"nothing chosen", R"({"status":{"steps":[{"send":{"id":"$id","event":"status","settings":{}}}]}})",
       cr::ModelReviewStatus::skipped, "没有选择模型提供方，没有做模型审片", false},
      {"status fails", R"({"status":)" + with_code("model-unavailable") + "}", cr::ModelReviewStatus::failed,
       "所选模型不可用", false},
      {"out of quota",
       std::string(R"({"status":)") + kStatusOk + R"(,"review":)" + with_code("subscription-limit") + "}",
       cr::ModelReviewStatus::out_of_quota, "做了 0 次请求，没有完成：Claude 订阅额度已用尽，请等额度恢复后重试", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ModelStudio s(2, row.scenario.empty() ? "{}" : row.scenario);
    // The constructor always writes the worker script, so the row without a worker has to remove
    // it afterwards.
    if (row.scenario.empty()) fs::remove(s.root / "providers" / "pi-worker.mjs");
    cr::PlanReview review;
    // A model issue left from an earlier review. It must be gone even when the new one fails, or
    // old findings would stand beside the new status.
    cr::ReviewIssue stale;
    stale.source = cr::ReviewSource::model;
    stale.id = "r1";
    review.issues = {stale};
    auto done = s.review(ModelStudio::cuts(1), review);
    // Trouble with the provider is an outcome recorded in the summary, not an error of the call.
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_TRUE(review.issues.empty());
    ASSERT_TRUE(review.model_review.has_value());
    EXPECT_EQ(review.model_review->status, row.status);
    std::string note = row.note;
    // The root is a folder known only at run time, so the table holds a placeholder for it.
    if (auto at = note.find("ROOT"); at != std::string::npos) note.replace(at, 4, s.root.string());
    EXPECT_EQ(review.model_review->note, std::optional(note));
    // A request answered with an error event does not count as a call, unlike the reply with a bad
    // schema in the test above.
    EXPECT_EQ(review.model_review->calls, 0u);
    EXPECT_EQ(review.model_review->input_tokens.has_value(), row.reached_calls);
    EXPECT_TRUE(review.layers.empty());
  }
}

TEST(ModelReview, ASecondRunReplacesTheModelIssuesOfTheFirst) {
  // "steps" in place of "calls" gives the same reply to each review request, so both runs get the
  // same finding.
  const std::string scenario = std::string(R"({"status":)") + kStatusOk + R"(,"review":{"steps":)" +
                               reply(R"([{"kind":"narrative_flow","beat_id":"b2","detail":"节奏乱"}])") + "}}";
  ModelStudio s(3, scenario);
  cr::PlanReview review;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Without cuts there are no groups, and the plan call is the single request of each run.
    auto done = s.review({}, review);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    // The same review goes in twice. A second run that only added its findings would leave two
    // issues here.
    ASSERT_EQ(review.issues.size(), 1u);
    EXPECT_EQ(review.issues[0].beat_id, std::optional<std::string>("b2"));
    EXPECT_EQ(review.model_review->calls, 1u);
    EXPECT_EQ(review.model_review->note, std::nullopt);
    EXPECT_EQ(review.layers, std::vector<cr::ReviewLayer>{cr::ReviewLayer::model});
  }
  EXPECT_EQ(s.review_requests().size(), 2u);
}

TEST(ModelReview, APromptWithoutVersionFailsTheReview) {
  ModelStudio s(2, std::string(R"({"status":)") + kStatusOk + "}");
  // Breaks the plan prompt, which is used last, while the prompt for the cuts stays valid.
  write_text(s.root / "prompts" / "review" / "semantic.md", "no version here\n");
  cr::PlanReview review;
  auto done = s.review(ModelStudio::cuts(1), review);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "prompt_invalid");
  // Both prompts are checked before the first request, so a broken plan prompt stops the review
  // before the cuts are sent.
  EXPECT_TRUE(s.review_requests().empty());
}

TEST(ReviewPrompts, TheFirstLineCarriesTheVersion) {
  zo_test::TempDir dir;
  // An empty code means that the prompt must load. The version is kept as text, so 2.1 and even an
  // empty one are accepted. The comment must close on the first line: "not closed" has its end on
  // the second and is refused. The body loses its outer blanks and may be empty.
  struct Row {
    const char* label;
    const char* text;  // nullptr: no file
    std::string code;
    std::string version;
    std::string body;
  } rows[] = {
      {"blanks around the version", "<!-- version: 3 -->\n\n  看切点 \n", "", "3", "看切点"},
      {"no body", "  <!-- version:2.1-->  ", "", "2.1", ""},
      {"shortest line", "<!-- version:-->\nx", "", "", "x"},
      {"too short", "<!-- version:->\nx", "prompt_invalid", "", ""},
      {"no comment", "version: 3\nx", "prompt_invalid", "", ""},
      {"not closed", "<!-- version: 3\n-->", "prompt_invalid", "", ""},
      {"missing", nullptr, "prompt_missing", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path file = dir.path / "prompts" / "review" / "cuts.md";
    std::error_code ec;
    // Clears the file of the row before, so that "missing" really finds none. The error code keeps
    // a file that is not there yet from throwing.
    fs::remove(file, ec);
    if (row.text) write_text(file, row.text);
    auto prompt = load_prompt(dir.path, "cuts.md");
    if (!row.code.empty()) {
      ASSERT_FALSE(prompt.has_value());
      EXPECT_EQ(prompt.error().code, row.code);
      // Both messages name the file, but only the one for a missing prompt gives its path below
      // the root.
      EXPECT_EQ(prompt.error().message, row.code == "prompt_missing" ? "缺少提示词 prompts/review/cuts.md"
                                                                      : "提示词 cuts.md 缺少版本行");
      continue;
    }
    ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
    EXPECT_EQ(prompt->version, row.version);
    EXPECT_EQ(prompt->body, row.body);
  }
}

}  // namespace
