/*
 * Checks the JSON forms of a trip overview, from window references and small records up to
 * sessions, days and the whole trip. Larger inputs are assembled from shared fragments: `kRef`
 * goes into texts and highlights, and `kEmptySession` into days. Each table then compares the text
 * written back or the error. The last test covers maps of seconds, whose key order depends on
 * whether they are written directly or through a generic value.
 */
#include <gtest/gtest.h>

#include "zo_contracts/creative/overview.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::overview;
using zo_test::check_forms;

// Already in written form, so it can serve both as input and as part of an expected output.
const std::string kRef = R"({"asset_id":"a","asset_name":"A.mov","window_id":"w1","range":{"start_us":0,"end_us":5}})";

// A session object holding only the keys that must be present, with `extra` spliced in.
std::string session(const std::string& extra = "") {
  // `extra` lands between two members, so it must be empty or end with a comma. The expected text
  // has a different key order from some inputs, which works because objects are read by key.
  return R"({"id":"2024-05-01#1","assets":[],"duration_us":0,"windows":0,"structured_windows":0,)" + extra +
         R"("weather":{},"time_of_day":{},"setting":{},"people":{},"visible_text":[],"events":[],"highlights":[]})";
}

// What `session()` becomes once written: `start` and `end` are filled in as null, and `camera` and
// `shot_size` as empty objects. Those four may be absent on input.
const std::string kEmptySession =
    R"({"id":"2024-05-01#1","start":null,"end":null,"assets":[],"duration_us":0,"windows":0,"structured_windows":0,)"
    R"("weather":{},"time_of_day":{},"setting":{},"people":{},"camera":{},"shot_size":{},"visible_text":[],)"
    R"("events":[],"highlights":[]})";

TEST(OverviewRecords, SessionForms) {
  std::string without_weather = session();
  // 13 is the length of `"weather":{},` with its trailing comma, so the remaining text is still
  // valid JSON. The count must change with the searched text.
  without_weather.erase(without_weather.find(R"("weather":{},)"), 13);
  std::string without_highlights = session();
  // This is the last member, so the comma before it is removed instead, making 16 characters.
  without_highlights.erase(without_highlights.find(R"(,"highlights":[])"), 16);
  std::string fractional_duration = session();
  // Replaces the 15 characters of `"duration_us":0` to give an integer member a fractional value,
  // which is refused rather than rounded.
  fractional_duration.replace(fractional_duration.find(R"("duration_us":0)"), 15, R"("duration_us":1.5)");
  // The `camera` row gives `pan` before `still` and gets them back in vocabulary order, the order
  // in which the unknown-variant error lists them. Its expected text is `kEmptySession` with the
  // part from `camera` up to `visible_text` swapped out. Whole seconds gain a decimal, so 3
  // becomes 3.0, but a number inside a string is not converted.
  check_forms<OverviewSession>({
      {session().c_str(), kEmptySession},
      {session(R"("start":null,"end":null,)").c_str(), kEmptySession},
      {without_weather.c_str(), "missing field `weather`"},
      {without_highlights.c_str(), "missing field `highlights`"},
      {session(R"("camera":{"pan":3,"still":0.5},"shot_size":{"unknown":1},)").c_str(),
       kEmptySession.substr(0, kEmptySession.find(R"("camera")")) +
           R"("camera":{"still":0.5,"pan":3.0},"shot_size":{"unknown":1.0},)" +
           kEmptySession.substr(kEmptySession.find(R"("visible_text")"))},
      {session(R"("camera":{"spin":1},)").c_str(),
       "unknown variant `spin`, expected one of `still`, `handheld`, `tracking`, `pan`, `tilt`, `push_in`, "
       "`pull_out`, `truck`, `pedestal`, `orbit`, `zoom`, `whip_pan`, `aerial`, `unknown`"},
      {session(R"("camera":{"pan":"3"},)").c_str(), R"(invalid type: string "3", expected f64)"},
      {session(R"("start":"09:05","end":5,)").c_str(), "invalid type: integer `5`, expected a string"},
      {fractional_duration.c_str(), "invalid type: floating point `1.5`, expected i64"},
  });
}

TEST(OverviewRecords, SmallRecordForms) {
  // `at` may be missing from the object and is then written as null, but the array form needs all
  // five elements.
  check_forms<OverviewAsset>({
      {R"({"asset_id":"a","name":"A.mov","kind":"image","duration_us":0})",
       R"({"asset_id":"a","name":"A.mov","kind":"image","duration_us":0,"at":null})"},
      {R"(["a","A.mov","video",7,"09:05"])", R"({"asset_id":"a","name":"A.mov","kind":"video","duration_us":7,"at":"09:05"})"},
      {R"(["a","A.mov","video",7])", "invalid length 4, expected struct OverviewAsset with 5 elements"},
      {R"("a")", R"(invalid type: string "a", expected struct OverviewAsset)"},
  });
  const std::string text = R"({"text":"Exit","kind":"sign","count":3,"at":)" + kRef + "}";
  // 4294967296 is 2^32, one more than a u32 can hold. It is rejected, not wrapped round to 0.
  check_forms<OverviewText>({
      {text.c_str(), text},
      {(R"({"text":"Exit","kind":"sign","at":)" + kRef + "}").c_str(), "missing field `count`"},
      {(R"({"text":"Exit","kind":"sign","count":4294967296,"at":)" + kRef + "}").c_str(),
       "invalid value: integer `4294967296`, expected u32"},
  });
  const std::string highlight = R"({"score":5,"reason":"r","title":"t","at":)" + kRef + R"(,"moment_at_us":null})";
  // A score of 256 is one past the u8 limit of 255 and is an error. `moment_at_us` may be left out
  // and comes back as null, whereas `title` is required.
  check_forms<OverviewHighlight>({
      {(R"({"score":5,"reason":"r","title":"t","at":)" + kRef + "}").c_str(), highlight},
      {(R"({"score":5,"reason":"r","at":)" + kRef + "}").c_str(), "missing field `title`"},
      {(R"({"score":256,"reason":"r","title":"t","at":)" + kRef + "}").c_str(),
       "invalid value: integer `256`, expected u8"},
      {(R"({"score":5,"reason":"r","title":"t","at":)" + kRef + R"(,"moment_at_us":2.5})").c_str(),
       "invalid type: floating point `2.5`, expected i64"},
  });
  // The missing `end_us` belongs to the nested range, and its error surfaces unchanged, with no
  // path to the outer record. The array row shows an object nested inside an array.
  check_forms<WindowRef>({
      {R"({"asset_id":"a","asset_name":"A.mov","window_id":"w1","range":{"start_us":0}})", "missing field `end_us`"},
      {R"(["a","A.mov","w1",{"start_us":0,"end_us":5}])", kRef},
  });
}

TEST(OverviewRecords, TripOverviewForms) {
  const std::string empty =
      R"({"days":[],"assets":0,"windows":0,"structured_windows":0,"dated_assets":0,"not_understood":0,"notes":[]})";
  const std::string full = R"({"days":[{"date":"2024-05-01","sessions":[)" + kEmptySession +
                           R"(]}],"assets":2,"windows":3,"structured_windows":1,"dated_assets":1,"not_understood":4,"notes":["n"]})";
  // The three opening brackets are the trip, its list of days and the first day. The session
  // inside stays an object, so the two forms can be mixed by level. The numbers 2,3,1,1,4 follow
  // the key order of `full`, which is the expected output.
  const std::string array = R"([[["2024-05-01",[)" + kEmptySession + R"(]]],2,3,1,1,4,["n"]])";
  // An unknown key such as `places` is ignored. Too many array elements are worded differently
  // depending on how the input is read, so the row with eight elements gives several error texts.
  check_forms<TripOverview>({
      {R"({"days":[],"assets":0,"windows":0,"structured_windows":0,"dated_assets":0,"not_understood":0,"notes":[],"places":[1]})",
       empty},
      {full.c_str(), full},
      {array.c_str(), full},
      {R"([[],0,0,0,0,0])", "invalid length 6, expected struct TripOverview with 7 elements"},
      {R"([[],0,0,0,0,0,[],1])", "trailing characters", "invalid length 8, expected fewer elements in array",
       "invalid length 8, expected 7 elements in sequence"},
      {R"({"days":[],"assets":0,"windows":0,"structured_windows":0,"dated_assets":0,"not_understood":0})",
       "missing field `notes`"},
      {R"({"days":[{"date":"x"}],"assets":0,"windows":0,"structured_windows":0,"dated_assets":0,"not_understood":0,"notes":[]})",
       "missing field `sessions`"},
  });
}

// The generic form keeps its keys in byte order, not in the vocabulary's.
TEST(OverviewRecords, SecondsAsGenericValue) {
  OverviewSession s;
  // Listed in vocabulary order, which the direct text keeps. In the generic value `midday` moves
  // ahead because `mi` sorts before `mo`.
  s.time_of_day = {{visual::TimeOfDay::morning, 1.0}, {visual::TimeOfDay::midday, 2.5}};
  EXPECT_EQ(*to_json(s.time_of_day), R"({"morning":1.0,"midday":2.5})");
  auto value = to_json_value(s.time_of_day);
  ASSERT_TRUE(value);
  EXPECT_EQ(*json::write_value(*value), R"({"midday":2.5,"morning":1.0})");
  // Reading must restore vocabulary order from the sorted keys to match. A failed read would
  // compare unequal too.
  EXPECT_EQ(from_json_value<Seconds<visual::TimeOfDay>>(*value), s.time_of_day);
}

}  // namespace
