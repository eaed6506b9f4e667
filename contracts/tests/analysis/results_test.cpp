/*
 * Fixes the JSON forms of the analysis result records: metric points, shots, quality issues,
 * silence ranges and shake measurements, together with the results that hold them. Tables feed
 * check_forms one row at a time, and inner records appear alone or inside their container, where
 * error positions count from the start of the whole text. Objects, positional arrays and shuffled
 * keys all come out as one canonical object. The last test is about writing, where a non-finite
 * float stops the write unless its field is optional.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zo_contracts/analysis/results.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::analysis;
using zo_test::check_forms;
using zo_test::FormCase;

// Struct fields and map keys treat repeats differently: a second source_time_us is an error when
// read from text, while a second lavfi.blur inside values replaces the first without complaint,
// giving 2.0.
TEST(MetricPoint, Forms) {
  // values is written in byte order of its keys, so B comes before a, and a before ab. Whole
  // numbers are accepted for the f64 values and written with a decimal point, 80 as 80.0, but the
  // reverse does not hold: source_time_us refuses 1.0 and 1e6. Negative times and the i64 maximum
  // pass unchanged.
  const FormCase cases[] = {
      {R"({"values":{},"source_time_us":0})", R"({"source_time_us":0,"values":{}})"},
      {R"({"source_time_us":1500000,"values":{"lavfi.signalstats.YAVG":80,"lavfi.blur":3.25}})",
       R"({"source_time_us":1500000,"values":{"lavfi.blur":3.25,"lavfi.signalstats.YAVG":80.0}})"},
      {R"({"source_time_us":1,"values":{"lavfi.blur":1,"lavfi.blur":2}})",
       R"({"source_time_us":1,"values":{"lavfi.blur":2.0}})"},
      {R"({"source_time_us":1,"values":{"a":1,"ab":2,"B":3}})",
       R"({"source_time_us":1,"values":{"B":3.0,"a":1.0,"ab":2.0}})"},
      {R"([2000000,{"lavfi.scd.score":41.5}])", R"({"source_time_us":2000000,"values":{"lavfi.scd.score":41.5}})"},
      {R"({"source_time_us":-40,"values":{},"x":[{"y":1}]})", R"({"source_time_us":-40,"values":{}})"},
      {R"({"source_time_us":9223372036854775807,"values":{}})",
       R"({"source_time_us":9223372036854775807,"values":{}})"},
      {R"({"source_time_us":1,"source_time_us":2,"values":{}})", "duplicate field `source_time_us` at line 1 column 36",
       R"({"source_time_us":2,"values":{}})"},
      {R"({"values":{}})", "missing field `source_time_us` at line 1 column 13"},
      {R"({})", "missing field `source_time_us` at line 1 column 2"},
      {R"({"source_time_us":1})", "missing field `values` at line 1 column 20"},
      {R"([2000000])", "invalid length 1, expected struct MetricPoint with 2 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct MetricPoint with 2 elements at line 1 column 2"},
      {R"([1,{},3])", "trailing characters at line 1 column 7", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"source_time_us":1.0,"values":{}})", "invalid type: floating point `1.0`, expected i64 at line 1 column 21"},
      {R"({"source_time_us":1e6,"values":{}})",
       "invalid type: floating point `1000000.0`, expected i64 at line 1 column 21"},
      {R"({"source_time_us":9223372036854775808,"values":{}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37"},
      {R"({"source_time_us":1,"values":[]})", "invalid type: sequence, expected a map at line 1 column 30"},
      {R"({"source_time_us":1,"values":{"a":null}})", "invalid type: null, expected f64 at line 1 column 38"},
      {R"({"source_time_us":1,"values":{"a":"1"}})", "invalid type: string \"1\", expected f64 at line 1 column 37"},
      {R"("p")", "invalid type: string \"p\", expected struct MetricPoint at line 1 column 3"},
  };
  // The row [1,{},3] shows why some rows list several outcomes: reading the text stops at the
  // third element in column 7, while the later outcomes count the whole array and report length 3.
  for (const auto& c : cases) check_forms<MetricPoint>(c);
}

// Object and array forms can be mixed at different depths: a shot given by keys may hold its range
// as [0,4000000], and the output spells out start_us and end_us.
TEST(TemporalResult, Forms) {
  // A record with applicable false still needs both lists, since an absent or null list is
  // refused; empty ones are enough. applicable takes only a JSON boolean: 1 and "true" are not
  // converted.
  const FormCase results[] = {
      {R"({"applicable":false,"changes":[],"shots":[]})", R"({"applicable":false,"changes":[],"shots":[]})"},
      {R"({"shots":[{"range":[0,4000000],"representative_time_us":2000000}],"changes":[],"applicable":true,"x":1})",
       R"({"applicable":true,"changes":[],"shots":[{"range":{"start_us":0,"end_us":4000000},"representative_time_us":2000000}]})"},
      {R"([true,[],[]])", R"({"applicable":true,"changes":[],"shots":[]})"},
      {R"({})", "missing field `applicable` at line 1 column 2"},
      {R"({"applicable":true})", "missing field `changes` at line 1 column 19"},
      {R"({"applicable":true,"changes":[]})", "missing field `shots` at line 1 column 32"},
      {R"({"changes":[],"shots":[]})", "missing field `applicable` at line 1 column 25"},
      {R"({"applicable":null,"changes":[],"shots":[]})", "invalid type: null, expected a boolean at line 1 column 18"},
      {R"({"applicable":1,"changes":[],"shots":[]})", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {R"({"applicable":"true","changes":[],"shots":[]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 20"},
      {R"([true,[]])", "invalid length 2, expected struct TemporalResult with 3 elements at line 1 column 9"},
      {R"([true,[],[],1])", "trailing characters at line 1 column 13",
       "invalid length 4, expected fewer elements in array", "invalid length 4, expected 3 elements in sequence"},
      {R"({"applicable":true,"changes":[{"source_time_us":1}],"shots":[]})",
       "missing field `values` at line 1 column 50"},
      {R"({"applicable":true,"changes":null,"shots":[]})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"applicable":true,"applicable":true,"changes":[],"shots":[]})",
       "duplicate field `applicable` at line 1 column 31", R"({"applicable":true,"changes":[],"shots":[]})"},
      {R"(3)", "invalid type: integer `3`, expected struct TemporalResult at line 1 column 1"},
  };
  for (const auto& c : results) check_forms<TemporalResult>(c);

  // No check ties the two fields together: a representative time of 50 is kept although the range
  // ends at 10. 2000000.0 is refused because the field is an i64, even though its fraction is
  // zero.
  const FormCase shots[] = {
      {R"({"range":{"start_us":0,"end_us":4000000},"representative_time_us":2000000})",
       R"({"range":{"start_us":0,"end_us":4000000},"representative_time_us":2000000})"},
      {R"([{"start_us":0,"end_us":4000000},2000000])",
       R"({"range":{"start_us":0,"end_us":4000000},"representative_time_us":2000000})"},
      {R"({"range":[0,10],"representative_time_us":50})", R"({"range":{"start_us":0,"end_us":10},"representative_time_us":50})"},
      {R"({"representative_time_us":2000000})", "missing field `range` at line 1 column 34"},
      {R"([[0,4000000]])", "invalid length 1, expected struct Shot with 2 elements at line 1 column 13"},
      {R"({"range":[0,1],"representative_time_us":2000000.0})",
       "invalid type: floating point `2000000.0`, expected i64 at line 1 column 49"},
      {R"([[0,1],2,3])", "trailing characters at line 1 column 10", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(null)", "invalid type: null, expected struct Shot at line 1 column 4"},
  };
  for (const auto& c : shots) check_forms<Shot>(c);
}

// Whole numbers for value and threshold are written as floats, 12 and 24 as 12.0 and 24.0. Only
// value takes null; a null threshold is refused. An inverted range such as [5,1] is kept, since
// reading does not compare the ends.
TEST(QualityResult, Forms) {
  // value and severity may be left out of an object, giving null and hard. In an array only the
  // trailing severity may be dropped: four elements pass, but two fail because value, the third,
  // has to hold its place even if only with null. kind is free text, so b and glare pass, while
  // severity is limited to hard and soft in lower case.
  const FormCase issues[] = {
      {R"({"kind":"black","range":[0,1],"threshold":0.98})",
       R"({"kind":"black","range":{"start_us":0,"end_us":1},"value":null,"threshold":0.98,"severity":"hard"})"},
      {R"({"kind":"blur","range":[0,1],"value":null,"threshold":7.5,"severity":"soft"})",
       R"({"kind":"blur","range":{"start_us":0,"end_us":1},"value":null,"threshold":7.5,"severity":"soft"})"},
      {R"({"kind":"underexposed","range":[0,1],"value":12,"threshold":24,"severity":{"soft":null}})",
       R"({"kind":"underexposed","range":{"start_us":0,"end_us":1},"value":12.0,"threshold":24.0,"severity":"soft"})"},
      {R"({"kind":"glare","range":[5,1],"value":1.5,"threshold":1,"extra":{"a":[1]}})",
       R"({"kind":"glare","range":{"start_us":5,"end_us":1},"value":1.5,"threshold":1.0,"severity":"hard"})"},
      {R"(["freeze",[0,1],null,2.0])",
       R"({"kind":"freeze","range":{"start_us":0,"end_us":1},"value":null,"threshold":2.0,"severity":"hard"})"},
      {R"(["still",[0,1],null,2.0,"soft"])",
       R"({"kind":"still","range":{"start_us":0,"end_us":1},"value":null,"threshold":2.0,"severity":"soft"})"},
      {R"(["freeze",[0,1]])", "invalid length 2, expected struct QualityIssue with 5 elements at line 1 column 16"},
      {R"(["freeze",[0,1],null,2.0,"soft",1])", "trailing characters at line 1 column 33",
       "invalid length 6, expected fewer elements in array", "invalid length 6, expected 5 elements in sequence"},
      {R"({"kind":"black","threshold":0.98})", "missing field `range` at line 1 column 33"},
      {R"({"range":[0,1],"threshold":0.98})", "missing field `kind` at line 1 column 32"},
      {R"({"kind":"black","range":[0,1]})", "missing field `threshold` at line 1 column 30"},
      {R"({"kind":"b","range":[0,1],"value":null,"value":null,"threshold":1})",
       "duplicate field `value` at line 1 column 46",
       R"({"kind":"b","range":{"start_us":0,"end_us":1},"value":null,"threshold":1.0,"severity":"hard"})"},
      {R"({"kind":"b","range":[0,1],"threshold":null})", "invalid type: null, expected f64 at line 1 column 42"},
      {R"({"kind":"b","range":[0,1],"threshold":1,"severity":"Hard"})",
       "unknown variant `Hard`, expected `hard` or `soft` at line 1 column 57"},
      {R"({"kind":"b","range":[0,1],"threshold":1,"severity":{"soft":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 60"},
      // An empty object as the unit value counts only in buffered content.
      {R"({"kind":"b","range":[0,1],"threshold":1,"severity":{"soft":{}}})",
       "invalid type: map, expected unit at line 1 column 60", "invalid type: map, expected unit",
       R"({"kind":"b","range":{"start_us":0,"end_us":1},"value":null,"threshold":1.0,"severity":"soft"})"},
      {R"({"kind":"b","range":[0,1],"threshold":1,"severity":{"soft":null,"hard":null}})",
       "expected value at line 1 column 64", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"(1)", "invalid type: integer `1`, expected struct QualityIssue at line 1 column 1"},
  };
  for (const auto& c : issues) check_forms<QualityIssue>(c);

  // Errors inside a list item keep their position in the whole text: the issue {"kind":"b"} starts
  // at column 25, and its closing brace, where the missing range is noticed, is column 36. metrics
  // is written first whatever the input order.
  const FormCase results[] = {
      {R"({"metrics":[],"issues":[]})", R"({"metrics":[],"issues":[]})"},
      {R"({"issues":[],"metrics":[{"source_time_us":0,"values":{"lavfi.blur":9}}]})",
       R"({"metrics":[{"source_time_us":0,"values":{"lavfi.blur":9.0}}],"issues":[]})"},
      {R"([[],[]])", R"({"metrics":[],"issues":[]})"},
      {R"({})", "missing field `metrics` at line 1 column 2"},
      {R"({"metrics":[]})", "missing field `issues` at line 1 column 14"},
      {R"([[]])", "invalid length 1, expected struct QualityResult with 2 elements at line 1 column 4"},
      {R"({"metrics":[],"issues":[{"kind":"b"}]})", "missing field `range` at line 1 column 36"},
      {R"("q")", "invalid type: string \"q\", expected struct QualityResult at line 1 column 3"},
  };
  for (const auto& c : results) check_forms<QualityResult>(c);
}

TEST(AudioResult, Forms) {
  // Unknown keys may stand between known ones and hold nested values; they are skipped whole. The
  // duplicate row gives applicable as true and then false, so the surviving false shows that the
  // last one counts where repeats are accepted.
  const FormCase cases[] = {
      {R"({"applicable":false,"metrics":[],"silence":[]})", R"({"applicable":false,"metrics":[],"silence":[]})"},
      {R"({"silence":[{"start_us":0,"end_us":1500000}],"metrics":[],"applicable":true})",
       R"({"applicable":true,"metrics":[],"silence":[{"start_us":0,"end_us":1500000}]})"},
      {R"({"a":1,"applicable":true,"b":[1,2],"metrics":[],"c":{"d":{}},"silence":[[1,2]],"e":null})",
       R"({"applicable":true,"metrics":[],"silence":[{"start_us":1,"end_us":2}]})"},
      {R"([true,[],[]])", R"({"applicable":true,"metrics":[],"silence":[]})"},
      {R"({"metrics":[],"silence":[]})", "missing field `applicable` at line 1 column 27"},
      {R"({})", "missing field `applicable` at line 1 column 2"},
      {R"({"applicable":true,"silence":[]})", "missing field `metrics` at line 1 column 32"},
      {R"({"applicable":true,"metrics":[]})", "missing field `silence` at line 1 column 32"},
      {R"({"applicable":true,"applicable":false,"metrics":[],"silence":[]})",
       "duplicate field `applicable` at line 1 column 31", R"({"applicable":false,"metrics":[],"silence":[]})"},
      {R"([true,[]])", "invalid length 2, expected struct AudioResult with 3 elements at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct AudioResult with 3 elements at line 1 column 2"},
      {R"([true,[],[],[]])", "trailing characters at line 1 column 13",
       "invalid length 4, expected fewer elements in array", "invalid length 4, expected 3 elements in sequence"},
      {R"({"applicable":1,"metrics":[],"silence":[]})", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {R"({"applicable":true,"metrics":[],"silence":null})",
       "invalid type: null, expected a sequence at line 1 column 46"},
      {R"({"applicable":true,"metrics":[],"silence":[[1]]})",
       "invalid length 1, expected struct TimeRange with 2 elements at line 1 column 46"},
  };
  // In the row with silence [[1]] it is the inner range that fails, so the message names TimeRange
  // and its two elements instead of AudioResult.
  for (const auto& c : cases) check_forms<AudioResult>(c);
}

TEST(ShakeRecords, Forms) {
  // One expected text serves both the keyed row with its fields reversed and the positional row,
  // so the two must lead to the same record. crossings is given as 2 and written as 2.0 because it
  // is a float.
  const std::string second = R"({"range":{"start_us":0,"end_us":1000000},"swing_pct":1.5,"crossings":2.0,)"
                             R"("move_speed_pct_per_s":0.4,"confidence":0.9,"shaking":true})";
  // All six fields are required, and a shorter array is not filled in: five elements are refused.
  // The row without range and confidence reports range, the earlier one in declaration order, and
  // the next row adds range to bring confidence to light.
  const FormCase seconds[] = {
      {R"({"x":{"y":[1]},"shaking":true,"confidence":0.9,"move_speed_pct_per_s":0.4,"crossings":2,"swing_pct":1.5,)"
       R"("range":{"start_us":0,"end_us":1000000}})",
       second},
      {R"([[0,1000000],1.5,2,0.4,0.9,true])", second},
      {R"({})", "missing field `range` at line 1 column 2"},
      {R"({"swing_pct":1,"crossings":1,"move_speed_pct_per_s":1,"shaking":true})",
       "missing field `range` at line 1 column 69"},
      {R"({"range":[0,1],"swing_pct":1,"crossings":1,"move_speed_pct_per_s":1,"shaking":true})",
       "missing field `confidence` at line 1 column 83"},
      {R"({"range":[0,1],"swing_pct":1,"crossings":1,"move_speed_pct_per_s":1,"confidence":1,"shaking":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 94"},
      {R"({"range":[0,1],"swing_pct":1,"crossings":1,"move_speed_pct_per_s":1,"confidence":null,"shaking":true})",
       "invalid type: null, expected f64 at line 1 column 85"},
      {R"([[0,1],1,2,3,4])", "invalid length 5, expected struct ShakeSecond with 6 elements at line 1 column 15"},
      {R"([[0,1],1,2,3,4,true,5])", "trailing characters at line 1 column 21",
       "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
      {R"(true)", "invalid type: boolean `true`, expected struct ShakeSecond at line 1 column 4"},
  };
  for (const auto& c : seconds) check_forms<ShakeSecond>(c);

  // kind is required but may be empty, as it is plain text with no fixed list. Zeros in the float
  // fields are written 0.0. In the duplicate row the second mean_swing_pct ends at column 50,
  // where reading from text stops.
  const FormCase segments[] = {
      {R"({"range":[0,3000000],"mean_swing_pct":1,"peak_swing_pct":2.5,"mean_crossings":3,"kind":"pan"})",
       R"({"range":{"start_us":0,"end_us":3000000},"mean_swing_pct":1.0,"peak_swing_pct":2.5,"mean_crossings":3.0,"kind":"pan"})"},
      {R"([[0,1],0,0,0,""])",
       R"({"range":{"start_us":0,"end_us":1},"mean_swing_pct":0.0,"peak_swing_pct":0.0,"mean_crossings":0.0,"kind":""})"},
      {R"({"range":[0,1],"mean_swing_pct":1,"peak_swing_pct":2,"mean_crossings":3})",
       "missing field `kind` at line 1 column 72"},
      {R"({"range":[0,1],"mean_swing_pct":1,"mean_swing_pct":1,"peak_swing_pct":2,"mean_crossings":3,"kind":""})",
       "duplicate field `mean_swing_pct` at line 1 column 50",
       R"({"range":{"start_us":0,"end_us":1},"mean_swing_pct":1.0,"peak_swing_pct":2.0,"mean_crossings":3.0,"kind":""})"},
      {R"([[0,1],0,0,0])", "invalid length 4, expected struct ShakeSegment with 5 elements at line 1 column 13"},
      {R"({"range":[0,1],"mean_swing_pct":1,"peak_swing_pct":2,"mean_crossings":3,"kind":5})",
       "invalid type: integer `5`, expected a string at line 1 column 80"},
  };
  for (const auto& c : segments) check_forms<ShakeSegment>(c);

  // This text is input and expected output at once, so it must stay exactly as the writer prints
  // it, 20.0 and 0.0 included. A result that does not apply still carries its zero sizes and empty
  // lists.
  const std::string photo = R"({"applicable":false,"algorithm":"lucas-kanade-translation","sample_fps":20.0,)"
                            R"("analysis_width":0,"analysis_height":0,"seconds":[],"segments":[],)"
                            R"("shaking_ratio":0.0,"max_swing_pct":0.0})";
  // head is 51 characters long and the analysis_width key with its colon takes 17 more, so a width
  // starts at column 69: 160.0 ends at 73, -1 at 70 and 4294967296 at 78. Changing the length of
  // head moves the columns expected by the rows built on it.
  const std::string head = R"({"applicable":true,"algorithm":"a","sample_fps":20,)";
  const std::string tail = R"("seconds":[],"segments":[],"shaking_ratio":0,"max_swing_pct":0})";
  // mean_swing_pct belongs to a segment and not to the result, so at this level it is skipped as
  // unknown. The sizes are u32: 4294967295 passes and 4294967296 does not. A shaking_ratio of 1.5
  // is kept as given. Two strings per row are enough, since none of these inputs lists a separate
  // later outcome.
  const std::string results[][2] = {
      {photo, photo},
      {R"({"mean_swing_pct":3,"max_swing_pct":0,"shaking_ratio":0,"segments":[],"seconds":[],"analysis_height":0,)"
       R"("analysis_width":0,"sample_fps":20,"algorithm":"lucas-kanade-translation","applicable":false})",
       photo},
      {R"([false,"lucas-kanade-translation",20,0,0,[],[],0,0])", photo},
      {R"([false,"lucas-kanade-translation",20,0,0,[],[],0])",
       "invalid length 8, expected struct ShakeResult with 9 elements at line 1 column 49"},
      {R"({"algorithm":"a","sample_fps":1,"analysis_width":0,"analysis_height":0,"seconds":[],"segments":[],)"
       R"("shaking_ratio":0,"max_swing_pct":0})",
       "missing field `applicable` at line 1 column 134"},
      {R"({"applicable":true,"sample_fps":1,"analysis_width":0,"analysis_height":0,"seconds":[],"segments":[],)"
       R"("shaking_ratio":0})",
       "missing field `algorithm` at line 1 column 118"},
      {head + R"("analysis_width":160.0,"analysis_height":90,)" + tail,
       "invalid type: floating point `160.0`, expected u32 at line 1 column 73"},
      {head + R"("analysis_width":-1,"analysis_height":90,)" + tail,
       "invalid value: integer `-1`, expected u32 at line 1 column 70"},
      {head + R"("analysis_width":4294967296,"analysis_height":90,)" + tail,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 78"},
      {head + R"("analysis_width":4294967295,"analysis_height":90,)" + tail,
       R"({"applicable":true,"algorithm":"a","sample_fps":20.0,"analysis_width":4294967295,"analysis_height":90,)"
       R"("seconds":[],"segments":[],"shaking_ratio":0.0,"max_swing_pct":0.0})"},
      {head + R"("analysis_width":1,"analysis_height":1,"seconds":[],"segments":[],"shaking_ratio":null,"max_swing_pct":0})",
       "invalid type: null, expected f64 at line 1 column 137"},
      {head + R"("analysis_width":1,"analysis_height":1,"seconds":[{"range":[0,1],"swing_pct":1,"crossings":1,)"
              R"("move_speed_pct_per_s":1,"confidence":1}],"segments":[],"shaking_ratio":1.5,"max_swing_pct":0})",
       "missing field `shaking` at line 1 column 184"},
      {head + R"("analysis_width":1,"analysis_height":1,"seconds":[],"segments":[],"shaking_ratio":1.5,"max_swing_pct":0})",
       R"({"applicable":true,"algorithm":"a","sample_fps":20.0,"analysis_width":1,"analysis_height":1,)"
       R"("seconds":[],"segments":[],"shaking_ratio":1.5,"max_swing_pct":0.0})"},
      {R"("shake")", "invalid type: string \"shake\", expected struct ShakeResult at line 1 column 7"},
  };
  for (const auto& c : results) check_forms<ShakeResult>({c[0].c_str(), c[1]});
}

// A non-finite float in a required float field would be written as null, which the reader refuses:
// the write fails instead, so no document is written that cannot be read back.
TEST(ShakeRecords, NonFiniteFloatsAreNotWritten) {
  ShakeResult r;
  r.algorithm = "lucas-kanade-translation";
  // Only confidence is NaN here, inside a list item, so the checks below show that one bad float
  // deep in the record fails the whole write.
  r.seconds.push_back(ShakeSecond{{0, 1000000}, 1.0, 2.0, 0.5, std::numeric_limits<double>::quiet_NaN(), false});
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types, and the braced list needs one common type for the loop to deduce.
  for (auto* write : {+[](const ShakeResult& x) { return to_json_pretty(x); },
                      +[](const ShakeResult& x) { return to_json(x); }}) {
    auto w = write(r);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, "invalid_json");
  }
  // Building the generic value refuses the NaN as well, so going through it does not get around
  // the check.
  EXPECT_FALSE(to_json_value(r));
  // The NaN is cleared before the infinity is set; otherwise the next write would fail for the old
  // reason and prove nothing about max_swing_pct.
  r.seconds[0].confidence = 0.9;
  r.max_swing_pct = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(to_json(r));
  r.max_swing_pct = 1.0;
  // With both fields finite again the same record is written, which shows that the non-finite
  // floats alone caused the failures above.
  EXPECT_TRUE(to_json(r));

  // An optional float reads null back as absent, so it is written as null.
  QualityIssue issue{"blur", {0, 1}, std::numeric_limits<double>::infinity(), 7.5, IssueSeverity::soft};
  // The infinity does not survive: reading this text back gives an issue without a value.
  // threshold is a required float, so it has to be finite, here 7.5, for the write to succeed.
  EXPECT_EQ(*to_json(issue),
            R"({"kind":"blur","range":{"start_us":0,"end_us":1},"value":null,"threshold":7.5,"severity":"soft"})");
}

}  // namespace
