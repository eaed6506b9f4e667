// The understanding panel of one asset from a hand-written stored visual result: which windows and
// moments it shows, where the times come from, its refusals, and the JSON forms of its records.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_search/catalog.hpp"
#include "zo_test/understood_assets.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/panel.hpp"
#include "zo_workflows/project_update.hpp"

namespace {

namespace json = zo_contracts::json;
namespace visual = zo_contracts::visual;
using zo_contracts::MediaAsset;
using zo_contracts::analysis::AnalysisTool;
using zo_workflows::backend::PanelMoment;
using zo_workflows::backend::PanelWindow;
using zo_workflows::backend::UnderstandingPanel;
using zo_test::workflows::Studio;
using zo_test::workflows::add_asset;
using zo_test::workflows::segment;
using zo_test::workflows::understand;

// Each test frame gets a source time that differs from its requested time, so a moment's time in
// an assertion shows which of the two the panel took: 110 rather than 100 for "e1".
visual::VisualFrameEvidence frame(std::string id, std::int64_t requested_us, std::int64_t source_us) {
  visual::VisualFrameEvidence e;
  e.id = std::move(id);
  e.sample.requested_time_us = requested_us;
  e.sample.source_time_us = source_us;
  return e;
}

TEST(UnderstandingPanel, WindowsAndMomentsFollowTheEvidence) {
  Studio s;
  // A photo: the media kind plays no part.
  MediaAsset a = add_asset(s, "a1", zo_contracts::MediaKind::image);

  visual::VisualResult result;
  result.asset_summary = "a walk by the sea";
  // The id "dup" appears twice on purpose. The expected moment time is 210, not 310, so the first
  // evidence entry with an id wins.
  result.evidence = {frame("e1", 100, 110), frame("dup", 200, 210), frame("dup", 300, 310), frame("e2", 400, 420)};
  visual::VisualSegment first = segment("w1", 0, 1'000'000);
  first.output.scene.highlight = 4;
  first.output.scene.highlight_reason = "waves";
  // Traced against the evidence, these five moments leave three. "nope" is skipped and "e2" gives
  // 420; the empty list and the lone "nope" have no time to take, so those moments are dropped;
  // "dup" gives 210; for "e1" before "e2" the first gives 110. The survivors keep this order, 420,
  // 210, 110, and are not sorted by time.
  first.output.scene.best_moments = {
      {{"nope", "e2"}, "the second id resolves"},
      {{}, "no evidence"},
      {{"dup"}, "shared id"},
      {{"e1", "e2"}, "first id decides"},
      {{"nope"}, "nothing resolves"},
  };
  visual::VisualSegment second = segment("w0", 1'000'000, 2'000'000);  // kept after w1, not sorted
  result.segments = {first, second};
  understand(s, a, "v1", result);

  auto panel = zo_workflows::backend::understanding_panel(s.editor(), s.project_id, "a1");
  ASSERT_TRUE(panel.has_value()) << panel.error().to_string();
  // The second window has no highlight or moments set, so it must come out with an empty optional,
  // an empty reason and an empty list instead of being left out.
  const UnderstandingPanel want{
      "v1",
      "a walk by the sea",
      {PanelWindow{"w1", {0, 1'000'000}, "title w1", "description w1", 4, "waves",
                   {{420, "the second id resolves"}, {210, "shared id"}, {110, "first id decides"}}},
       PanelWindow{"w0", {1'000'000, 2'000'000}, "title w0", "description w0", std::nullopt, "", {}}}};
  EXPECT_EQ(*panel, want);

  // The window without a highlight is the one written, because it pins the empty forms: the
  // highlight key stays with null and the moment list stays as []. The comparison is of exact
  // text, so the order of the keys counts too.
  auto text = zo_contracts::to_json(panel->windows[1]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"id":"w0","range":{"start_us":1000000,"end_us":2000000},"title":"title w0",)"
            R"("description":"description w0","highlight":null,"highlight_reason":"","best_moments":[]})");
}

TEST(UnderstandingPanel, ResultWithoutSegmentsGivesNoWindows) {
  Studio s;
  MediaAsset a = add_asset(s, "a1", zo_contracts::MediaKind::video);
  visual::VisualResult result;
  result.asset_summary = "nothing happens";
  understand(s, a, "v1", result);
  auto panel = zo_workflows::backend::understanding_panel(s.editor(), s.project_id, "a1");
  ASSERT_TRUE(panel.has_value()) << panel.error().to_string();
  // The parentheses around the expected value are needed: the preprocessor would split the braced
  // list at its commas and pass the macro too many arguments.
  EXPECT_EQ(*panel, (UnderstandingPanel{"v1", "nothing happens", {}}));
}

TEST(UnderstandingPanel, Refusals) {
  Studio s;
  MediaAsset understood = add_asset(s, "understood", zo_contracts::MediaKind::video);
  visual::VisualResult result;
  // One result serves three assets, so the rows below differ by what happened to the asset
  // afterwards and not by what was stored.
  result.segments = {segment("w1", 0, 1000)};
  understand(s, understood, "v1", result);
  add_asset(s, "plain", zo_contracts::MediaKind::video);
  MediaAsset changed = add_asset(s, "changed", zo_contracts::MediaKind::video);
  understand(s, changed, "v2", result);
  // The source is rewritten after understanding. The stored "v2" result is still on disk, but it
  // describes other bytes and must no longer be shown.
  zo_test::workflows::write_text(changed.source_path, "other bytes, another length");
  MediaAsset damaged = add_asset(s, "damaged", zo_contracts::MediaKind::video);
  understand(s, damaged, "v3", result);
  // Cutting the stored JSON short must give the same refusal as having no result, not a parsing
  // error that reaches the user.
  zo_test::workflows::write_text(s.artifacts() / "visual" / "damaged" / "v3" / "result.json", "{\"tool\": ");

  // Each row spoils one thing. The unknown project is asked for an asset that does exist
  // elsewhere, and "Understood" differs from a real id by one capital, so asset ids are matched
  // exactly.
  struct Row {
    const char* label;
    std::string project;
    std::string asset;
    const char* code;
    const char* message;
  } rows[] = {
      {"unknown project", "nope", "understood", "not_found", "记录不存在"},
      {"asset not in the project", s.project_id, "gone", "asset_not_found", "素材已不存在"},
      {"asset id differs in case", s.project_id, "Understood", "asset_not_found", "素材已不存在"},
      {"never understood", s.project_id, "plain", "not_found", "这份素材还没有可用的理解结果"},
      {"source changed since", s.project_id, "changed", "not_found", "这份素材还没有可用的理解结果"},
      {"result that does not read", s.project_id, "damaged", "not_found", "这份素材还没有可用的理解结果"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto panel = zo_workflows::backend::understanding_panel(s.editor(), row.project, row.asset);
    ASSERT_FALSE(panel.has_value());
    EXPECT_EQ(panel.error().code, row.code);
    EXPECT_EQ(panel.error().message, row.message);
  }
}

TEST(UnderstandingPanel, RecordsReadFromJson) {
  // The highlight is empty here so that a missing key and an explicit null can both be compared
  // with the same window.
  const PanelWindow window{"w", {1, 2}, "t", "d", std::nullopt, "r", {{5, "y"}}};
  // A record reads from an object or from an array in field order, and the range and moments
  // inside it may use either form. Unknown keys such as "extra" are ignored and a missing
  // highlight reads as none, but a missing title or a repeated key is an error.
  struct Row {
    const char* label;
    const char* text;
    std::optional<PanelWindow> want;
    const char* error;  // part of the reading error when `want` is none
  } rows[] = {
      {"highlight key left out", R"({"id":"w","range":{"start_us":1,"end_us":2},"title":"t","description":"d",)"
                                 R"("highlight_reason":"r","best_moments":[{"time_us":5,"why":"y"}],"extra":1})",
       window, ""},
      {"array of seven", R"(["w",{"start_us":1,"end_us":2},"t","d",null,"r",[[5,"y"]]])", window, ""},
      {"highlight given", R"(["w",[1,2],"t","d",3,"r",[]])",
       PanelWindow{"w", {1, 2}, "t", "d", 3, "r", {}}, ""},
      {"missing title", R"({"id":"w","range":[1,2],"description":"d","highlight_reason":"r","best_moments":[]})",
       std::nullopt, "missing field `title`"},
      {"repeated id", R"({"id":"w","id":"x"})", std::nullopt, "duplicate field `id`"},
      {"wrong kind", R"("w")", std::nullopt, "struct PanelWindow"},
      {"moment of the wrong kind", R"(["w",[1,2],"t","d",null,"r",[7]])", std::nullopt, "struct PanelMoment"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto read = zo_contracts::from_json<PanelWindow>(row.text);
    if (row.want) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(*read, *row.want);
    } else {
      ASSERT_FALSE(read.has_value());
      // Only part of the details is matched, so the reader may add a position or other context.
      // The fallback to an empty string turns absent details into a failed expectation.
      EXPECT_NE(read.error().details.value_or("").find(row.error), std::string::npos)
          << read.error().details.value_or("");
    }
  }
  auto panel = zo_contracts::from_json<UnderstandingPanel>(R"(["v1","s",[]])");
  ASSERT_TRUE(panel.has_value()) << panel.error().to_string();
  EXPECT_EQ(*panel, (UnderstandingPanel{"v1", "s", {}}));
  auto wrong = zo_contracts::from_json<UnderstandingPanel>("3");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().details.value_or("").find("struct UnderstandingPanel"), std::string::npos);
}

}  // namespace
