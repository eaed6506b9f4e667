/*
 * Checks the JSON contract of BgmClip: which texts read as a clip, what is written back and which
 * error a bad text gives. The object form and the six-element array form lead to the same output.
 */
#include <gtest/gtest.h>

#include "zo_contracts/bgm/clip.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts::bgm;
using zo_test::check_forms;

TEST(BgmClip, Forms) {
  // The gain is a float field, so an input of -6 is accepted and written back as -6.0.
  const std::string full = R"({"asset_id":"s1","in_us":0,"out_us":9000000,"gain_db":-6.0,"fade_in_us":500000,"fade_out_us":500000})";
  check_forms<BgmClip>({
      {R"({"asset_id":"s1","in_us":0,"out_us":9000000,"gain_db":-6,"fade_in_us":500000,"fade_out_us":500000})", full},
      {R"(["s1",0,9000000,-6.0,500000,500000])", full},
      {R"({"asset_id":"s1","in_us":0,"out_us":9000000,"gain_db":-6,"fade_in_us":500000,"x":1})",
       "missing field `fade_out_us`"},
      {R"(["s1",0,9000000,-6.0,500000])",
       "invalid length 5, expected struct BgmClip with 6 elements"},
      {R"({"asset_id":"s1","in_us":0.5,"out_us":9000000,"gain_db":-6,"fade_in_us":500000,"fade_out_us":500000})",
       "invalid type: floating point `0.5`, expected i64"},
      {R"({"asset_id":"s1","in_us":0,"out_us":9000000,"gain_db":"x","fade_in_us":500000,"fade_out_us":500000})",
       "invalid type: string \"x\", expected f64"},
  });
}

TEST(BgmClip, NonFiniteGainIsNotWritten) {
  // JSON has no way to spell NaN, so the text writer and the conversion to a generic value must
  // both report failure.
  BgmClip c{"s1", 0, 1, std::numeric_limits<double>::quiet_NaN(), 0, 0};
  auto w = zo_contracts::json::write(c);
  ASSERT_FALSE(w);
  EXPECT_FALSE(zo_contracts::to_json_value(c));
}

}  // namespace
