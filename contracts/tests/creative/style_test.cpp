/*
 * Checks how the creative style records go between JSON and memory, comparing exact texts. Each
 * table row pairs an input with either the compact JSON expected back or the error expected, and
 * check_forms runs the table for the record type given. The six required shot parameters are
 * written once as a constant, and the larger records embed it, so changing their form moves the
 * expectations of all three tables. One test starts from a record in memory instead, to see which
 * non-finite numbers the writer refuses.
 */
#include <limits>

#include <gtest/gtest.h>

#include "zo_contracts/creative/style.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::creative;
using zo_test::check_forms;

// Already in written form (declared key order, 0.5 rather than .5, absent optionals left out), so
// it serves both as input and as expected output. It has to end in a single closing brace, which
// six_with cuts off.
const std::string kSix =
    R"({"shot_min_us":1000000,"shot_max_us":4000000,"shot_target_us":2500000,"day_coverage_min":0.5,)"
    R"("people_share_min":0.3,"asset_uses_max":2})";
const char* const kParamKeys =
    "one of `shot_min_us`, `shot_max_us`, `shot_target_us`, `day_coverage_min`, `people_share_min`, "
    "`asset_uses_max`, `shot_size_change_min`, `camera_moves_min`, `mood_light_share_min`";

// The tail must bring its own leading comma: `,"x":1` turns `...:2}` into `...:2,"x":1}`.
std::string six_with(std::string_view tail) { return kSix.substr(0, kSix.size() - 1) + std::string(tail) + "}"; }

TEST(StyleParams, Forms) {
  // Reading checks types and widths, not sense: a minimum of 5000000 above a maximum of 4000000
  // still reads, as does a share of 7. The c_str() pointers refer to temporaries that last until
  // this call ends, so the rows cannot simply move into a named table.
  check_forms<StyleParams>({
      {kSix.c_str(), kSix},
      {R"([1000000,4000000,2500000,0.5,0.3,2])", kSix},
      {R"([1000000,4000000,2500000,0.5,0.3,2,null,null,null])", kSix},
      {six_with(R"(,"camera_moves_min":null)").c_str(), kSix},
      {six_with(R"(,"camera_moves_min":3,"shot_size_change_min":0.4,"mood_light_share_min":1)").c_str(),
       six_with(R"(,"shot_size_change_min":0.4,"camera_moves_min":3,"mood_light_share_min":1.0)")},
      {R"([1000000,4000000,2500000,1,0,2])",
       R"({"shot_min_us":1000000,"shot_max_us":4000000,"shot_target_us":2500000,"day_coverage_min":1.0,)"
       R"("people_share_min":0.0,"asset_uses_max":2})"},
      {R"([5000000,4000000,2500000,7,-1,0])",
       R"({"shot_min_us":5000000,"shot_max_us":4000000,"shot_target_us":2500000,"day_coverage_min":7.0,)"
       R"("people_share_min":-1.0,"asset_uses_max":0})"},
      {R"([1000000,4000000,2500000,0.5,0.3])",
       "invalid length 5, expected struct StyleParams with 9 elements"},
      {six_with(R"(,"note":"x")").c_str(),
       std::string("unknown field `note`, expected ") + kParamKeys + ""},
      {R"({"shot_min_us":1000000,"shot_max_us":4000000,"shot_target_us":2500000,"day_coverage_min":0.5,"people_share_min":0.3,"asset_uses_max":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"shot_min_us":2000000.0,"shot_max_us":4000000,"shot_target_us":2500000,"day_coverage_min":0.5,"people_share_min":0.3,"asset_uses_max":2})",
       "invalid type: floating point `2000000.0`, expected i64"},
      {R"({"shot_min_us":1000000,"shot_max_us":4000000,"shot_target_us":2500000,"day_coverage_min":0.5,"people_share_min":0.3,"asset_uses_max":-1})",
       "invalid value: integer `-1`, expected u32"},
      {six_with(R"(,"camera_moves_min":4294967296)").c_str(),
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"shot_min_us":9223372036854775808,"shot_max_us":4000000,"shot_target_us":2500000,"day_coverage_min":0.5,"people_share_min":0.3,"asset_uses_max":2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"shot_min_us":1000000,"shot_max_us":4000000,"shot_target_us":2500000,"day_coverage_min":null,"people_share_min":0.3,"asset_uses_max":2})",
       "invalid type: null, expected f64"},
  });
}

TEST(StyleParams, NonFiniteRequiredShareFailsTheWrite) {
  StyleParams p;
  // A required share refuses null on reading, so writing infinity as null would produce text the
  // reader rejects.
  p.day_coverage_min = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(json::write(p));
  EXPECT_FALSE(json::to_value(p));
  // Back to a finite number, so that the optional share is the one non-finite value left.
  p.day_coverage_min = 0.5;
  p.shot_size_change_min = std::numeric_limits<double>::quiet_NaN();
  // An optional share reads null back as none, so it may be written as null.
  auto w = json::write(p);
  ASSERT_TRUE(w);
  EXPECT_NE(w->find(R"("shot_size_change_min":null)"), std::string::npos);
}

// An unknown key is dropped here, whereas the params object nested inside refuses one.
TEST(StyleInfo, Forms) {
  const std::string info = R"({"id":"calm","name":"平静","when":"w","params":)" + kSix + "}";
  check_forms<StyleInfo>({
      {info.c_str(), info},
      {(R"({"note":1,"id":"calm","name":"平静","when":"w","params":)" + kSix + "}").c_str(), info},
      {(R"(["calm","平静","w",)" + kSix + "]").c_str(), info},
      {(R"({"id":"calm","name":"平静","params":)" + kSix + "}").c_str(),
       "missing field `when`"},
      {R"(["calm","平静","w"])", "invalid length 3, expected struct StyleInfo with 4 elements"},
  });
}

TEST(ScriptStyle, Forms) {
  // A missing adjustment is written as an explicit null, unlike the optional shares inside params,
  // which are left out.
  const std::string style = R"({"id":"calm","reason":"r","params":)" + kSix + R"(,"adjustment":null})";
  check_forms<ScriptStyle>({
      {(R"({"id":"calm","reason":"r","params":)" + kSix + "}").c_str(), style},
      {(R"(["calm","r",)" + kSix + "]").c_str(), style},
      {(R"(["calm","r",)" + kSix + R"(,"longer shots"])").c_str(),
       R"({"id":"calm","reason":"r","params":)" + kSix + R"(,"adjustment":"longer shots"})"},
      {R"(["calm","r"])", "invalid length 2, expected struct ScriptStyle with 4 elements"},
      {(R"({"id":"calm","reason":"r","params":)" + kSix + R"(,"x":1})").c_str(),
       "unknown field `x`, expected one of `id`, `reason`, `params`, `adjustment`"},
  });
}

}  // namespace
