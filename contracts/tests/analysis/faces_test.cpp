/*
 * Checks reading and writing of face observations, person groups and the grouping result. Face
 * inputs are joined from shared string pieces, so the columns in the expected errors depend on the
 * exact length of those pieces, and editing one moves the positions. Some tables go through the
 * text reader alone; those handed to check_forms cover the other readers as well. Further checks
 * pin how 32-bit floats are spelled and what happens to numbers that JSON cannot express.
 */
#include <limits>

#include <gtest/gtest.h>

#include "zo_contracts/analysis/faces.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::check_forms;
using zo_test::FormCase;

// The head of a face object up to and including `bbox`; the cases add the rest.
const std::string kHead =
    R"({"id":"f1","asset_id":"a1","source_time_us":-5,"image_path":"frames/a1/r/0.jpg","image_width":640,)"
    R"("image_height":360,"source_width":1920,"source_height":1080,)";
const std::string kBox = R"("bbox":[1,2.5,3,4],)";
// Five pairs, the exact shape the reader demands. The cases below break the number of pairs and
// the length of one pair separately.
const std::string kMarks = R"("landmarks":[[1,2],[3,4],[5,6],[7,8],[9,10]],)";
// The expected text up to and including the score. The three optional members always follow it in
// the output, as null when they are absent, so the cases only add those.
const std::string kWritten =
    R"({"id":"f1","asset_id":"a1","source_time_us":-5,"image_path":"frames/a1/r/0.jpg","image_width":640,)"
    R"("image_height":360,"source_width":1920,"source_height":1080,"bbox":[1.0,2.5,3.0,4.0],)"
    R"("landmarks":[[1.0,2.0],[3.0,4.0],[5.0,6.0],[7.0,8.0],[9.0,10.0]],"score":1.0,)";

// Covers the object and the positional form of a face, absent optional members and fixed-length
// groups that are too short, too long or of the wrong type.
TEST(FaceObservation, Forms) {
  // The track key is unknown to the record and has to be ignored, so it must not show up in the
  // written text.
  const std::string bare = kHead + kBox + kMarks + R"("score":1,"track":7})";
  const std::string written_bare = kWritten + R"("aligned_path":null,"annotated_path":null,"embedding":null})";
  // An empty embedding stays an empty list and does not turn into null. The positional form has no
  // optional places: eleven elements fail although the three missing ones may be null. For the
  // columns, the head takes 158 characters and the bbox key with its colon 7, so a box of three
  // numbers closes at column 172, while the unwanted fifth number of a long box stands at column
  // 175.
  const std::string cases[][2] = {
      {bare, written_bare},
      {kHead + kBox + kMarks + R"("score":1,"aligned_path":"aligned-f1.png","annotated_path":"annotated-x.jpg","embedding":[0.6,0.8]})",
       kWritten + R"("aligned_path":"aligned-f1.png","annotated_path":"annotated-x.jpg","embedding":[0.6,0.8]})"},
      {kHead + kBox + kMarks + R"("score":1,"embedding":[]})",
       kWritten + R"("aligned_path":null,"annotated_path":null,"embedding":[]})"},
      {R"(["f1","a1",-5,"frames/a1/r/0.jpg",640,360,1920,1080,[1,2.5,3,4],[[1,2],[3,4],[5,6],[7,8],[9,10]],1,null,null,null])",
       written_bare},
      {R"(["f1","a1",-5,"frames/a1/r/0.jpg",640,360,1920,1080,[1,2.5,3,4],[[1,2],[3,4],[5,6],[7,8],[9,10]],1])",
       "invalid length 11, expected struct FaceObservation with 14 elements at line 1 column 99"},
      {R"({"asset_id":"a"})", "missing field `id` at line 1 column 16"},
      {kHead + kBox + kMarks + R"("aligned_path":null,"score":1,"aligned_path":"x"})",
       "duplicate field `aligned_path` at line 1 column 266"},
      {kHead + R"("bbox":[1,2,3],)" + kMarks + R"("score":1})",
       "invalid length 3, expected an array of length 4 at line 1 column 172"},
      {kHead + R"("bbox":[1,2,3,4,5],)" + kMarks + R"("score":1})", "trailing characters at line 1 column 175"},
      {kHead + R"("bbox":{"x":1},)" + kMarks + R"("score":1})",
       "invalid type: map, expected an array of length 4 at line 1 column 166"},
      {kHead + kBox + R"("landmarks":[1,2,3,4,5,6,7,8,9,10],"score":1})",
       "invalid type: integer `1`, expected an array of length 2 at line 1 column 191"},
      {kHead + kBox + R"("landmarks":[[1,2],[3,4],[5,6],[7,8]],"score":1})",
       "invalid length 4, expected an array of length 5 at line 1 column 214"},
      {kHead + kBox + R"("landmarks":[[1,2],[3,4],[5,6],[7,8],[9]],"score":1})",
       "invalid length 1, expected an array of length 2 at line 1 column 217"},
      {kHead + kBox + kMarks + R"("score":null})", "invalid type: null, expected f32 at line 1 column 234"},
      {kHead + kBox + kMarks + R"("score":1,"embedding":[1,null]})",
       "invalid type: null, expected f32 at line 1 column 251"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    // These cases go through the text reader alone, as their messages contain positions.
    EXPECT_EQ(zo_test::via_text<FaceObservation>(c[0]), c[1]);
  }

  // Each input holds one bad field or is no object at all. A field is checked as it is read, so
  // the type error comes before any complaint about the missing id. 4294967296 is one more than a
  // u32 can hold and 9223372036854775808 one more than an i64 can. 640.0 is refused although it is
  // whole, because its spelling makes it a float.
  const FormCase sizes[] = {
      {R"({"image_width":640.0})", "invalid type: floating point `640.0`, expected u32 at line 1 column 20"},
      {R"({"image_width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {R"({"image_width":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {R"({"source_time_us":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {R"({"source_time_us":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 21"},
      {R"("f")", "invalid type: string \"f\", expected struct FaceObservation at line 1 column 3"},
  };
  for (const auto& c : sizes) check_forms<FaceObservation>(c);

  // Longer fixed groups on the other paths.
  const std::string long_box = kHead + R"("bbox":[1,2,3,4,5],)" + kMarks + R"("score":1})";
  // Text stops at the first extra element and calls it trailing characters. The other two readers
  // know the full length and report 5, each with its own wording.
  EXPECT_EQ(zo_test::via_value<FaceObservation>(long_box), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(zo_test::via_content<FaceObservation>(long_box), "invalid length 5, expected 4 elements in sequence");
  // Duplicates exist only in text and buffered content.
  const std::string dup = kHead + kBox + kMarks + R"("aligned_path":null,"score":1,"aligned_path":"x"})";
  // Both aligned_path members survive in buffered content, so the repeat is noticed there even
  // though the first one is null.
  EXPECT_EQ(zo_test::via_content<FaceObservation>(dup), "duplicate field `aligned_path`");
}

// The shortest text that reads back to the same 32-bit float is expected, here 0.9. Widening to 64
// bits before writing would give 0.8999999761581421.
TEST(FaceObservation, ScoreIsWrittenAsShortestF32) {
  auto face = json::parse<FaceObservation>(kHead + kBox + kMarks + R"("score":0.9,"embedding":[0.363,-0.3]})");
  ASSERT_TRUE(face);
  EXPECT_EQ(face->score, 0.9f);
  auto text = to_json(*face);
  ASSERT_TRUE(text);
  // The comma is part of the search, so a longer number that merely begins with 0.9 does not
  // match.
  EXPECT_NE(text->find(R"("score":0.9,)"), std::string::npos);
  EXPECT_NE(text->find(R"("embedding":[0.363,-0.3])"), std::string::npos);
  EXPECT_EQ(*from_json<FaceObservation>(*text), *face);
}

// Covers a single group first and then the whole grouping result, including a face nested inside a
// group.
TEST(PersonGroups, Forms) {
  // The face leaves out its optional members, so the nested output must gain three nulls, just as
  // a face written alone does.
  const std::string face = kHead + kBox + kMarks + R"("score":1})";
  const std::string face_out = kWritten + R"("aligned_path":null,"annotated_path":null,"embedding":null})";
  // minimum_similarity may be missing from an object but not from the positional form, which needs
  // its three elements. An error inside a member keeps its position in the whole text: 21
  // characters lead up to the nested face and the face takes 10, so its missing asset_id is
  // reported at column 31.
  const std::string groups[][2] = {
      {R"({"id":"person-001","members":[]})", R"({"id":"person-001","members":[],"minimum_similarity":null})"},
      {R"(["person-001",[],null])", R"({"id":"person-001","members":[],"minimum_similarity":null})"},
      {R"({"id":"person-002","members":[)" + face + R"(],"minimum_similarity":0.5,"n":2})",
       R"({"id":"person-002","members":[)" + face_out + R"(],"minimum_similarity":0.5})"},
      {R"(["person-001",[]])", "invalid length 2, expected struct PersonGroup with 3 elements at line 1 column 17"},
      {R"({"members":[]})", "missing field `id` at line 1 column 14"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"p"})", "missing field `members` at line 1 column 10"},
      {R"({"id":"p","members":[],"minimum_similarity":1,"minimum_similarity":1})",
       "duplicate field `minimum_similarity` at line 1 column 66"},
      {R"({"id":"p","members":[{"id":"x"}]})", "missing field `asset_id` at line 1 column 31"},
      {R"({"id":1,"members":[]})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":"p","members":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
  };
  for (const auto& c : groups) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(zo_test::via_text<PersonGroup>(c[0]), c[1]);
  }

  // Unlike a group's minimum similarity, similarity_threshold is required and refuses null. In the
  // row with groups twice, text fails at the second key, while the parsed value has only one left
  // and reads normally.
  const FormCase results[] = {
      {R"({"groups":[],"participating_assets":[],"similarity_threshold":0.363})",
       R"({"groups":[],"participating_assets":[],"similarity_threshold":0.363})"},
      {R"({"similarity_threshold":1,"participating_assets":["a","b"],"groups":[],"x":{}})",
       R"({"groups":[],"participating_assets":["a","b"],"similarity_threshold":1.0})"},
      {R"([[],[],0.5])", R"({"groups":[],"participating_assets":[],"similarity_threshold":0.5})"},
      {R"({"groups":[],"participating_assets":[]})", "missing field `similarity_threshold` at line 1 column 39"},
      {R"({"similarity_threshold":1})", "missing field `groups` at line 1 column 26"},
      {R"({"groups":[],"participating_assets":[],"similarity_threshold":null})",
       "invalid type: null, expected f32 at line 1 column 66"},
      {R"({"groups":[],"participating_assets":[1],"similarity_threshold":1})",
       "invalid type: integer `1`, expected a string at line 1 column 38"},
      {R"({"groups":[],"groups":[],"participating_assets":[],"similarity_threshold":1})",
       "duplicate field `groups` at line 1 column 21",
       R"({"groups":[],"participating_assets":[],"similarity_threshold":1.0})"},
      {R"([[],[]])", "invalid length 2, expected struct PersonGroupsResult with 3 elements at line 1 column 7"},
      {R"([[],[],1,2])", "trailing characters at line 1 column 10", "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected 3 elements in sequence"},
      {R"(false)", "invalid type: boolean `false`, expected struct PersonGroupsResult at line 1 column 5"},
  };
  for (const auto& c : results) check_forms<PersonGroupsResult>(c);

  // A non-finite threshold would be written as null and refused on reading: the write fails.
  PersonGroupsResult bad{{}, {}, std::numeric_limits<float>::quiet_NaN()};
  // The failure has to come from the writer. A null written here would give a text that the reader
  // rejects, as a row above shows.
  auto w = to_json_pretty(bad);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "invalid_json");
  // An absent minimum similarity is written as null and read back as absent.
  PersonGroup g{"person-001", {}, std::numeric_limits<float>::infinity()};
  // The group holds infinity here, not an empty optional. Since null is a legal value for this
  // member, the write succeeds and the number becomes null, where the required threshold above
  // makes the write fail.
  EXPECT_EQ(*to_json(g), R"({"id":"person-001","members":[],"minimum_similarity":null})");
}

}  // namespace
