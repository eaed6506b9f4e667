#pragma once
// Table rows for the record tests: a JSON text and what reading it gives, the compact form written
// back or the error text.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_core_test {

struct Case {
  std::string text;
  std::string expected;
};

template <class T>
void run_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = zo_contracts::json::parse<T>(c.text);
    if (r) {
      EXPECT_EQ(*zo_contracts::json::write(*r), c.expected);
      // Written and read again, the record is unchanged.
      auto again = zo_contracts::json::parse<T>(*zo_contracts::json::write(*r));
      ASSERT_TRUE(again);
      EXPECT_TRUE(*again == *r);
    } else {
      EXPECT_EQ(r.error().text(), c.expected);
    }
  }
}

}  // namespace zo_core_test
