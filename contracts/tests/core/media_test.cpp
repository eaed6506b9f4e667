/*
 * Pins the JSON reading and writing of the media records, including the exact text and position of
 * error messages. Each table row pairs an input with either the compact output expected after
 * reading it or the error it must produce, and a shared checker runs the rows. Together they fix
 * which keys may be left out, which are written as null or omitted, how the array form maps onto
 * fields by position, and where number ranges end. Shared fragments at the top are spliced into
 * larger inputs, so editing one shifts the column numbers expected elsewhere.
 */
#include <gtest/gtest.h>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/media_info.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using zo_test::FormCase;
using zo_test::check_forms;

// Holds bare key and value pairs without braces so that tests can wrap it and append more keys.
// Its length feeds into expected error columns further down.
const std::string kReq =
    R"("kind":"video","duration_us":1000,"width":1920,"height":1080,"rotation_degrees":0,"video_codec":"h264")";
const std::string kInfoMin = "{" + kReq + R"(,"start_time_us":0,"has_audio":true})";
// The same record as written back: absent optional values appear as explicit nulls, in a fixed key
// order. The sample aspect ratio and probe rule are missing because those two are written only
// when set.
const std::string kInfoOut =
    "{" + kReq +
    R"(,"frame_rate":null,"time_base":null,"start_time_us":0,"has_audio":true,"audio_codec":null,"audio_sample_rate":null,"color_transfer":null})";

TEST(MediaInfo, JsonForms) {
  const std::string fr = R"("frame_rate":{"num":30000,"den":1001})";
  // Columns point at the last character consumed. In {"probe_rule":-1} the number ends at column
  // 16, so that is reported; a duplicate key is reported where the second key ends, even if the
  // first value was null. Array input needs the first thirteen elements, nulls included: twelve
  // fail although color_transfer may be omitted in object form. Integers are not taken from
  // floating point text, so 48000.0 is refused. The row with -2147483648 shows that the lowest
  // 32-bit value is accepted, since its error concerns the codec that follows.
  const FormCase cases[] = {
      {kInfoMin, kInfoOut},
      {"{" + kReq + "," + fr + R"(,"start_time_us":0,"has_audio":true,"frame_rate_extra":1})",
       "{" + kReq + "," + fr +
           R"(,"time_base":null,"start_time_us":0,"has_audio":true,"audio_codec":null,"audio_sample_rate":null,"color_transfer":null})"},
      {R"(["image",0,0,0,-90,"mjpeg",null,[1,600],-5,false,"aac",44100,"bt709"])",
       R"({"kind":"image","duration_us":0,"width":0,"height":0,"rotation_degrees":-90,"video_codec":"mjpeg","frame_rate":null,"time_base":{"num":1,"den":600},"start_time_us":-5,"has_audio":false,"audio_codec":"aac","audio_sample_rate":44100,"color_transfer":"bt709"})"},
      {R"(["image",0,0,0,0,"mjpeg",null,null,0,false,null,null])",
       "invalid length 12, expected struct MediaInfo with 15 elements at line 1 column 53"},
      // The sample aspect ratio of non-square pixels: written only when stated, read by key or as a
      // fourteenth element.
      {"{" + kReq + R"(,"start_time_us":0,"has_audio":false,"sample_aspect_ratio":{"num":64,"den":45}})",
       "{" + kReq +
           R"(,"frame_rate":null,"time_base":null,"start_time_us":0,"has_audio":false,"audio_codec":null,"audio_sample_rate":null,"color_transfer":null,"sample_aspect_ratio":{"num":64,"den":45}})"},
      {R"(["video",1,720,576,0,"dvvideo",null,null,0,false,null,null,null,[16,15]])",
       R"({"kind":"video","duration_us":1,"width":720,"height":576,"rotation_degrees":0,"video_codec":"dvvideo","frame_rate":null,"time_base":null,"start_time_us":0,"has_audio":false,"audio_codec":null,"audio_sample_rate":null,"color_transfer":null,"sample_aspect_ratio":{"num":16,"den":15}})"},
      // The probe rule that measured the file: written only when stated; absent (an earlier build's
      // record) reads as 0.
      {"{" + kReq + R"(,"start_time_us":0,"has_audio":false,"probe_rule":1})",
       "{" + kReq +
           R"(,"frame_rate":null,"time_base":null,"start_time_us":0,"has_audio":false,"audio_codec":null,"audio_sample_rate":null,"color_transfer":null,"probe_rule":1})"},
      {R"({"probe_rule":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"frame_rate":null,"frame_rate":{"num":1,"den":1}})", "duplicate field `frame_rate` at line 1 column 31"},
      {R"({"audio_sample_rate":48000.0})", "invalid type: floating point `48000.0`, expected u32 at line 1 column 28"},
      {R"({"audio_sample_rate":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"rotation_degrees":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
      {R"({"rotation_degrees":-2147483648,"video_codec":null})", "invalid type: null, expected a string at line 1 column 50"},
      {R"({"kind":"Video"})", "unknown variant `Video`, expected `video` or `image` at line 1 column 15"},
      {R"({"kind":"audio"})", "unknown variant `audio`, expected `video` or `image` at line 1 column 15"},
      {R"({"kind":{"image":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"kind":{"image":null,"video":null}})", "expected value at line 1 column 22"},
      {R"({"has_audio":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {R"({"kind":"video","duration_us":1,"width":1,"height":1,"rotation_degrees":0,"video_codec":"x","has_audio":true})",
       "missing field `start_time_us` at line 1 column 109"},
      {"7", "invalid type: integer `7`, expected struct MediaInfo at line 1 column 1"},
  };
  check_forms<MediaInfo>(cases, zo_test::Readings::text_round_trip);
  // An enum value may also come as an object with one variant name mapped to null. A second key in
  // that object is an error, as a row above shows, where the reader stops at the comma.
  auto image = json::parse<MediaInfo>(R"({"kind":{"image":null},"duration_us":0,"width":1,"height":1,"rotation_degrees":0,"video_codec":"png","start_time_us":0,"has_audio":false})");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->kind, MediaKind::image);
  // Whichever form was read, the plain string is what gets written.
  EXPECT_EQ(*to_json(MediaKind::image), "\"image\"");
}

TEST(FrameSample, JsonForms) {
  // Both the object with reversed keys and the array must come out as this text, so output order
  // follows the record and not the input. The unknown "note" key is dropped.
  const std::string out =
      R"({"asset_id":"a","requested_time_us":5000000,"source_time_us":4000000,"image_path":"f/a/r/0001.jpg","width":0,"height":360})";
  // No element of this array form may be left off: five values fail with length 5. The object
  // without height fails at its closing brace, since that is where the reader learns the key is
  // not coming.
  const FormCase cases[] = {
      {R"({"height":360,"width":0,"image_path":"f/a/r/0001.jpg","source_time_us":4000000,"requested_time_us":5000000,"asset_id":"a","note":1})",
       out},
      {R"(["a",5000000,4000000,"f/a/r/0001.jpg",0,360])", out},
      {R"(["a",5000000,4000000,"f/a/r/0001.jpg",0])", "invalid length 5, expected struct FrameSample with 6 elements at line 1 column 40"},
      {R"({"asset_id":"a","requested_time_us":0,"source_time_us":0,"image_path":"x","width":1})",
       "missing field `height` at line 1 column 84"},
      {"null", "invalid type: null, expected struct FrameSample at line 1 column 4"},
  };
  check_forms<FrameSample>(cases, zo_test::Readings::text_round_trip);
}

TEST(ProxyReference, JsonForms) {
  // All three fields are required in both forms. The start time is signed, so -1 passes through
  // unchanged.
  const FormCase cases[] = {
      {R"({"path":"p/proxies/a-r.mp4","source_start_us":-1,"duration_us":5})",
       R"({"path":"p/proxies/a-r.mp4","source_start_us":-1,"duration_us":5})"},
      {R"(["x",0,0])", R"({"path":"x","source_start_us":0,"duration_us":0})"},
      {R"(["x",0])", "invalid length 2, expected struct ProxyReference with 3 elements at line 1 column 7"},
      {R"({"source_start_us":0,"duration_us":0})", "missing field `path` at line 1 column 37"},
      {R"([])", "invalid length 0, expected struct ProxyReference with 3 elements at line 1 column 2"},
  };
  check_forms<ProxyReference>(cases, zo_test::Readings::text_round_trip);
}

TEST(LivePhoto, JsonForms) {
  // An empty object and an empty array fail differently: the first names the missing key, the
  // second reports its length. The wording also switches to the singular "1 element" for this
  // one-field record.
  const FormCase cases[] = {
      {R"({"still_path":"/a/IMG.HEIC","extra":true})", R"({"still_path":"/a/IMG.HEIC"})"},
      {R"(["/a/IMG.jpg"])", R"({"still_path":"/a/IMG.jpg"})"},
      {"{}", "missing field `still_path` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct LivePhoto with 1 element at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct LivePhoto at line 1 column 3"},
  };
  check_forms<LivePhoto>(cases, zo_test::Readings::text_round_trip);
}

TEST(MediaAsset, JsonForms) {
  // Leaves out source_created_ms, which reads as 0 when absent and is then written explicitly.
  const std::string req5 = R"("id":"a","name":"n.mov","source_path":"/n.mov","source_size":1,"source_modified_ms":2)";
  // The smallest accepted object: besides the creation time it omits the thumbnail, proxy and live
  // photo. The samples and analyses lists must be present even when empty.
  const std::string min = "{" + req5 + R"(,"info":)" + kInfoMin + R"(,"samples":[],"analyses":[]})";
  const std::string out = "{" + req5 + R"(,"source_created_ms":0,"info":)" + kInfoOut +
                          R"(,"thumbnail_path":null,"samples":[],"proxy":null,"analyses":[]})";
  // Removes the closing brace of the expected output and appends one more key. A live photo is
  // written only when there is one, unlike the thumbnail and proxy, which appear as null.
  const std::string with_live = out.substr(0, out.size() - 1) + R"(,"live_photo":{"still_path":"/n.heic"}})";
  // Eleven elements with the bracket left open, so rows can close it directly or add a twelfth,
  // the live photo, as null or as a nested array.
  const std::string arr = R"(["a","n.mov","/n.mov",1,2,0,)" + kInfoMin + ",null,[],null,[]";
  // The reported length is the position of the first required element not found, which can differ
  // from the number given. Five elements report 6: the sixth, the creation time, falls back to 0
  // and the reader then fails on info. Six elements report 6 as well, while four report 4, because
  // the modification time has no default. Wrong types for lists fail at once, so {"analyses":{}}
  // is reported at the inner opening brace, column 13.
  const FormCase cases[] = {
      {min, out},
      {min.substr(0, min.size() - 1) + R"(,"live_photo":null,"proxy":null,"kind":"video"})", out},
      {min.substr(0, min.size() - 1) + R"(,"live_photo":{"still_path":"/n.heic"}})", with_live},
      {arr + "]", out},
      {arr + ",null]", out},
      {arr + R"(,["/n.heic"]])", with_live},
      {R"(["a","n.mov","/n.mov",1,2])", "invalid length 6, expected struct MediaAsset with 12 elements at line 1 column 26"},
      {R"(["a","n.mov","/n.mov",1,2,0])", "invalid length 6, expected struct MediaAsset with 12 elements at line 1 column 28"},
      {R"(["a","n.mov","/n.mov",1])", "invalid length 4, expected struct MediaAsset with 12 elements at line 1 column 24"},
      {R"({"source_size":18446744073709551615,"source_size":0})", "duplicate field `source_size` at line 1 column 49"},
      {R"({"source_size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"source_size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"proxy":null,"proxy":null})", "duplicate field `proxy` at line 1 column 21"},
      {R"({"samples":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"analyses":{}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {"{" + req5 + R"(,"samples":[],"analyses":[]})", "missing field `info` at line 1 column 114"},
      {"{" + req5 + R"(,"info":)" + kInfoMin + R"(,"samples":[]})", "missing field `analyses` at line 1 column 247"},
      {R"({"thumbnail_path":5})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"true", "invalid type: boolean `true`, expected struct MediaAsset at line 1 column 4"},
  };
  check_forms<MediaAsset>(cases, zo_test::Readings::text_round_trip);
  // The largest size is written back unchanged.
  auto big = json::parse<MediaAsset>(
      "{" + std::string(R"("id":"a","name":"","source_path":"/x","source_size":18446744073709551615,"source_modified_ms":0,"info":)") +
      kInfoMin + R"(,"samples":[],"analyses":[]})");
  ASSERT_TRUE(big);
  EXPECT_NE(json::write(*big)->find(R"("source_size":18446744073709551615)"), std::string::npos);
}

}  // namespace
