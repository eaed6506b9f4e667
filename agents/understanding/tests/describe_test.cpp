// Window description and results: which files a window leaves, when a stored reply stands for it,
// the asset's result document, and the JSON form of a window's outcome.

#include <gtest/gtest.h>

#include "visual_fixture.hpp"
#include "zo_understanding_agent/describe.hpp"
#include "zo_understanding_agent/reuse.hpp"

namespace zo_understanding_agent_visual_test {
namespace {

using zo_contracts::MediaAsset;
using zo_contracts::visual::Donor;
using zo_contracts::visual::VisualContext;
using zo_understanding_agent::describe::FinishRequest;
using zo_understanding_agent::describe::WindowDone;
using zo_understanding_agent::describe::WindowRequest;

// Answers every window with one reply and keeps what it was asked.
class ScriptedModel final : public zo_understanding_agent::visual::WindowModel {
 public:
  explicit ScriptedModel(json::Value reply) : reply_(std::move(reply)) {}
  // Being ready at once, the model never adds a refusal of its own to an outcome.
  zo_contracts::Result<void> ready() override { return {}; }
  zo_contracts::Result<json::Value> describe(const zo_contracts::visual::VisualOptions&,
                                             const VisualContext& context) override {
    // Kept so that a test can prove the model was not consulted: an empty list means no call.
    asked.push_back(context.window_id);
    return reply_;
  }
  std::vector<std::string> asked;

 private:
  json::Value reply_;
};

// The evidence is pasted in as raw JSON and the title goes between quotes unescaped, so a title
// with a quote or backslash would break the parse, whose result is dereferenced unchecked. Doubled
// braces are fmt's escape for single ones.
json::Value reply(const std::string& title, const char* evidence = R"(["frame-000001"])") {
  return *json::parse_value(fmt::format(
      R"({{"output": {{"title": "{}", "description": "d", "claims": [{{"text": "c", "kind": "observation",
          "evidence_ids": {}}}], "uncertainties": [], "scene": {{}}}}}})",
      title, evidence));
}

// A missing folder gives an empty list, so a window that wrote nothing compares equal to {}.
// Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An earlier understanding of a1 in project "a" and the request of its window 1 in project "b".
struct Scene {
  // Declaration order matters: data must come first, since the initializers below create their
  // projects through it, and earlier also needs pa and a1.
  DataRoot data;
  MediaAsset a1 = video_asset("a1");
  std::string pa = data.project("a", {});
  Earlier earlier{data, pa, a1};
  std::string pb = data.project("b", {video_asset("b1")});
  Donor donor;

  Scene() {
    // The reference has to be in a1 before the next two lines, because both the stored project and
    // read_donor are given this a1.
    a1.analyses = {earlier.reference()};
    data.set_assets(pa, {a1});
    donor = zo_understanding_agent::reuse::read_donor(data.files(), pa, a1)->first;
  }
  WindowRequest request(bool model_allowed = true) const {
    // Works on a copy, so the earlier context keeps its own asset id and paths.
    VisualContext c = earlier.contexts[1];
    c.asset_id = "b1";
    // The window's frames are sampled in its own project.
    for (auto& f : c.frames) {
      f.sample.asset_id = "b1";
      // Turns data/artifacts/<pa>/visual/... into the same path under pb. The slashes on both
      // sides keep a longer folder name that merely contains pa from matching; at + 1 steps over
      // the first slash so that only the name is replaced.
      const auto at = f.sample.image_path.find("/" + pa + "/");
      if (at != std::string::npos) f.sample.image_path.replace(at + 1, pa.size(), pb);
    }
    // Filled by position, so the values must follow the member order of WindowRequest. The asset
    // b1 and run r9 must agree with window_folder below.
    return WindowRequest{pb, "b1", "r9", {}, c, std::nullopt, model_allowed};
  }
  fs::path window_folder() const { return data.artifacts(pb) / "visual" / "b1" / "r9" / "windows" / "window-000001"; }
};

// Flattens two levels of failure into one text. When describe_window itself fails, the text is the
// bare error; when the call succeeds but the window ends in an error, that error follows the
// reused flag. This is why reuse_unmatched is expected without a prefix and sampling_unavailable
// with "reused=false".
std::string outcome(const zo_contracts::Result<WindowDone>& r) {
  if (!r) return error_text(r.error());
  if (const auto* e = r->result.error()) return fmt::format("reused={} {}", r->reused, error_text(*e));
  return fmt::format("reused={} ok", r->reused);
}

TEST(Describe, WindowFilledFromDonorOrModel) {
  struct Row {
    std::string label;
    // An empty value makes the test pass a null donor instead of one with a changed reply.
    std::optional<json::Value> stored;  // the donor's reply for the window (none: no donor)
    bool model_allowed;
    bool no_frames;
    std::string expected;
    std::vector<std::string> files;
    std::string written_title;
  };
  const std::vector<std::string> fresh = {"model-output.json", "result.json"};
  // The second row forbids the model and still succeeds, so reuse does not depend on that
  // permission; its reply cites frame-000009 and leaves an extra adjustments.json. A stored reply
  // that is refused falls through to the model when allowed, and otherwise fails the call.
  for (const Row& r : std::vector<Row>{
           {"reused", reply("earlier"), true, false, "reused=true ok", {"model-output.json", "result.json", "reused.json"},
            "earlier"},
           {"reused with notes", reply("earlier", R"(["frame-000009"])"), false, false, "reused=true ok",
            {"adjustments.json", "model-output.json", "result.json", "reused.json"}, "earlier"},
           {"no donor: the model", std::nullopt, true, false, "reused=false ok", fresh, "fresh"},
           {"stored reply refused: the model", json::Value("not a reply"), true, false, "reused=false ok", fresh, "fresh"},
           {"stored reply refused, no model", json::Value("not a reply"), false, false,
            "reuse_unmatched 已有理解的窗口与当前不一致", {}, ""},
           {"window without frames", std::nullopt, true, true, "reused=false sampling_unavailable 该窗口没有可用画面", {}, ""},
       }) {
    SCOPED_TRACE(r.label);
    Scene s;
    WindowRequest request = s.request(r.model_allowed);
    Donor donor = s.donor;
    if (r.stored) donor.windows["window-000001"].reply = *r.stored;
    if (r.no_frames) {
      request.context.frames.clear();
      donor.windows["window-000001"].frames.clear();
    }
    ScriptedModel model(reply("fresh"));
    auto done = zo_understanding_agent::describe::describe_window(s.data.files(), request, model,
                                                                  r.stored ? &donor : nullptr);
    EXPECT_EQ(outcome(done), r.expected);
    // The list must match exactly, so the last two rows also prove that a window without a result
    // leaves no file behind.
    EXPECT_EQ(files_in(s.window_folder()), r.files);
    // Rows without a title wrote no result.json, so there is nothing further to read.
    if (r.written_title.empty()) continue;
    auto segment = zo_contracts::from_json<zo_contracts::visual::VisualSegment>(read_text(s.window_folder() / "result.json"));
    ASSERT_TRUE(segment.has_value());
    EXPECT_EQ(segment->output.title, r.written_title);
    if (done && done->reused) {
      // Compared as parsed values, so spacing does not matter. The origin reads as project, asset
      // and run of the earlier understanding, and the versions are those of the donor, not of the
      // current request.
      EXPECT_EQ(*json::parse_value(read_text(s.window_folder() / "reused.json")),
                *json::parse_value(fmt::format(R"({{"from": "{}/a1/r1", "versions": {{"model": "m", "provider": "p", "tool": "0.2.0"}}}})", s.pa)));
      // The first row allows the model, yet a usable stored reply must keep it from being asked.
      EXPECT_TRUE(model.asked.empty());
    }
  }
}

TEST(Describe, FrameImageOutsideTheArtifactsIsNeverSent) {
  struct Row {
    const char* label;
    // A function rather than a string, because the second path contains a project id that exists
    // only once the row's Scene has been built.
    std::function<std::string(const Scene&)> path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"outside the artifacts", [](const Scene&) { return std::string("config/paths.json"); },
       "reused=false invalid_path 只能读取项目媒体产物"},
      {"another project's frame",
       [](const Scene& s) { return "data/artifacts/" + s.pa + "/visual/a1/r1/frames/1.jpg"; },
       "reused=false invalid_path 产物不在项目内"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Scene s;
    WindowRequest request = s.request();
    // One bad frame is enough to refuse the whole window; the other frames keep their paths.
    request.context.frames[0].sample.image_path = row.path(s);
    ScriptedModel model(reply("fresh"));
    auto done = zo_understanding_agent::describe::describe_window(s.data.files(), request, model, nullptr);
    const std::string got = outcome(done);
    // Only the start is compared, which leaves the error free to add details after the message.
    EXPECT_TRUE(got.starts_with(row.expected)) << got;
    // The path check has to come before the model call, since by then the image would already have
    // been handed over.
    EXPECT_TRUE(model.asked.empty());
  }
}

TEST(Describe, FinishBuildsTheResultDocument) {
  struct Row {
    std::string label;
    zo_contracts::MediaKind kind;
    std::vector<std::string> titles;  // one window each
    std::uint64_t reused;
    std::string summary, versions, parameters;
  };
  // In the first row the ideographic and plain spaces are trimmed and the empty title is dropped,
  // leaving "first；third". With 3 of 5 windows reused, the request's own versions stay and the
  // origin and share are added; with 1 of 1, the donor's versions and parameters replace them, so
  // no pi entry remains. A photo uses its description untrimmed: " only " plus " description"
  // keeps both inner spaces.
  for (const Row& r : std::vector<Row>{
           {"video titles trimmed and joined", zo_contracts::MediaKind::video, {"\u3000 first ", "", "third"}, 0,
            "first；third", R"({"model":"own","pi":"1.5.1","provider":"own","tool":"0.2.0"})", "own"},
           {"some windows reused", zo_contracts::MediaKind::video, {"a", "b", "c", "d", "e"}, 3, "a；b；c；d；e",
            R"({"model":"own","pi":"1.5.1","provider":"own","reused_from":"ta/a1/r1","reused_windows":"3/5","tool":"0.2.0"})",
            "own"},
           {"every window reused, donor without pi", zo_contracts::MediaKind::video, {"a"}, 1, "a",
            R"({"model":"m","provider":"p","reused_from":"ta/a1/r1","reused_windows":"1/1","tool":"0.2.0"})", "donor"},
           {"photo", zo_contracts::MediaKind::image, {" only "}, 0, " only  description",
            R"({"model":"own","pi":"1.5.1","provider":"own","tool":"0.2.0"})", "own"},
       }) {
    SCOPED_TRACE(r.label);
    DataRoot data;
    MediaAsset asset = video_asset("a1");
    asset.info.kind = r.kind;
    const std::string task = data.project("b", {asset});
    FinishRequest request;
    request.task = task;
    request.asset = asset;
    request.run_id = "r9";
    request.visual.provider = "own";
    request.visual.model = "own";
    // No tool entry is given here or in the donor, yet each expected text has one: finish adds it.
    request.versions = {{"model", "own"}, {"provider", "own"}, {"pi", "1.5.1"}};
    request.reused = r.reused;
    const fs::path run = data.artifacts(task) / "visual" / "a1" / "r9";
    for (std::size_t i = 0; i < r.titles.size(); ++i) {
      VisualContext c;
      // Ids count from 0, padded to six digits, and also name the window's folder. The request
      // carries only contexts, so finish can learn the titles only from the result.json files
      // written below.
      c.window_id = fmt::format("window-{:06}", i);
      request.contexts.push_back(c);
      zo_contracts::visual::VisualSegment segment;
      segment.id = c.window_id;
      segment.output.title = r.titles[i];
      segment.output.description = r.titles[i] + " description";
      write_record(run / "windows" / c.window_id / "result.json", segment);
    }
    // Only the first window's record goes through keep_compressed, so rows with several windows
    // mix it with records left as written.
    keep_compressed(run / "windows" / "window-000000" / "result.json");
    Donor donor;
    donor.task = "ta";
    donor.asset_id = "a1";
    donor.run_id = "r1";
    // A plain string serves as a marker: the check on doc->parameters below tells the donor's
    // parameters from the request's by is_string alone.
    donor.parameters = json::Value("donor");
    donor.versions = {{"model", "m"}, {"provider", "p"}};
    // The donor is passed even when no window was reused, and the rows with a count of 0 show that
    // it then leaves no trace in the versions.
    auto doc = zo_understanding_agent::describe::finish(data.files(), request, &donor);
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    const auto& result = std::get<zo_contracts::visual::VisualResult>(doc->data.result);
    EXPECT_EQ(result.asset_summary, r.summary);
    // A video lists every window, including the one whose empty title was left out of the summary:
    // three ids for two joined titles. A photo lists one.
    EXPECT_EQ(result.summary_segment_ids.size(), r.kind == zo_contracts::MediaKind::image ? 1u : r.titles.size());
    json::Value versions = json::Value::object();
    for (const auto& [k, v] : doc->versions) versions.set(k, v);
    EXPECT_EQ(*json::write_value(versions), r.versions);
    EXPECT_EQ(doc->parameters.is_string() ? "donor" : "own", r.parameters);
    // The file on disk must read back equal to the returned document, so nothing may be changed in
    // one without the other.
    auto stored = zo_contracts::from_json<zo_contracts::analysis::AnalysisDocument>(read_text(run / "result.json"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, *doc);
  }
}

TEST(Describe, FinishWithoutWindowsIsRefused) {
  DataRoot data;
  MediaAsset photo = video_asset("p1");
  photo.info.kind = zo_contracts::MediaKind::image;
  FinishRequest request;
  request.task = data.project("b", {photo});
  request.asset = photo;
  request.run_id = "r9";
  // With no contexts there is nothing to summarize: finish must return an error and must not leave
  // a result.json that could pass for a finished run.
  auto doc = zo_understanding_agent::describe::finish(data.files(), request, nullptr);
  ASSERT_FALSE(doc.has_value());
  EXPECT_FALSE(fs::exists(data.artifacts(request.task) / "visual" / "p1" / "r9" / "result.json"));
}

TEST(Describe, WindowDoneJsonForms) {
  struct Row {
    std::string text, expected;
  };
  // Input may be an object or an array holding the flag and then the result, but output is in
  // object form. The result needs exactly one key, Ok or Err: both, neither or an unknown one is
  // refused, as are a missing reused flag and a repeated one.
  for (const Row& r : std::vector<Row>{
           {R"({"reused": true, "result": {"Ok": "data/x.json"}})", R"({"reused":true,"result":{"Ok":"data/x.json"}})"},
           {R"([false, {"Err": {"code": "c", "message": "m", "details": null}}])",
            R"({"reused":false,"result":{"Err":{"code":"c","message":"m","details":null}}})"},
           {R"({"reused": true, "result": {"Ok": "a", "Err": {"code": "c", "message": "m", "details": null}}})", "refused"},
           {R"({"reused": true, "result": {}})", "refused"},
           {R"({"reused": true, "result": {"Maybe": 1}})", "refused"},
           {R"({"result": {"Ok": "a"}})", "refused"},
           {R"({"reused": true, "reused": false, "result": {"Ok": "a"}})", "refused"},
       }) {
    SCOPED_TRACE(r.text);
    auto done = zo_contracts::from_json<WindowDone>(r.text);
    // Writing the parsed value back checks both directions at once, and a parse error of whatever
    // kind becomes "refused".
    EXPECT_EQ(done ? *zo_contracts::to_json(*done) : "refused", r.expected);
  }
}

}  // namespace
}  // namespace zo_understanding_agent_visual_test
