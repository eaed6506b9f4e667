/*
 * Covers reading a beat analysis and the small types around it, then cutting its cues and energy
 * sections to a chosen range. Analyses are parsed from text and written back through a generic
 * value, while tone and cue kind use the shared form checker. The range tests work in microseconds
 * and expect results counted from the start of the range.
 */
#include <gtest/gtest.h>

#include "zo_contracts/bgm/analysis.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::bgm;
using zo_test::check_forms;

// "beats.json" is read from its bytes and the analysis is written only into a value (the run's
// result): read text, write the value back as text.
std::string read_analysis(std::string_view text) {
  auto a = json::parse<BeatAnalysis>(text);
  // The position is removed from the message, so the expected errors below carry no line or
  // column.
  if (!a) return zo_test::strip_position(a.error().text());
  auto v = json::to_value(*a);
  if (!v) return "to_value failed";
  return *json::write_value(*v);
}

TEST(BeatAnalysis, ReadsBeatsJson) {
  // Just version and duration_us are required; the other fields take these defaults. Keys appear
  // in alphabetical order because the text is written from a generic value, not in the order used
  // by the array form.
  const std::string minimal =
      R"({"accents":[],"beats":[],"bpm":null,"bpm_confidence":0.0,"brightness":{"centroid_hz":0.0,"level":""},)"
      R"("duration_us":5,"energy":[],"grid":null,"notes":[],"start_us":0,"version":1})";
  // Array input follows the field order version, start_us, duration_us, so [1,0,5] equals the
  // minimal object. [1] reports length 2 because start_us at index 1 has a default and the first
  // field that cannot be filled is at index 2. Null is accepted for bpm and grid but refused for
  // beats and brightness. The last row shows that types are checked but not ranges: an end_us of
  // -1 is kept, and whole numbers in float fields come out as 120.0.
  struct Row {
    const char* input;
    std::string want;
  } rows[] = {
      {R"({"version":1,"duration_us":5})", minimal},
      {R"({"version":1,"duration_us":5,"bpm":null,"grid":null,"other":{"x":[1]}})", minimal},
      {R"([1,0,5])", minimal},
      {"{\"version\":1,\"duration_us\":5}\n  \t", minimal},
      {R"({"version":1,"duration_us":5} x)", "trailing characters"},
      {R"([1])", "invalid length 2, expected struct BeatAnalysis with 11 elements"},
      {R"({"duration_us":5})", "missing field `version`"},
      {R"({"version":1.0,"duration_us":5})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":-1,"duration_us":5})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"duration_us":5,"beats":null})", "invalid type: null, expected a sequence"},
      {R"({"version":1,"duration_us":5,"brightness":null})",
       "invalid type: null, expected struct Brightness"},
      {R"({"version":1,"duration_us":5,"grid":{"bpm":120,"period_us":500000,"offset_us":0,"residual_ms":1}})",
       "missing field `inlier_share`"},
      {R"({"version":1,"duration_us":5,"beats":[{"t_us":1.5,"strength":1}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"version":2,"start_us":-3,"duration_us":9,"bpm":120,"bpm_confidence":0.5,)"
       R"("beats":[{"t_us":500000,"strength":1}],"accents":[[100,0.25]],)"
       R"("energy":[{"start_us":0,"end_us":-1,"level":"mid","rms_db":-20}],"brightness":{"level":"dark","centroid_hz":900},)"
       R"("grid":[120,500000,3,1.5,0.9],"notes":["n"]})",
       R"({"accents":[{"strength":0.25,"t_us":100}],"beats":[{"strength":1.0,"t_us":500000}],"bpm":120.0,)"
       R"("bpm_confidence":0.5,"brightness":{"centroid_hz":900.0,"level":"dark"},"duration_us":9,)"
       R"("energy":[{"end_us":-1,"level":"mid","rms_db":-20.0,"start_us":0}],)"
       R"("grid":{"bpm":120.0,"inlier_share":0.9,"offset_us":3,"period_us":500000,"residual_ms":1.5},)"
       R"("notes":["n"],"start_us":-3,"version":2})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(read_analysis(r.input), r.want);
  }
}

TEST(AudioTone, Forms) {
  // Unknown keys are refused here, unlike in BeatAnalysis, which skips them. The source is free
  // text, while references and lyrics_imagery may be left out and become empty.
  check_forms<AudioTone>({
      {R"({"description":"d","source":"anything"})",
       R"({"description":"d","source":"anything","references":[],"lyrics_imagery":""})"},
      {R"(["d","local",["u"],"i"])", R"({"description":"d","source":"local","references":["u"],"lyrics_imagery":"i"})"},
      {R"({"description":"d"})", "missing field `source`"},
      {R"({"description":"d","source":"local","mood":"x"})",
       "unknown field `mood`, expected one of `description`, `source`, `references`, `lyrics_imagery`"},
      {R"(["d"])", "invalid length 1, expected struct AudioTone with 4 elements"},
  });
}

TEST(CueKind, Forms) {
  // The name may also come as an object with that single key and a null value, but it is written
  // as a plain string. Matching is case-sensitive.
  check_forms<CueKind>({
      {R"("accents")", R"("accents")"},
      {R"({"accents":null})", R"("accents")"},
      {R"("Beats")", "unknown variant `Beats`, expected `beats` or `accents`"},
      {R"({"accents":1})", "invalid type: integer `1`, expected unit"},
  });
}

TEST(CuesIn, StrictlyInsideAndShifted) {
  BeatAnalysis a;
  // With the range 10 s to 20 s, the beats on both limits are dropped along with those outside.
  // The beat at 12.5 s remains and becomes 2.5 s, its strength unchanged.
  a.beats = {{9'000'000, 1}, {10'000'000, 2}, {12'500'000, 3}, {20'000'000, 4}, {25'000'000, 5}};
  a.accents = {{11'000'000, 0.5}};
  EXPECT_EQ(cues_in(a, CueKind::beats, 10'000'000, 20'000'000),
            (std::vector<CuePoint>{{2'500'000, 3}}));
  EXPECT_EQ(cues_in(a, CueKind::accents, 10'000'000, 20'000'000), (std::vector<CuePoint>{{1'000'000, 0.5}}));
  // A beat lies exactly at 20 s, but a range of zero length has no inside, so the result is empty.
  EXPECT_TRUE(cues_in(a, CueKind::beats, 20'000'000, 20'000'000).empty());
}

TEST(EnergyIn, OverlappingSectionsCutToTheRange) {
  const std::vector<EnergySection> energy = {
      {0, 8'000'000, "low", -30}, {8'000'000, 11'000'000, "high", -10}, {11'000'000, 30'000'000, "mid", -20}};
  // The high section, 8 s to 11 s, is cut to 10 s to 11 s and shifted to 0 to 1 s. The mid section
  // loses its part after 15 s and becomes 1 s to 5 s. The low one ended at 8 s and drops out.
  EXPECT_EQ(energy_in(energy, 10'000'000, 15'000'000),
            (std::vector<EnergySection>{{0, 1'000'000, "high", -10}, {1'000'000, 5'000'000, "mid", -20}}));
  // A section that ends where the range starts does not overlap it.
  EXPECT_EQ(energy_in(energy, 8'000'000, 9'000'000), (std::vector<EnergySection>{{0, 1'000'000, "high", -10}}));
}

}  // namespace
