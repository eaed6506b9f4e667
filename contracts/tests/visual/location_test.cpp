/*
 * Checks how a VisualLocation is read from and written to JSON. A table gives check_forms an input
 * with the text or error it must lead to, covering key order, an extra key, the array form,
 * whole-number coordinates and bad input. A separate test covers coordinates that JSON cannot
 * express as numbers.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zo_contracts/visual/location.hpp"
#include "zo_test/forms.hpp"

namespace {
using namespace zo_contracts;
using namespace zo_contracts::visual;
using zo_test::check_forms;
using zo_test::FormCase;

TEST(VisualLocation, Forms) {
  const std::string tokyo = R"({"id":"metadata-location","latitude":35.6,"longitude":139.7,"source_tag":"location"})";
  // The column tells where reading stopped: the object without `latitude` fails at 41, its closing
  // brace, and the null latitude at 25, the last character of `null`.
  const FormCase cases[] = {
      {R"({"id":"metadata-location","latitude":35.6,"longitude":139.7,"source_tag":"location"})", tokyo},
      {R"({"source_tag":"location","longitude":139.7,"x":[1],"latitude":35.6,"id":"metadata-location"})", tokyo},
      {R"(["metadata-location",35.6,139.7,"location"])", tokyo},
      {R"({"id":"l","latitude":45,"longitude":-7,"source_tag":"t"})",
       R"({"id":"l","latitude":45.0,"longitude":-7.0,"source_tag":"t"})"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"l","longitude":1,"source_tag":"t"})", "missing field `latitude` at line 1 column 41"},
      {R"(["l",1.0,2.0])", "invalid length 3, expected struct VisualLocation with 4 elements at line 1 column 13"},
      {R"({"id":"l","latitude":null,"longitude":1,"source_tag":"t"})",
       "invalid type: null, expected f64 at line 1 column 25"},
  };
  for (const auto& c : cases) check_forms<VisualLocation>(c);
}

TEST(VisualLocation, NonFiniteCoordinateIsNotWrittenAsNull) {
  VisualLocation l{"metadata-location", std::numeric_limits<double>::quiet_NaN(), 1.0, "location"};
  auto text = to_json(l);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, "invalid_json");
  // Longitude stays 1.0, so the infinite latitude alone has to stop the write.
  l.latitude = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(to_json_value(l).has_value());
}

}  // namespace
