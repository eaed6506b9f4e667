/*
 * Covers the JSON forms of a timeline and the fingerprint computed from it. The form cases
 * establish which fields may be absent and what each bad value reports. The fingerprint tests then
 * fix exact hashes, so a change in key order, number format or omission rules of the compact text
 * shows up as a different hash. They also separate the fields that count towards the fingerprint
 * from those that do not.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zo_contracts/timeline.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using zo_test::FormCase;
using zo_test::check_forms;

// Already in the exact written form, so it can stand in both the input and the expected text.
const std::string kOut = R"({"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}})";
// The gain is spelled -12.0 because that is how it is written back; -12 would read the same but
// break the comparison.
const std::string kBgm = R"({"asset_id":"s","in_us":0,"out_us":5000000,"gain_db":-12.0,"fade_in_us":500000,"fade_out_us":500000})";

TEST(Timeline, JsonForms) {
  const std::string base = R"("project_id":"p","version":3,"output":)" + kOut + R"(,"clips":[])";
  // In array form the first four elements are required, while bgm and original_audio_muted may be
  // left off, although the length error names all six. A null bgm and a false mute flag are not
  // written back. Keys are case-sensitive: "Version" is skipped as unknown, and without "version"
  // the read fails. A frame rate with den 0 and a width of 0 are still read, because parsing does
  // not validate the profile.
  const FormCase cases[] = {
      {"{" + base + "}", "{" + base + "}"},
      {"{" + base + R"(,"bgm":null,"original_audio_muted":false})", "{" + base + "}"},
      {"{" + base + R"(,"bgm":)" + kBgm + R"(,"original_audio_muted":true})",
       "{" + base + R"(,"bgm":)" + kBgm + R"(,"original_audio_muted":true})"},
      {"{" + base + R"(,"Version":9,"extra":{"a":[1]}})", "{" + base + "}"},
      // Array forms, the profile and frame rate nested as arrays too.
      {R"(["p",3,[1920,1080,[30,1]],[]])", "{" + base + "}"},
      {R"(["p",3,[1920,1080,[30,1]],[],null])", "{" + base + "}"},
      {R"(["p",3,[1920,1080,[30,1]],[],null,true])", "{" + base + R"(,"original_audio_muted":true})"},
      {R"(["p",3,[1920,1080,[30,1]]])", "invalid length 3, expected struct Timeline with 6 elements at line 1 column 26"},
      {R"(["p",3,[1920,1080,[30,1]],[],null,false,1])", "trailing characters at line 1 column 41"},
      // Values the reader takes and the profile check refuses.
      {R"({"project_id":"p","version":4294967295,"output":{"width":0,"height":7,"frame_rate":{"num":30,"den":0}},"clips":[]})",
       R"({"project_id":"p","version":4294967295,"output":{"width":0,"height":7,"frame_rate":{"num":30,"den":0}},"clips":[]})"},
      // Errors.
      {R"({"project_id":"p","Version":1,"output":[2,2,[1,1]],"clips":[]})", "missing field `version` at line 1 column 62"},
      {R"({"project_id":"p","output":[2,2,[1,1]]})", "missing field `version` at line 1 column 39"},
      {R"({"bgm":null,"bgm":null})", "duplicate field `bgm` at line 1 column 17"},
      {R"({"original_audio_muted":false,"original_audio_muted":true})", "duplicate field `original_audio_muted` at line 1 column 52"},
      {R"({"original_audio_muted":null})", "invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"clips":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"project_id":7})", "invalid type: integer `7`, expected a string at line 1 column 15"},
      {R"({"output":{"width":2,"height":2,"frame_rate":"30/1"}})",
       "invalid type: string \"30/1\", expected struct Rational at line 1 column 51"},
      {R"({"output":{"width":2,"height":2,"frame_rate":30}})", "invalid type: integer `30`, expected struct Rational at line 1 column 47"},
      {R"({"output":[2,2]})", "invalid length 2, expected struct RenderProfile with 3 elements at line 1 column 15"},
      {R"({"output":[2,2,[1]]})", "invalid length 1, expected struct Rational with 2 elements at line 1 column 18"},
      {R"({"output":{"width":2,"frame_rate":[1,1]}})", "missing field `height` at line 1 column 40"},
      {R"({"bgm":"song"})", "invalid type: string \"song\", expected struct BgmClip at line 1 column 13"},
      {R"({"clips":[{"id":"c"}]})", "missing field `asset_id` at line 1 column 20"},
      {"[]", "invalid length 0, expected struct Timeline with 6 elements at line 1 column 2"},
      {"false", "invalid type: boolean `false`, expected struct Timeline at line 1 column 5"},
  };
  check_forms<Timeline>(cases, zo_test::Readings::text_round_trip);
}

TEST(Timeline, PathOfAFailingField) {
  auto r = json::parse<Timeline>(R"({"project_id":"p","version":1,"output":[2,2,[1,1]],"clips":[{},{"id":5}]})",
                                 {.track_path = true});
  // Both clips are bad, but reading stops at the first. The empty object lacks its required
  // fields, so the path ends at clips[0], and the wrong id type in the second clip is not reached.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "clips[0]");
}

TEST(Timeline, FingerprintVectors) {
  // The hash of no bytes is the FNV-1a 64-bit starting value; one byte checks the xor and multiply
  // step.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);

  Timeline empty{.project_id = "p", .output = {1920, 1080, {30, 1}}};
  EXPECT_EQ(*empty.fingerprint(), "42f1ef341bd81447");  // FNV-1a of [[],null,false]
  // project_id, version and output do not enter it.
  Timeline other = empty;
  // Changes all three excluded fields together, so a single comparison shows that none of them
  // affects the hash.
  other.project_id = "q";
  other.version = 9;
  other.output = {720, 1280, {25, 1}};
  EXPECT_EQ(*other.fingerprint(), *empty.fingerprint());

  // The first clip lists plan_ref before its id and the second is given as an array. The hash is
  // taken over the text written from the parsed timeline, so neither the input's key order nor its
  // form matters.
  auto full = json::parse<Timeline>(
      R"({"project_id":"p","version":2,"output":[1080,1920,[30,1]],"original_audio_muted":true,"bgm":)" + kBgm +
      R"(,"clips":[{"plan_ref":{"candidate_id":"k","beat_id":"b","run_id":"r"},"id":"c1","asset_id":"a1","source_in_us":0,"source_out_us":2000000,"timeline_start_us":0},)"
      R"(["c2","a2",0,0,2000000,3000000,null,{"duration_us":5,"slow_motion":true}]]})");
  ASSERT_TRUE(full) << full.error().text();
  // The hash of the compact text
  // [[{"id":"c1",...,"plan_ref":{...}},{"id":"c2",...,"retime":{"duration_us":5,"slow_motion":true}}],{"asset_id":"s",...},true].
  EXPECT_EQ(*full->fingerprint(), "05dcf8988996a74b");
  // The fingerprint above keeps its leading zero, so it is a fixed sixteen hex digits. From here
  // each variation starts from a fresh copy and differs from the full timeline in one field.
  auto changed = *full;
  changed.original_audio_muted = false;
  EXPECT_NE(*changed.fingerprint(), *full->fingerprint());
  changed = *full;
  // The second clip has a retime because its array form supplies one as the eighth element;
  // without it this access would be invalid.
  changed.clips[1].retime->slow_motion = false;
  EXPECT_NE(*changed.fingerprint(), *full->fingerprint());
}

TEST(Timeline, FingerprintOfAnUnwritableTimelineFails) {
  // JSON has no spelling for NaN, so the gain cannot be written and there is no text to hash. The
  // failure must come back as an error, not as a hash of partial text.
  Timeline t{.project_id = "p", .bgm = bgm::BgmClip{.asset_id = "s", .gain_db = std::nan("")}};
  auto f = t.fingerprint();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, "invalid_json");
}

TEST(Timeline, PrettyForm) {
  // Version is left at its default of 0 and is still written, while the absent bgm leaves no key.
  // The mute flag appears only because it is true.
  Timeline t{.project_id = "p", .output = {2, 2, {1, 1}}, .original_audio_muted = true};
  EXPECT_EQ(*to_json_pretty(t),
            "{\n  \"project_id\": \"p\",\n  \"version\": 0,\n  \"output\": {\n    \"width\": 2,\n    \"height\": 2,\n"
            "    \"frame_rate\": {\n      \"num\": 1,\n      \"den\": 1\n    }\n  },\n  \"clips\": [],\n"
            "  \"original_audio_muted\": true\n}");
}

}  // namespace
