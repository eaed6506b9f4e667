// The effect report of a planning run: transcript totals and timings, refusals, program notes,
// and the mechanical checks of the delivered candidates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zo_contracts/json/value.hpp"
#include "zo_creative_agent/fill_tidy.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/creative/effect_report.hpp"

namespace {

namespace json = zo_contracts::json;
using zo_contracts::creative::BeatCandidate;
using zo_contracts::creative::BeatFill;
using zo_contracts::creative::CatalogAsset;
using zo_contracts::creative::CatalogWindow;
using zo_contracts::creative::PlanCatalog;
using zo_contracts::creative::ScriptFill;
using zo_workflows::effect_report::effect_report;
using zo_workflows::effect_report::FrameTimes;

// A text that does not parse is reported and gives a default value, so the comparison it was meant
// for still runs.
json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// One value per text, in transcript order. The order matters, because results are matched to calls
// and a later result replaces an earlier one.
std::vector<json::Value> lines(std::initializer_list<std::string_view> texts) {
  std::vector<json::Value> out;
  for (auto t : texts) out.push_back(parse(t));
  return out;
}

// Takes each window as an id and a start and makes it two seconds long: a start of 5'000'000 gives
// the range from 5 s to 7 s. The asset's duration is left unset.
CatalogAsset asset(std::string id, zo_contracts::MediaKind kind, std::vector<std::pair<std::string, std::int64_t>> windows) {
  CatalogAsset a;
  a.asset_id = std::move(id);
  a.kind = kind;
  for (auto& [wid, start] : windows) {
    CatalogWindow w;
    w.id = wid;
    w.range = {start, start + 2'000'000};
    a.windows.push_back(w);
  }
  return a;
}

BeatCandidate cand(std::string id, std::string asset_id, std::string window_id, std::int64_t in, std::int64_t out) {
  BeatCandidate c;
  c.id = std::move(id);
  c.asset_id = std::move(asset_id);
  c.window_id = std::move(window_id);
  c.source_in_us = in;
  c.source_out_us = out;
  return c;
}

// `recommended` is the id of one of the candidates, or empty when none stands out; the rest are
// counted as alternatives.
BeatFill slot(std::string beat, std::optional<std::string> recommended, std::vector<BeatCandidate> candidates) {
  BeatFill f;
  f.beat_id = std::move(beat);
  f.recommended = std::move(recommended);
  f.candidates = std::move(candidates);
  return f;
}

// Follows the keys down and returns a reference into `v`, so the result is valid no longer than
// the value passed in.
const json::Value& path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (auto k : keys) at = &(*at)[k];
  return *at;
}

TEST(EffectReport, EmptyInputsGiveZerosAndNullTimings) {
  // Counts start at zero, but the timings are null: an unmeasured time must not read as a time of
  // 0 ms. The elapsed time is given by the caller and stays 42.
  const auto report = effect_report({}, {}, {}, {}, "v7", 42);
  EXPECT_EQ(report, parse(R"({
    "beats": 0, "shots": 0, "prompt_version": "v7",
    "kept_from_previous": {"beats": 0, "candidates": 0},
    "chosen_this_run": {
      "recommended": {"candidates": 0, "photos": 0, "videos": 0, "read_window": 0, "at_window_start": 0,
                      "no_sampled_frame": 0, "sampled_frames_unknown": 0, "same_interval_as_another": 0},
      "alternatives": {"candidates": 0, "photos": 0, "videos": 0, "read_window": 0, "at_window_start": 0,
                       "no_sampled_frame": 0, "sampled_frames_unknown": 0, "same_interval_as_another": 0}},
    "program_notes": {},
    "coverage": {"understood_videos": 0, "understood_photos": 0, "videos_in_candidates": 0,
                 "photos_in_candidates": 0, "videos_recommended": 0, "photos_recommended": 0},
    "run": {"turns": 0, "get_window_calls": 0, "submit_fill_calls": 0, "refused_unread_window": 0,
            "refused_other": 0, "elapsed_ms": 42, "tokens_in": 0, "tokens_out": 0, "cost": 0.0,
            "model_ms": null, "tools_ms": null, "turn_times": null, "search_ms": null, "searches": null}})"));
  // The cost stays a floating value even when nothing was spent, so readers find one number type
  // in every report.
  EXPECT_TRUE(path(report, {"run", "cost"}).is_f64());
}

TEST(EffectReport, TranscriptCountsRefusalsNotesAndTimings) {
  // Call c1 has two results, and the second one counts: 7 ms and a window that was read. c6 has no
  // result at all. c7 is a failed get_window: it counts as a call, but neither as a refusal nor as
  // a read window.
  const auto transcript = lines({
      R"({"role": "system", "text": "ignored"})",
      R"({"role": "assistant", "turn": 1, "model_ms": 100,
          "usage": {"input": 10, "output": 5, "reasoning": 2, "cost": {"total": 0.25}},
          "tool_calls": [{"id": "c1", "name": "get_window", "arguments": {}},
                         {"id": "c2", "name": "submit_fill", "arguments": {"beats": [{"beat_id": "b9"}]}}]})",
      R"({"role": "tool", "call_id": "c1", "ms": 1, "text": "stale"})",
      R"({"role": "tool", "call_id": "c1", "ms": 7, "text": "{\"asset_id\": \"v\", \"window\": {\"id\": \"w1\"}}",
          "searches": [{"need": "sea", "ms": 3}, {"need": "sky"}]})",
      R"({"role": "tool", "call_id": "c2", "is_error": true, "text": "窗口 w2 还没用 get_window 看过"})",
      R"({"role": "assistant", "turn": 2, "usage": {"input": "x", "output": 4, "cost": {"total": 1}},
          "tool_calls": [{"id": "c3", "name": "submit_fill", "arguments": {"beats": [{"beat_id": "b1"}]}},
                         {"id": "c4", "name": "submit_fill", "arguments": {"beats": [{"beat_id": "b2"}]}},
                         {"id": "c5", "name": "submit_fill", "arguments": {}},
                         {"id": "c6", "name": "submit_fill", "arguments": {"beats": [{"beat_id": "b3"}]}},
                         {"id": "c7", "name": "get_window"}]})",
      R"({"role": "tool", "call_id": "c3", "ms": 5, "is_error": false,
          "text": "{\"adjusted\": [\"候选 x 已移进窗口，区间重叠\", \"id 补全为 a1\", \"区间重叠，已去掉\", \"别的\", 3]}"})",
      R"({"role": "tool", "call_id": "c4", "text": "not json"})",
      R"({"role": "tool", "call_id": "c5", "is_error": true, "text": "参数不全"})",
      R"({"role": "tool", "call_id": "c7", "is_error": true, "text": "{\"asset_id\": \"v\", \"window\": {\"id\": \"w2\"}}"})",
  });
  // b1 and b2 were accepted, b3 had no result, b9 was refused: only b1 and b2 were chosen.
  PlanCatalog catalog;
  catalog.assets = {asset("v", zo_contracts::MediaKind::video, {{"w1", 0}, {"w2", 5'000'000}})};
  ScriptFill fill;
  // Window w1 runs from 0 s to 2 s and w2 from 5 s to 7 s. So b1 starts exactly at its window and
  // b2 starts half a second into its own.
  fill.beats = {slot("b1", "r", {cand("r", "v", "w1", 0, 1'000'000)}),
                slot("b2", "r", {cand("r", "v", "w2", 5'500'000, 6'000'000)}),
                slot("b3", "r", {cand("r", "v", "w2", 5'000'000, 6'000'000)}),
                slot("b9", std::nullopt, {cand("a", "v", "w1", 0, 1'000'000), cand("b", "v", "w1", 0, 1'000'000)})};
  const auto report = effect_report(fill, catalog, {}, transcript, "p", 9);

  // Tokens in are 10 because the text "x" is not a number; tokens out are 5 + 4 = 9 and the cost
  // 0.25 + 1 = 1.25. Turn 2 has no model time, so it gets no entry, and the 5 ms of its call c3
  // stay out of the tool time.
  EXPECT_EQ(report["run"], parse(R"({"turns": 2, "get_window_calls": 2, "submit_fill_calls": 5,
    "refused_unread_window": 1, "refused_other": 1, "elapsed_ms": 9, "tokens_in": 10, "tokens_out": 9,
    "cost": 1.25, "model_ms": 100, "tools_ms": 7, "search_ms": 3,
    "turn_times": [{"turn": 1, "model_ms": 100, "tools_ms": 7, "tokens_in": 10, "tokens_out": 5, "reasoning_tokens": 2}],
    "searches": [{"turn": 1, "tool": "get_window", "need": "sea", "ms": 3},
                 {"turn": 1, "tool": "get_window", "need": "sky", "ms": null}]})"));
  // The first category that a note names decides; a non-text note is "other".
  EXPECT_EQ(report["program_notes"],
            parse(R"({"moved_into_window": 1, "ids_completed": 1, "overlapping_dropped": 1, "other": 2})"));
  // One candidate of b3 and two of b9. A refused or unanswered submission does not make a beat
  // this run's choice.
  EXPECT_EQ(report["kept_from_previous"], parse(R"({"beats": 2, "candidates": 3})"));
  EXPECT_EQ(report["beats"], json::Value(4));
  // Shots count the entries of the fill, beats the different beat ids. Here no id repeats, so both
  // are 4.
  EXPECT_EQ(report["shots"], json::Value(4));
  // w1 was read (a refused get_window reads nothing); b1 starts at its window, b2 does not.
  EXPECT_EQ(report["chosen_this_run"]["recommended"],
            parse(R"({"candidates": 2, "photos": 0, "videos": 2, "read_window": 1, "at_window_start": 1,
                      "no_sampled_frame": 0, "sampled_frames_unknown": 2, "same_interval_as_another": 0})"));
}

TEST(EffectReport, TimingsNeedModelTime) {
  // Tool times and searches alone do not make timings.
  const auto transcript = lines({
      R"({"role": "assistant", "turn": 1, "tool_calls": [{"id": "c1", "name": "search"}]})",
      R"({"role": "tool", "call_id": "c1", "ms": 4, "searches": [{"need": "n", "ms": 2}]})",
      R"({"role": "assistant", "turn": 2, "model_ms": -3})",
  });
  // The transcript holds 4 ms of tool time and 2 ms of search, but no usable model time, as a
  // negative one is ignored. All five values must then be null together, so that no partial timing
  // is shown.
  const auto report = effect_report({}, {}, {}, transcript, "p", 0);
  for (auto key : {"model_ms", "tools_ms", "search_ms", "turn_times", "searches"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(report["run"][key].is_null());
  }
  EXPECT_EQ(report["run"]["turns"], json::Value(2));
}

// Only an object is a transcript line: any other value counts for nothing, whatever it holds.
TEST(EffectReport, OnlyObjectsAreTranscriptLines) {
  // The arrays hold, by position, values that look like a message's fields. A reader that looked
  // up fields without checking for an object first could count them.
  const auto transcript = lines({
      R"(["assistant", 1, 100, {"input": 5}, [{"id": "c1", "name": "get_window"}]])",
      R"(["tool", null, null, null, null, "c1", 4])",
      R"("assistant")",
      R"(7)",
      R"({"role": "assistant", "turn": 2, "usage": {"input": 3}})",
  });
  const auto report = effect_report({}, {}, {}, transcript, "p", 0);
  // The number of assistant messages, not the highest turn number, which is 2 here.
  EXPECT_EQ(report["run"]["turns"], json::Value(1));
  EXPECT_EQ(report["run"]["tokens_in"], json::Value(3));
  EXPECT_EQ(report["run"]["get_window_calls"], json::Value(0));
  EXPECT_TRUE(report["run"]["model_ms"].is_null());
}

TEST(EffectReport, CandidateChecks) {
  PlanCatalog catalog;
  // Window w1 of "v" starts at 1 s, not 0, so starting at the window differs from starting at the
  // beginning of the footage.
  catalog.assets = {asset("v", zo_contracts::MediaKind::video, {{"w1", 1'000'000}}),
                    asset("nf", zo_contracts::MediaKind::video, {{"w1", 0}}),
                    asset("p", zo_contracts::MediaKind::image, {{"w1", 0}}),
                    asset("idle", zo_contracts::MediaKind::video, {{"w1", 0}}),
                    asset("kept", zo_contracts::MediaKind::image, {{"w1", 0}})};
  // "nf" has an entry without times, which must be told apart from "v", whose frames are known but
  // may miss a candidate.
  const FrameTimes frames = {{"v", {500'000, 2'000'000}}, {"nf", {}}};
  ScriptFill fill;
  fill.beats = {
      // The recommended candidate is listed last but checked first: the alternative with its
      // interval is the one counted as a repeat.
      slot("b1", "rec",
           {cand("alt", "v", "w1", 1'000'000, 2'000'000), cand("miss", "v", "nope", 0, 1), cand("rec", "v", "w1", 1'000'000, 2'000'000)}),
      // The frame at 2 s lies at the out point; none of 0.5 s and 2 s is within 1.2–1.9 s; an
      // asset with an empty list of frames is unknown.
      slot("b1", std::nullopt,
           {cand("late", "v", "w1", 1'200'000, 1'900'000), cand("empty", "nf", "w1", 1, 2), cand("photo", "p", "w1", 0, 1)}),
      slot("k", "kk", {cand("kk", "kept", "w1", 0, 1), cand("k2", "idle", "w1", 0, 1)}),
  };
  // Submits b1 alone, which covers both entries with that beat id; "k" is left as kept from
  // before. No get_window call is made, so no window counts as read.
  const auto transcript = lines({
      R"({"role": "assistant", "tool_calls": [{"id": "s", "name": "submit_fill", "arguments": {"beats": [{"beat_id": "b1"}]}}]})",
      R"({"role": "tool", "call_id": "s", "text": "{}"})",
  });
  const auto report = effect_report(fill, catalog, frames, transcript, "p", 0);
  // "miss" names an unknown window and counts as a candidate but as neither photo nor video. "rec"
  // and "alt" run from 1 s to 2 s, and the frame at 2 s counts for them, so the out point is
  // included; "late" is the one without a frame. The photo also starts at its window's start, yet
  // only videos are checked for that.
  EXPECT_EQ(report["chosen_this_run"], parse(R"({
    "recommended": {"candidates": 1, "photos": 0, "videos": 1, "read_window": 0, "at_window_start": 1,
                    "no_sampled_frame": 0, "sampled_frames_unknown": 0, "same_interval_as_another": 0},
    "alternatives": {"candidates": 5, "photos": 1, "videos": 3, "read_window": 0, "at_window_start": 1,
                     "no_sampled_frame": 1, "sampled_frames_unknown": 1, "same_interval_as_another": 1}})"));
  EXPECT_EQ(report["kept_from_previous"], parse(R"({"beats": 1, "candidates": 2})"));
  // Two entries share b1, so three shots make two beats.
  EXPECT_EQ(report["beats"], json::Value(2));
  EXPECT_EQ(report["shots"], json::Value(3));
  // Coverage looks at the whole fill, kept entries included: "idle" and "kept" appear through "k",
  // and "kept" is the recommended photo. Photos and videos are counted per asset, so the three
  // candidates from "v" make one video.
  EXPECT_EQ(report["coverage"], parse(R"({"understood_videos": 3, "understood_photos": 2, "videos_in_candidates": 3,
    "photos_in_candidates": 2, "videos_recommended": 1, "photos_recommended": 1})"));
}

// The notes the agent's tidying writes are counted under their categories: the report and the
// tidying share each note's marker.
TEST(EffectReport, CountsTheNotesOfATidiedFill) {
  PlanCatalog catalog;
  catalog.assets = {asset("clip-a1b2", zo_contracts::MediaKind::video, {{"w-sea", 10'000'000}})};
  // Set by hand because the helper leaves the duration out. Thirty seconds leaves ample footage
  // around the window from 10 s to 12 s.
  catalog.assets[0].duration_us = 30'000'000;
  // c1's asset id is typed short; c2 starts before its window [10 s, 12 s) and, moved in, takes
  // footage the recommended c1 takes.
  ScriptFill fill;
  fill.beats = {slot("b1", "c1", {cand("c1", "clip-a1", "w-sea", 10'000'000, 11'000'000),
                                  cand("c2", "clip-a1b2", "w-sea", 9'000'000, 10'500'000)})};
  // Changes `fill` in place and returns one note per change. The report below is therefore given
  // the tidied fill together with the notes that explain it.
  const std::vector<std::string> notes = zo_creative_agent::repair_fill(fill, catalog, false, 0);
  // One note for the completed id, one for the move into the window and one for the overlap.
  // Checked first, so a change in the tidying is not mistaken for a change in the counting.
  ASSERT_EQ(notes.size(), 3u);

  // Wraps the notes the way a submit_fill reply carries them: as the list "adjusted" in an object.
  json::Value reply = json::Value::object();
  json::Value adjusted = json::Value::array();
  for (const auto& n : notes) adjusted.push(n);
  reply.set("adjusted", std::move(adjusted));
  json::Value call = parse(R"({"id": "s", "name": "submit_fill", "arguments": {"beats": [{"beat_id": "b1"}]}})");
  json::Value message = parse(R"({"role": "assistant"})");
  message.set("tool_calls", json::Value(json::Array{call}));
  json::Value result = parse(R"({"role": "tool", "call_id": "s"})");
  // The reply goes in as written text and not as a nested value, because the report parses a tool
  // result's text to find the notes.
  result.set("text", json::write_value(reply).value());

  const auto report = effect_report(fill, catalog, {}, {message, result}, "p", 0);
  // A note whose wording no longer held its marker would be counted under "other" and fail this
  // comparison.
  EXPECT_EQ(report["program_notes"], parse(R"({"ids_completed": 1, "moved_into_window": 1, "overlapping_dropped": 1})"));
}

TEST(EffectReport, RecordedAsPlanFileAndEvent) {
  zo_test::workflows::Studio s;
  const auto report = effect_report({}, {}, {}, {}, "v1", 5);
  const auto folder = s.artifacts() / "plans" / "r1";
  // Writes the report to two places: a file in the plan's folder and an event in the run's log.
  // Both must hold the same value.
  zo_workflows::effect_report::record_effect_report(folder, report, s.run("r1"));
  EXPECT_EQ(parse(zo_test::workflows::read_text(folder / "effect-report.json")), report);
  const auto lines = s.event_lines("r1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["stage"], json::Value("creative_effect_report"));
  EXPECT_EQ(lines[0]["details"], report);

  // A folder that cannot hold the file loses the file, not the event.
  const auto blocked = s.artifacts() / "plans" / "r2";
  // A plain file already stands at the folder's path, so no report can be created beneath it.
  zo_test::workflows::write_text(blocked, "a file where the folder should be");
  zo_workflows::effect_report::record_effect_report(blocked, report, s.run("r2"));
  // The call gives back no error to check, so the event in the log is the evidence that recording
  // went on after the file was lost.
  EXPECT_EQ(s.event_lines("r2").size(), 1u);
}

}  // namespace
