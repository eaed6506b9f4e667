/*
 * Pins down the JSON forms of a script fill from the inside out: candidate, beat, then the whole
 * script. The form tables feed objects and arrays to `check_forms` and state the text written back
 * or the error. Unlike plan details, these records refuse unknown keys, and the error lists the
 * accepted ones. The last test builds a fill in memory, compares its pretty text with `kFullFill`
 * and reads that text back to an equal value.
 */
#include <limits>

#include <gtest/gtest.h>

#include "zo_contracts/creative/fill.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_test::check_forms;

// The accepted keys in the order the error text gives them, which is also the order of elements in
// the array form.
const char* const kCandidateKeys =
    "one of `id`, `asset_id`, `window_id`, `source_in_us`, `source_out_us`, `image_duration_us`, `reason`, `fit`, "
    "`steps`, `speed`, `manual`";

// The canonical written form of a candidate with its optional members unset. `image_duration_us`
// and `steps` are written as null, whereas an unset `speed` and a false `manual` leave no key at
// all.
const std::string kCand =
    R"({"id":"c1","asset_id":"a1","window_id":"w1","source_in_us":0,"source_out_us":2000000,)"
    R"("image_duration_us":null,"reason":"r","fit":"good","steps":null})";

// Drops the closing brace of `kCand`, appends the extra members and closes the object again.
// `tail` must therefore begin with a comma.
std::string cand_with(std::string_view tail) { return kCand.substr(0, kCand.size() - 1) + std::string(tail) + "}"; }

TEST(BeatCandidate, Forms) {
  // Left without its closing brace so that `input` can append members. It also omits
  // `image_duration_us` and `steps`, which shows that both may be absent on reading.
  const char* in =
      R"({"id":"c1","asset_id":"a1","window_id":"w1","source_in_us":0,"source_out_us":2000000,"reason":"r","fit":"good")";
  auto input = [&](std::string_view more) { return std::string(in) + std::string(more) + "}"; };
  // The strings made by `input` are temporaries that live until the end of this whole call, so
  // their `c_str()` pointers stay valid while the rows are checked. In array form the last three
  // elements may be left off: 8 are enough, 7 are not, yet the error still speaks of 11. Null is
  // accepted for `speed` but not for `manual`, and an integer speed of 1 is written as 1.0.
  check_forms<BeatCandidate>({
      {input("").c_str(), kCand},
      {input(R"(,"manual":false,"speed":null)").c_str(), kCand},
      {input(R"(,"manual":true)").c_str(), cand_with(R"(,"manual":true)")},
      {input(R"(,"speed":1)").c_str(), cand_with(R"(,"speed":1.0)")},
      {input(R"(,"speed":0.5,"steps":2,"manual":true)").c_str(),
       R"({"id":"c1","asset_id":"a1","window_id":"w1","source_in_us":0,"source_out_us":2000000,)"
       R"("image_duration_us":null,"reason":"r","fit":"good","steps":2,"speed":0.5,"manual":true})"},
      {R"(["c1","a1","w1",0,2000000,null,"r","good"])", kCand},
      {R"(["c1","a1","w1",0,0,3000000,"r","weak",1,0.5,true])",
       R"({"id":"c1","asset_id":"a1","window_id":"w1","source_in_us":0,"source_out_us":0,)"
       R"("image_duration_us":3000000,"reason":"r","fit":"weak","steps":1,"speed":0.5,"manual":true})"},
      {R"(["c1","a1","w1",0,2000000,null,"r"])", "invalid length 7, expected struct BeatCandidate with 11 elements"},
      {R"(["c1","a1","w1",0,2000000])", "invalid length 5, expected struct BeatCandidate with 11 elements"},
      {input(R"(,"claim_indices":[1])").c_str(), std::string("unknown field `claim_indices`, expected ") + kCandidateKeys},
      {input(R"(,"manual":null)").c_str(), "invalid type: null, expected a boolean"},
      {R"({"id":"c1","asset_id":"a1","window_id":"w1","source_in_us":0,"source_out_us":2000000,"reason":"r","fit":"ok"})",
       "unknown variant `ok`, expected `good` or `weak`"},
      {R"({"id":"c1","asset_id":"a1","window_id":"w1","source_in_us":0,"source_out_us":2000000,"reason":"r"})",
       "missing field `fit`"},
      {input(R"(,"steps":-1)").c_str(), "invalid value: integer `-1`, expected u32"},
  });
}

// JSON has no infinity, so the speed is written as null. The key still appears because the member
// holds a value, and reading null back leaves it unset. A non-finite speed thus does not survive a
// round trip.
TEST(BeatCandidate, NonFiniteSpeedIsWrittenAsNull) {
  BeatCandidate c;
  c.speed = std::numeric_limits<double>::infinity();
  auto w = json::write(c);
  ASSERT_TRUE(w);
  EXPECT_NE(w->find(R"("speed":null)"), std::string::npos);
  auto back = json::parse<BeatCandidate>(*w);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->speed);
}

// Only `beat_id` is required, in both object and array form, and `slot` defaults to 0. Leaving a
// key out is not the same as giving null: `slot` and `candidates` may be absent but reject null,
// while `recommended`, `gap` and `agent_recommended` accept it. A gap without `suggestion` gets an
// empty string, which is then written out.
TEST(BeatFill, Forms) {
  const std::string min = R"({"beat_id":"b1","slot":0,"recommended":null,"candidates":[],"gap":null})";
  check_forms<BeatFill>({
      {R"({"beat_id":"b1"})", min},
      {R"(["b1"])", min},
      {R"({"beat_id":"b1","recommended":null,"gap":null,"agent_recommended":null})", min},
      {R"({"beat_id":"b1","agent_recommended":"c1"})",
       R"({"beat_id":"b1","slot":0,"recommended":null,"candidates":[],"gap":null,"agent_recommended":"c1"})"},
      {R"({"beat_id":"b1","candidates":null})", "invalid type: null, expected a sequence"},
      {R"({"beat_id":"b1","slot":null})", "invalid type: null, expected u32"},
      {R"({"beat_id":"b1","slot":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"beat_id":"b1","slot":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"beat_id":"b1","gap":{"need":"n","why":"w"}})",
       R"({"beat_id":"b1","slot":0,"recommended":null,"candidates":[],"gap":{"need":"n","why":"w","suggestion":""}})"},
      {R"({"beat_id":"b1","gap":["n"]})", "invalid length 1, expected struct PlanGap with 3 elements"},
      {R"({"beat_id":"b1","gap":{"need":"n","why":"w","suggestion":null}})", "invalid type: null, expected a string"},
      {R"({"beat_id":"b1","gap":{"need":"n","why":"w","x":1}})",
       "unknown field `x`, expected one of `need`, `why`, `suggestion`"},
      {R"({"beat_id":"b1","gap":"none"})", "invalid type: string \"none\", expected struct PlanGap"},
      {R"({"beat_id":"b1","manual":true})",
       "unknown field `manual`, expected one of `beat_id`, `slot`, `recommended`, `candidates`, `gap`, "
       "`agent_recommended`"},
      {R"([])", "invalid length 0, expected struct BeatFill with 6 elements"},
  });
}

TEST(ScriptFill, Forms) {
  check_forms<ScriptFill>({
      {R"({"beats":[]})", R"({"beats":[]})"},
      {R"([[]])", R"({"beats":[]})"},
      {R"({})", "missing field `beats`"},
      {R"(["x"])", "invalid type: string \"x\", expected a sequence"},
      {R"([])", "invalid length 0, expected struct ScriptFill with 1 element"},
      {R"({"beats":[],"notes":1})", "unknown field `notes`, expected `beats`"},
  });
}

// Compared byte for byte, so the two-space indent, the key order and the missing final newline all
// matter. The two beats differ in which optional keys appear: `agent_recommended` is only in the
// first, and `speed` and `manual` each show up in just one candidate.
const char* const kFullFill = R"({
  "beats": [
    {
      "beat_id": "b1",
      "slot": 0,
      "recommended": "b1-0-manual-1",
      "candidates": [
        {
          "id": "b1-0-a",
          "asset_id": "a1",
          "window_id": "w1",
          "source_in_us": 1000000,
          "source_out_us": 3500000,
          "image_duration_us": null,
          "reason": "wide opening",
          "fit": "good",
          "steps": 2,
          "speed": 0.5
        },
        {
          "id": "b1-0-manual-1",
          "asset_id": "a2",
          "window_id": "w4",
          "source_in_us": 0,
          "source_out_us": 0,
          "image_duration_us": 2000000,
          "reason": "user pick",
          "fit": "weak",
          "steps": null,
          "manual": true
        }
      ],
      "gap": null,
      "agent_recommended": "b1-0-a"
    },
    {
      "beat_id": "b2",
      "slot": 1,
      "recommended": null,
      "candidates": [],
      "gap": {
        "need": "boat at sunset",
        "why": "no such footage",
        "suggestion": ""
      }
    }
  ]
})";

TEST(ScriptFill, GoldenPrettyText) {
  ScriptFill f;
  BeatFill b1;
  b1.beat_id = "b1";
  b1.recommended = "b1-0-manual-1";
  b1.agent_recommended = "b1-0-a";
  // The members are filled by position, so reordering the struct's fields changes what these
  // values mean. The closing `false` is `manual`, which is why the expected text has no such key
  // here.
  b1.candidates.push_back({"b1-0-a", "a1", "w1", 1'000'000, 3'500'000, std::nullopt, "wide opening", Fit::good, 2, 0.5, false});
  b1.candidates.push_back({"b1-0-manual-1", "a2", "w4", 0, 0, 2'000'000, "user pick", Fit::weak, std::nullopt, std::nullopt, true});
  BeatFill b2;
  b2.beat_id = "b2";
  b2.slot = 1;
  b2.gap = PlanGap{"boat at sunset", "no such footage", ""};
  f.beats = {b1, b2};
  auto pretty = to_json_pretty(f);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, kFullFill);
  // Fills are read from a parsed value.
  auto v = json::parse_value(kFullFill);
  ASSERT_TRUE(v);
  // Reading takes two steps, text to generic value and then value to record, so a failure shows
  // which of them broke.
  auto back = from_json_value<ScriptFill>(*v);
  ASSERT_TRUE(back) << back.error().to_string();
  // Compares the whole structure, so the omitted keys must return as the same defaults that `f`
  // holds.
  EXPECT_EQ(*back, f);
}

}  // namespace
