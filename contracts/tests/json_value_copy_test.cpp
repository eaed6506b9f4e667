// A JSON value copied while memory runs short: the copy throws std::bad_alloc, whatever allocation
// it meets the shortage at, and a value assigned to is left as it was.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "zo_contracts/json/value.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_test/failing_allocation.hpp"

namespace {

using zo_contracts::json::Value;

TEST(JsonValue, ACopyShortOfMemoryThrowsAndLeavesTheValueAssignedToAsItWas) {
  if (!zo_test::kFailingAllocation) GTEST_SKIP() << zo_test::kNoFailingAllocation;
  // Texts past the short-string buffer, nested arrays and objects: each level allocates.
  const Value source = *zo_contracts::json::parse_value(
      R"({"clips":[1,"a text longer than the short buffer",{"name":"another text of some length"}],"id":"x"})");
  const Value before = *zo_contracts::json::parse_value(R"({"kept":"what the value assigned to held before"})");
  bool fired = true;
  for (long n = 1; fired && n < 10'000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Value assigned = before;
    std::optional<Value> made;
    bool assign_threw = false, make_threw = false;
    {
      zo_test::FailingAllocation fail(n);
      try {
        assigned = source;
      } catch (const std::bad_alloc&) {
        assign_threw = true;
      }
      fired = zo_test::FailingAllocation::fired();
    }
    {
      zo_test::FailingAllocation fail(n);
      try {
        made.emplace(source);
      } catch (const std::bad_alloc&) {
        make_threw = true;
      }
    }
    EXPECT_TRUE(assigned == (assign_threw ? before : source));
    EXPECT_EQ(make_threw, !made.has_value());
    if (made) {
      EXPECT_TRUE(*made == source);
    }
  }
  EXPECT_FALSE(fired) << "the copy never ended without a failed allocation";
}

}  // namespace
