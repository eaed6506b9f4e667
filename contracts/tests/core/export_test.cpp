/*
 * Checks the records that describe finished output: derived clips, the export that lists them, and
 * the handoff folder. Each form table reads objects and arrays and compares the compact text or
 * the error with its column. Two further tests compare the orders in which keys are written: the
 * record writers use declaration order, while a generic value sorts its keys.
 */
#include <gtest/gtest.h>

#include "zo_contracts/export.hpp"
#include "zo_contracts/handoff.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using zo_test::FormCase;
using zo_test::check_forms;

// This is the compact form of one clip, shared by the clip table and, as a list element, by the
// export table. It holds the null image duration that an object may omit on input.
const std::string kClip =
    R"({"clip_id":"c1","asset_id":"a1","source_in_us":0,"source_out_us":1000000,"image_duration_us":null,"path":"p/exports/r/clip-0001.mp4","duration_us":1000000})";

TEST(DerivedClip, JsonForms) {
  // An array has to spell out the null image duration, because path and duration_us follow it by
  // position. Whole numbers written as floats are still refused, and the error shows the value
  // rather than its spelling: 1.5e6 is reported as 1500000.0. Ranges are not checked, so a start
  // of -1 reads.
  const FormCase cases[] = {
      {R"({"clip_id":"c1","asset_id":"a1","source_in_us":0,"source_out_us":1000000,"path":"p/exports/r/clip-0001.mp4","duration_us":1000000})",
       kClip},
      {R"({"duration_us":1000000,"path":"p/exports/r/clip-0001.mp4","image_duration_us":null,"source_out_us":1000000,"source_in_us":0,"asset_id":"a1","clip_id":"c1","x":{"y":[]}})",
       kClip},
      {R"(["c1","a1",0,1000000,null,"p/exports/r/clip-0001.mp4",1000000])", kClip},
      {R"(["c1","a1",0,1000000,null,"p/exports/r/clip-0001.mp4"])",
       "invalid length 6, expected struct DerivedClip with 7 elements at line 1 column 54"},
      {R"({"image_duration_us":null,"image_duration_us":2000000})", "duplicate field `image_duration_us` at line 1 column 45"},
      {R"(["c","a",-1,9223372036854775807,2000000,"x",0])",
       R"({"clip_id":"c","asset_id":"a","source_in_us":-1,"source_out_us":9223372036854775807,"image_duration_us":2000000,"path":"x","duration_us":0})"},
      {R"({"source_in_us":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
      {R"({"duration_us":1500000.0})", "invalid type: floating point `1500000.0`, expected i64 at line 1 column 24"},
      {R"({"duration_us":1.5e6})", "invalid type: floating point `1500000.0`, expected i64 at line 1 column 20"},
      {R"({"duration_us":"15"})", "invalid type: string \"15\", expected i64 at line 1 column 19"},
      {R"({"clipId":"c","asset_id":"a","source_in_us":0,"source_out_us":1,"path":"x","duration_us":1})",
       "missing field `clip_id` at line 1 column 91"},
      {R"({"clip_id":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"true", "invalid type: boolean `true`, expected struct DerivedClip at line 1 column 4"},
  };
  check_forms<DerivedClip>(cases, zo_test::Readings::text_round_trip);
}

TEST(ExportRecord, JsonForms) {
  const std::string full =
      R"({"run_id":"r","timeline_version":3,"timeline_snapshot_path":"p/exports/r/timeline.json","video_path":"p/exports/r/video.mp4","clips":[)" +
      kClip + "]}";
  // The version is an unsigned 32-bit number: 4294967295 reads and 4294967296 is refused. Reading
  // stops at the first error, so a clip without asset_id is reported at that clip's own closing
  // brace, column 25, although the export around it lacks fields as well. An empty clips list is
  // fine, but null is not a list.
  const FormCase cases[] = {
      {full, full},
      {R"({"clips":[],"video_path":"v","timeline_snapshot_path":"t","timeline_version":4294967295,"run_id":"r"})",
       R"({"run_id":"r","timeline_version":4294967295,"timeline_snapshot_path":"t","video_path":"v","clips":[]})"},
      {R"(["r",0,"t","v",[]])", R"({"run_id":"r","timeline_version":0,"timeline_snapshot_path":"t","video_path":"v","clips":[]})"},
      {R"(["r",0,"t","v"])", "invalid length 4, expected struct ExportRecord with 5 elements at line 1 column 15"},
      {R"({"run_id":"r","timeline_version":0,"timeline_snapshot_path":"t","video_path":"v"})",
       "missing field `clips` at line 1 column 81"},
      {R"({"timeline_version":0,"timeline_snapshot_path":"t","video_path":"v"})", "missing field `run_id` at line 1 column 68"},
      {R"({"run_id":"r","timeline_version":0,"timeline_snapshot_path":"t","video":"v","clips":[]})",
       "missing field `video_path` at line 1 column 87"},
      {R"({"clips":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"timeline_version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"timeline_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"clips":[{"clip_id":"c"}]})", "missing field `asset_id` at line 1 column 25"},
      {R"("x")", "invalid type: string \"x\", expected struct ExportRecord at line 1 column 3"},
  };
  check_forms<ExportRecord>(cases, zo_test::Readings::text_round_trip);
}

TEST(ExportRecord, GenericValueListsKeysInOrder) {
  // The array form works at both levels, with the clip given by position inside an export given by
  // position.
  auto r = json::parse<ExportRecord>(R"(["r",1,"t","v",[["c","a",0,1,null,"p",1]]])");
  ASSERT_TRUE(r);
  auto v = to_json_value(*r);
  ASSERT_TRUE(v);
  EXPECT_EQ(*json::write_value(*v),
            R"({"clips":[{"asset_id":"a","clip_id":"c","duration_us":1,"image_duration_us":null,"path":"p","source_in_us":0,"source_out_us":1}],"run_id":"r","timeline_snapshot_path":"t","timeline_version":1,"video_path":"v"})");
  // Sorting the keys loses nothing, since fields are found by name when the value is read back.
  EXPECT_EQ(*from_json_value<ExportRecord>(*v), *r);
  // clips.json is the list alone, pretty.
  EXPECT_EQ(*to_json_pretty(std::vector<DerivedClip>{}), "[]");
}

TEST(HandoffRecord, JsonForms) {
  const std::string out =
      R"({"run_id":"r","timeline_version":2,"directory":"p/handoff/r","premiere_dir":"p/handoff/r/x_Premiere","xml_path":"p/handoff/r/x_Premiere/x.xml","capcut_dir":"p/handoff/r/x_CapCut","clip_count":3,"has_bgm":true,"bgm_as_wav":false})";
  // The closing bracket is left off so that rows can end the array here or add a ninth or tenth
  // element.
  const std::string arr8 =
      R"(["r",2,"p/handoff/r","p/handoff/r/x_Premiere","p/handoff/r/x_Premiere/x.xml","p/handoff/r/x_CapCut",3,true)";
  // bgm_as_wav is the one optional field, so eight elements are enough and it is written as false.
  // has_bgm before it is required, which is why seven elements fail with length 7. The row ending
  // in true cuts the six characters of false and the brace from the expected text and puts true in
  // their place.
  const FormCase cases[] = {
      {R"({"run_id":"r","timeline_version":2,"directory":"p/handoff/r","premiere_dir":"p/handoff/r/x_Premiere","xml_path":"p/handoff/r/x_Premiere/x.xml","capcut_dir":"p/handoff/r/x_CapCut","clip_count":3,"has_bgm":true,"note":"n"})",
       out},
      {arr8 + "]", out},
      {arr8 + ",true]", out.substr(0, out.size() - 6) + "true}"},
      {R"(["r",2,"d","p","x","c",3])", "invalid length 7, expected struct HandoffRecord with 9 elements at line 1 column 25"},
      {arr8 + ",false,1]", "trailing characters at line 1 column 114"},
      {R"({"timeline_version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"clip_count":-1})", "invalid value: integer `-1`, expected usize at line 1 column 16"},
      {R"({"clip_count":3.0})", "invalid type: floating point `3.0`, expected usize at line 1 column 17"},
      {R"({"has_bgm":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"run_id":"r","timeline_version":2,"directory":"d","premiere_dir":"p","xml_path":"x","capcut_dir":"c","clip_count":0})",
       "missing field `has_bgm` at line 1 column 117"},
      {R"({"timeline_version":2})", "missing field `run_id` at line 1 column 22"},
      {R"({"bgm_as_wav":false,"bgm_as_wav":false})", "duplicate field `bgm_as_wav` at line 1 column 32"},
      {"[]", "invalid length 0, expected struct HandoffRecord with 9 elements at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected struct HandoffRecord at line 1 column 3"},
  };
  check_forms<HandoffRecord>(cases, zo_test::Readings::text_round_trip);
}

TEST(HandoffRecord, ManifestAndRunResultOrder) {
  // has_bgm and bgm_as_wav are left at their defaults, and both outputs below must still show them
  // as false.
  HandoffRecord h{.run_id = "r", .timeline_version = 1, .directory = "d", .premiere_dir = "p", .xml_path = "x",
                  .capcut_dir = "c", .clip_count = 2};
  EXPECT_EQ(*to_json_pretty(h),
            "{\n  \"run_id\": \"r\",\n  \"timeline_version\": 1,\n  \"directory\": \"d\",\n  \"premiere_dir\": \"p\",\n"
            "  \"xml_path\": \"x\",\n  \"capcut_dir\": \"c\",\n  \"clip_count\": 2,\n  \"has_bgm\": false,\n"
            "  \"bgm_as_wav\": false\n}");
  // The same record passed through a generic value comes out in alphabetical order, so bgm_as_wav
  // moves from last place to first.
  EXPECT_EQ(*json::write_value(*to_json_value(h)),
            R"({"bgm_as_wav":false,"capcut_dir":"c","clip_count":2,"directory":"d","has_bgm":false,"premiere_dir":"p","run_id":"r","timeline_version":1,"xml_path":"x"})");
}

}  // namespace
