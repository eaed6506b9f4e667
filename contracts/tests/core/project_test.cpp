/*
 * Pins how a whole project is stored as JSON, using both golden files and inline tables. A full
 * file must survive reading and writing without a changed byte, and an older file must load with
 * defaults and be written with the later keys added. The inline cases fix which keys are optional,
 * how array input is counted and which message each failure gives. The last test covers the
 * summary derived from a project.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zo_contracts/project.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using zo_test::FormCase;
using zo_test::check_forms;

// The golden files beside this test, found from the source root CTest names (a build may give
// __FILE__ relative to its own folder).
std::string fixture(const char* name) {
  // Null when the variable is unset; the path then starts at the current directory, which works
  // only when run from the source root.
  const char* root = std::getenv("ZO_TEST_SOURCE_DIR");
  const auto path = std::filesystem::path(root ? root : ".") / "contracts/tests/core/data" / name;
  // Binary mode keeps line endings as they are on disk, which a byte-for-byte comparison needs.
  std::ifstream in(path, std::ios::binary);
  // A fatal assertion cannot be used in a function that returns a value, so a missing file is
  // recorded as a failure and the function goes on to return empty text.
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Project, GoldenFileWrittenBackByteForByte) {
  const std::string text = fixture("project_full.json");
  auto p = from_json<Project>(text);
  ASSERT_TRUE(p) << p.error().to_string();
  // Comparing text and not records also fixes key order, indentation and number formatting, which
  // an equality check on the parsed project would miss.
  EXPECT_EQ(*to_json_pretty(*p), text);

  // Everything arrived where it belongs.
  ASSERT_EQ(p->assets.size(), 2u);
  EXPECT_EQ(p->assets[0].source_size, 18446744073709551615ULL);
  // The extra parentheses keep the comma inside the braces from being taken as a macro argument
  // separator.
  EXPECT_EQ(p->assets[0].info.frame_rate, (Rational{30000, 1001}));
  EXPECT_EQ(p->assets[0].info.start_time_us, -21333);
  EXPECT_EQ(p->assets[0].live_photo->still_path, "/Users/me/Pictures/海边/IMG_0001.HEIC");
  EXPECT_EQ(p->assets[0].analyses[0].tool, analysis::AnalysisTool::shake);
  EXPECT_EQ(p->assets[1].name, "quote \"q\" back\\slash\ttab");
  EXPECT_FALSE(p->assets[1].live_photo);
  EXPECT_EQ(p->timeline.clips[0].retime, (Retime{4000000, true}));
  EXPECT_EQ(p->timeline.bgm->gain_db, -12.5);
  EXPECT_TRUE(p->timeline.original_audio_muted);
  EXPECT_TRUE(p->handoffs[0].bgm_as_wav);
  EXPECT_EQ(p->person_groups->tool, analysis::AnalysisTool::person_groups);
  EXPECT_EQ(p->plans[0].applied_timeline_version, 7u);
  EXPECT_EQ(p->bgm->id, "s1");
  EXPECT_EQ(p->staged_bgm->id, "s2");
  EXPECT_TRUE(p->clip_speed);
  // The lookup returns the address of the element inside the project's own list, not a copy, and
  // null for an unknown id.
  EXPECT_EQ(p->find_asset("a2"), &p->assets[1]);
  EXPECT_EQ(p->find_asset("zz"), nullptr);

  // Compact and generic forms carry the same record.
  auto compact = from_json<Project>(*to_json(*p));
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, *p);
  // Goes through an in-memory JSON value instead of text, so this path must carry the same values,
  // including the unsigned 64-bit size checked above.
  auto generic = from_json_value<Project>(*to_json_value(*p));
  ASSERT_TRUE(generic) << generic.error().to_string();
  EXPECT_EQ(*generic, *p);
}

TEST(Project, OlderFileReadsAndGainsTheLaterKeys) {
  auto p = from_json<Project>(fixture("project_legacy.json"));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(p->handoffs.empty());
  EXPECT_TRUE(p->plans.empty());
  // One combined check: if any of these four were set after reading the older file, the expression
  // would be true.
  EXPECT_FALSE(p->person_groups || p->bgm || p->staged_bgm || p->clip_speed);
  EXPECT_EQ(p->assets[0].source_created_ms, 0u);
  // The output is compared with a second golden file, since writing adds keys the older input did
  // not have.
  EXPECT_EQ(*to_json_pretty(*p), fixture("project_legacy_written.json"));
}

TEST(Project, JsonForms) {
  // The output settings are given in array form here and expected as an object in the text below,
  // so each case also covers that conversion in a nested record.
  const std::string tl = R"({"project_id":"p","version":0,"output":[2,2,[1,1]],"clips":[]})";
  const std::string tl_out = R"({"project_id":"p","version":0,"output":{"width":2,"height":2,"frame_rate":{"num":1,"den":1}},"clips":[]})";
  // Among unset values, person_groups is written as null, while bgm, staged_bgm and clip_speed are
  // left out. Giving those three as null, null and false therefore yields this same text.
  const std::string min_out = R"({"id":"p","name":"n","assets":[],"timeline":)" + tl_out +
                              R"(,"exports":[],"handoffs":[],"person_groups":null,"plans":[]})";
  // The required keys without outer braces, so a case can add optional, unknown or repeated keys
  // before closing the object.
  const std::string head = R"("id":"p","name":"n","assets":[],"timeline":)" + tl + R"(,"exports":[])";
  // In array form person_groups must be present, even as null, though an object may omit it. Six
  // elements therefore report length 6, and so do five, because handoffs defaults to empty before
  // the reader reaches the gap. Four report 4, since exports is required. When both name and
  // exports are missing, the error names name, the earlier field. Null is accepted for bgm but not
  // for clip_speed or the lists.
  const FormCase cases[] = {
      {"{" + head + "}", min_out},
      {"{" + head + R"(,"bgm":null,"staged_bgm":null,"clip_speed":false,"person_groups":null})", min_out},
      {"{" + head + R"(,"clip_speed":true})", min_out.substr(0, min_out.size() - 1) + R"(,"clip_speed":true})"},
      {"{" + head + R"(,"version":3,"project_id":"x"})", min_out},
      {"{" + head + R"(,"handoffs":[]})", min_out},
      // Array forms: person_groups holds its place; the rest may be left off.
      {R"(["p","n",[],)" + tl + R"(,[],[],null])", min_out},
      {R"(["p","n",[],)" + tl + R"(,[],[],null,[],null,null,false])", min_out},
      {R"(["p","n",[],)" + tl + R"(,[],[]])",
       "invalid length 6, expected struct Project with 11 elements at line 1 column 81"},
      {R"(["p","n",[],)" + tl + R"(,[]])", "invalid length 6, expected struct Project with 11 elements at line 1 column 78"},
      {R"(["p","n",[],)" + tl + "]", "invalid length 4, expected struct Project with 11 elements at line 1 column 75"},
      // Errors.
      {R"({"id":"p","name":"n","assets":[],"timeline":)" + tl + "}", "missing field `exports` at line 1 column 107"},
      {R"({"id":"p","assets":[],"timeline":)" + tl + "}", "missing field `name` at line 1 column 96"},
      {R"({"person_groups":null,"person_groups":{}})", "duplicate field `person_groups` at line 1 column 37"},
      {R"({"clip_speed":null})", "invalid type: null, expected a boolean at line 1 column 18"},
      {R"({"clip_speed":1})", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {R"({"handoffs":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"plans":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"assets":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"id":["p"]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {"{" + head + R"(,"assets":[]})", "duplicate field `assets` at line 1 column 128"},
      {R"("p")", "invalid type: string \"p\", expected struct Project at line 1 column 3"},
  };
  check_forms<Project>(cases, zo_test::Readings::text_round_trip);
}

TEST(Project, NestedFailureFailsTheProject) {
  const std::string tl = R"({"project_id":"p","version":0,"output":[2,2,[1,1]],"clips":[]})";
  const std::string head = R"("id":"p","name":"n","assets":[],"timeline":)" + tl;
  // Tails for a project whose own required keys are present, so the trouble lies in a nested
  // record: an export, a handoff, the music, a plan or the person groups.
  const char* bad[] = {
      R"(,"exports":[{"run_id":"r"}])",
      R"(,"exports":[],"handoffs":[{"run_id":"r","timeline_version":-1}])",
      R"(,"exports":[],"bgm":{"id":"s"})",
      R"(,"exports":[],"plans":[{}])",
      R"(,"exports":[],"person_groups":{"tool":"nope","run_id":"r","result_path":"x","source":null,"parameters":null}})",
  };
  for (const char* tail : bad) {
    SCOPED_TRACE(tail);
    auto p = from_json<Project>("{" + head + tail + "}");
    // Fatal because reading the error of a result that holds a value is undefined; it also ends
    // the test, so later tails are not tried after a failure.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, "invalid_json");
  }
}

TEST(ProjectSummary, OfAProject) {
  Project p{.id = "p", .name = "B"};
  // Three default assets are enough, since the summary takes just their count.
  p.assets.resize(3);
  p.timeline.version = 7;
  const auto s = ProjectSummary::of(p);
  EXPECT_EQ(*to_json(s), R"({"id":"p","name":"B","asset_count":3,"timeline_version":7})");
  // The list form keeps the given order, with "B" before "a", so sorting is not part of writing.
  // The second summary shows both counters defaulting to 0.
  EXPECT_EQ(*to_json(std::vector<ProjectSummary>{s, ProjectSummary{.id = "q", .name = "a"}}),
            R"([{"id":"p","name":"B","asset_count":3,"timeline_version":7},{"id":"q","name":"a","asset_count":0,"timeline_version":0}])");
}

}  // namespace
