// The workflow records and the readers of "config/paths.json": what each text reads as, and the
// exact message of each refusal.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/files.hpp"
#include "zo_test/forms.hpp"
#include "zo_workflows/cloud/data_paths.hpp"
#include "zo_workflows/cloud/settings.hpp"
#include "zo_workflows/creative/slot_choice.hpp"
#include "zo_workflows/review_model/raw.hpp"

namespace {

namespace json = zo_contracts::json;
using zo_test::check_forms;
using zo_test::Readings;
using zo_test::written_record;
using zo_workflows::cloud::mode::CloudSettings;
using zo_workflows::cloud::mode::CloudStatus;
using zo_workflows::cloud::mode::Edition;
using zo_workflows::cloud::mode::Mode;
using zo_workflows::cloud::sync::DataPaths;
using zo_workflows::creative::SlotChoice;
using zo_workflows::review_model::Raw;
using zo_workflows::review_model::RawOutput;

// Checks how small records are read from JSON and written back, through tables that pair each
// input with one expected string. That string is either the record as written again or the exact
// refusal message, so a change of wording fails the test as surely as a change of value. Most
// records accept two shapes: an object with named keys and an array in field order. Defaults,
// number ranges, duplicates and lengths are probed in both, and the last test runs several path
// readers over related texts.
TEST(SlotChoice, Reads) {
  // The slot may be left out and is then 0; the other two fields are required. It must fit 32
  // unsigned bits, so 4294967295 is read while 4294967296, -1 and 1.5 are refused. Unknown keys
  // are ignored, but a repeated known key is an error even with equal values. A short array
  // reports the position of the first required element it lacks: `["b"]` gives length 2, not 1,
  // because the absent slot at position 1 takes its default and only the candidate at position 2
  // is missed.
  check_forms<SlotChoice>(
      {
          {R"({"beat_id":"b1","slot":2,"candidate_id":"c"})", written_record(SlotChoice{"b1", 2, "c"})},
          {R"({"candidate_id":"c","beat_id":"b1"})", written_record(SlotChoice{"b1", 0, "c"})},
          {R"({"beat_id":"b","slot":4294967295,"candidate_id":"c","x":1})",
           written_record(SlotChoice{"b", 4294967295u, "c"})},
          {R"(["b",3,"c"])", written_record(SlotChoice{"b", 3, "c"})},
          {R"({"beat_id":"b","slot":-1,"candidate_id":"c"})",
           "invalid value: integer `-1`, expected u32"},
          {R"({"beat_id":"b","slot":4294967296,"candidate_id":"c"})",
           "invalid value: integer `4294967296`, expected u32"},
          {R"({"beat_id":"b","slot":1.5,"candidate_id":"c"})",
           "invalid type: floating point `1.5`, expected u32"},
          {R"({"slot":1})", "missing field `beat_id`"},
          {R"({"beat_id":"b","beat_id":"b","candidate_id":"c"})", "duplicate field `beat_id`"},
          {"[]", "invalid length 0, expected struct SlotChoice with 3 elements"},
          {R"(["b"])", "invalid length 2, expected struct SlotChoice with 3 elements"},
          {R"(["b",1])", "invalid length 2, expected struct SlotChoice with 3 elements"},
      },
      Readings::text);
}

TEST(SlotChoice, WritesAllThreeKeys) {
  // The key order depends on the route. Through a `Value` the keys come out sorted by name, while
  // writing the record directly keeps the field order. A slot of 0 is written in both cases,
  // although reading would supply it anyway.
  auto v = json::to_value(SlotChoice{"b", 0, "c"});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::write_value(*v), R"({"beat_id":"b","candidate_id":"c","slot":0})");
  EXPECT_EQ(*json::write(SlotChoice{"b", 0, "c"}), R"({"beat_id":"b","slot":0,"candidate_id":"c"})");
}

TEST(RawOutput, ReadsFromValue) {
  // Shared by three rows that spell the same finding differently: with null or absent members,
  // with an explicit empty suggestion, and as an array that stops before the suggestion.
  Raw cut3{3, std::nullopt, std::nullopt, std::nullopt, "flash_frame", "d", ""};
  // The first four members of a finding are optional, so null and absence mean the same there. The
  // kind and detail are required strings; the suggestion may be absent but not null. This explains
  // the lengths: an empty finding array and one of four elements both report 4, the position of
  // the kind, and one of five reports 5, the position of the detail. Elements beyond the last
  // field are refused as well. A cut must be a signed 64-bit integer, so 3.0 is refused for its
  // type and 9223372036854775808, one above the maximum, for its value.
  check_forms<RawOutput>(
      {
          {R"({"findings":[]})", written_record(RawOutput{})},
          {R"({"findings":[{"cut":3,"shot":null,"kind":"flash_frame","detail":"d"}]})",
           written_record(RawOutput{{cut3}})},
          {R"([[{"cut":3,"kind":"flash_frame","detail":"d","suggestion":""}]])", written_record(RawOutput{{cut3}})},
          {R"({"findings":[[3,null,null,null,"flash_frame","d"]]})", written_record(RawOutput{{cut3}})},
          {R"({"findings":[[null,1,"b","r","k","d","s"]]})",
           written_record(RawOutput{{Raw{std::nullopt, 1, "b", "r", "k", "d", "s"}}})},
          {R"({})", "missing field `findings`"},
          {R"([])", "invalid length 0, expected struct RawOutput with 1 element"},
          {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
          {R"("x")", "invalid type: string \"x\", expected struct RawOutput"},
          {R"({"findings":[{"cut":3.0,"kind":"k","detail":"d"}]})",
           "invalid type: floating point `3.0`, expected i64"},
          {R"({"findings":[{"cut":9223372036854775808,"kind":"k","detail":"d"}]})",
           "invalid value: integer `9223372036854775808`, expected i64"},
          {R"({"findings":[{"kind":"k","detail":"d","suggestion":null}]})",
           "invalid type: null, expected a string"},
          {R"({"findings":[{"kind":null,"detail":"d"}]})", "invalid type: null, expected a string"},
          {R"({"findings":[{"cut":1}]})", "missing field `kind`"},
          {R"({"findings":[{"kind":"k"}]})", "missing field `detail`"},
          {R"({"findings":[[1,2,"b","r"]]})", "invalid length 4, expected struct Raw with 7 elements"},
          {R"({"findings":[[]]})", "invalid length 4, expected struct Raw with 7 elements"},
          {R"({"findings":[[1,2,"b","r","k"]]})",
           "invalid length 5, expected struct Raw with 7 elements"},
          {R"({"findings":[[1,2,"b","r","k","d","s",8]]})",
           "invalid length 8, expected fewer elements in array"},
      },
      Readings::value);
}

TEST(CloudSettings, Reads) {
  // Every field has a default, so an empty object, an empty array and a shortened array are all
  // readable. The mode may be a bare name or an object with that name as its key and null as its
  // value. Names are case-sensitive: `Cloud` is refused with the list of known ones, whereas null
  // or a number gives only the general `expected value`.
  check_forms<CloudSettings>(
      {
          {"{}", written_record(CloudSettings{})},
          {"[]", written_record(CloudSettings{})},
          {R"({"mode":"cloud","url":"https://c","token":"t","user_id":"u","user_name":"n"})",
           written_record(CloudSettings{Mode::cloud, "https://c", "t", "u", "n"})},
          {R"(["cloud","https://c"])", written_record(CloudSettings{Mode::cloud, "https://c", "", "", ""})},
          {R"({"mode":{"dev":null}})", written_record(CloudSettings{})},
          {R"({"mode":{"cloud":null}})", written_record(CloudSettings{Mode::cloud})},
          {R"({"mode":"Cloud"})", "unknown variant `Cloud`, expected `dev` or `cloud`"},
          {R"({"mode":null})", "expected value"},
          {R"({"mode":1})", "expected value"},
      },
      Readings::text);
  // The object form carries no data, so anything but null beside the variant name is refused. Only
  // the failure is checked here, not its wording.
  auto with_value = json::parse<CloudSettings>(R"({"mode":{"dev":1}})");
  EXPECT_FALSE(with_value.has_value());
}

TEST(CloudSettings, WritesAllFiveKeysPretty) {
  // The second argument sets the indentation to two blanks. Defaults are written out too, so a
  // file saved from fresh settings shows all of its keys, in field order.
  auto text = json::write(CloudSettings{}, 2);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"mode\": \"dev\",\n  \"url\": \"\",\n  \"token\": \"\",\n  \"user_id\": \"\",\n"
                   "  \"user_name\": \"\"\n}");
}

TEST(Edition, Reads) {
  // Both fields are optional, and the flag is false when left out, also when the array form stops
  // after the address. A text such as `yes` is not converted to a boolean.
  check_forms<Edition>(
      {
          {"{}", written_record(Edition{})},
          {R"({"url":"https://e","hosted_only":true})", written_record(Edition{"https://e", true})},
          {R"(["https://e"])", written_record(Edition{"https://e", false})},
          {R"({"hosted_only":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      },
      Readings::text);
}

TEST(CloudStatus, WritesCompactEveryKey) {
  // Signed out, with empty user fields: the written text must still hold all six keys, so a
  // consumer never has to treat a missing key as a state of its own.
  CloudStatus status{Mode::cloud, true, "https://e", false, "", ""};
  EXPECT_EQ(*json::write(status),
            R"({"mode":"cloud","hosted_only":true,"url":"https://e","signed_in":false,"user_id":"","user_name":""})");
}

// Every reader of "config/paths.json" against the same texts: the object form serves all of them;
// the array forms differ and are refused with each record's own length.
TEST(ConfigPaths, EachReaderTakesItsKeys) {
  using zo_editor::project::ProjectPaths;
  using zo_media::files::MediaPaths;
  using zo_observability::files::RunPaths;
  // One text with all four paths and an unknown key. Each reader picks out the keys it has fields
  // for and must pass over the rest, which lets the same file serve all of them.
  const char* all = R"({"tasks":"t","artifacts":"a","inbox":"i","runs":"r","extra":1})";
  EXPECT_EQ(json::parse<MediaPaths>(all)->inbox, "i");
  EXPECT_EQ(json::parse<ProjectPaths>(all)->runs, "r");
  EXPECT_EQ(json::parse<RunPaths>(all)->runs, "r");
  EXPECT_EQ(*json::parse<DataPaths>(all), (DataPaths{"t", "a"}));

  struct Case {
    const char* label;
    // Filled while the table is built, so all the parses have run before the first comparison.
    std::string got;
    std::string want;
  };
  // Takes the result of any of the readers and turns success into the word `read`, so that
  // accepted and refused texts fit in the same table.
  auto message = [](auto r) { return r ? std::string("read") : r.error().message; };
  // When several keys are missing, the message names the first required field in the record's own
  // order: `inbox` for media paths, `tasks` for project and data paths. Project paths need only
  // the first two of their four fields, so arrays of two and three are read, while an array of one
  // fails with length 1, the position of the missing artifacts path. The other array rows fail the
  // same way, each with its own record name and size. A repeated `tasks` is refused rather than
  // letting the last one win.
  const Case cases[] = {
      {"media without inbox", message(json::parse<MediaPaths>(R"({"artifacts":"a"})")), "missing field `inbox`"},
      {"media without both", message(json::parse<MediaPaths>("{}")), "missing field `inbox`"},
      {"media array", message(json::parse<MediaPaths>(R"(["i"])")),
       "invalid length 1, expected struct MediaPaths with 2 elements"},
      {"project without inbox and runs", message(json::parse<ProjectPaths>(R"({"tasks":"t","artifacts":"a"})")),
       "read"},
      {"project array of one", message(json::parse<ProjectPaths>(R"(["t"])")),
       "invalid length 1, expected struct ProjectPaths with 4 elements"},
      {"project array of two", message(json::parse<ProjectPaths>(R"(["t","a"])")), "read"},
      {"project array of three", message(json::parse<ProjectPaths>(R"(["t","a","i"])")), "read"},
      {"project without both", message(json::parse<ProjectPaths>("{}")), "missing field `tasks`"},
      {"runs missing", message(json::parse<RunPaths>(R"({"tasks":"t"})")), "missing field `runs`"},
      {"runs array", message(json::parse<RunPaths>("[]")), "invalid length 0, expected struct RunPaths with 1 element"},
      {"data without both", message(json::parse<DataPaths>(R"({"inbox":"i"})")), "missing field `tasks`"},
      {"data array", message(json::parse<DataPaths>(R"(["t"])")),
       "invalid length 1, expected struct DataPaths with 2 elements"},
      {"data twice", message(json::parse<DataPaths>(R"({"tasks":"t","tasks":"u","artifacts":"a"})")),
       "duplicate field `tasks`"},
      {"data of another type", message(json::parse<DataPaths>(R"({"tasks":1,"artifacts":"a"})")),
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
