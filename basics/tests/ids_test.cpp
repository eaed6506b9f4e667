/*
 * Checks the form and uniqueness of generated ids, the rule that plain ids must meet, and how the
 * clock helpers truncate and stop at zero. Most clock cases use fixed time points, so their
 * results don't depend on when they run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "zo_basics/clock.hpp"
#include "zo_basics/ids.hpp"

namespace {
using namespace zo_basics;

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(BasicsNewId, IsVersion4UuidText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Hyphens at these indexes split the 36 characters into groups of 8, 4, 4, 4 and 12.
      if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(id[k], '-');
      else EXPECT_TRUE(is_hex_lower(id[k]));
    }
    EXPECT_EQ(id[14], '4');
    // The variant's top two bits are 10, so this digit runs from binary 1000 to 1011.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(BasicsPlainId, Rule) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"a-B_9", true}, {"A-z_09", true}, {"", false},   {".", false},    {"a.b", false}, {"a/b", false},
      {"../x", false}, {"a b", false},   {"é", false},  {"a\\b", false}, {"-", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_plain_id(c.id), c.ok);
  }
  // At most 128 characters: no id makes a file name the file system refuses.
  EXPECT_TRUE(is_plain_id(std::string(128, 'a')));
  EXPECT_FALSE(is_plain_id(std::string(129, 'a')));
  EXPECT_FALSE(is_plain_id(std::string(10000, 'a')));
}

TEST(BasicsClock, MillisecondsTruncatedAndZeroBeforeEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(ms_since_epoch(epoch), 0u);
  // A negative count converted to unsigned would become a huge time, hence zero.
  EXPECT_EQ(ms_since_epoch(epoch - seconds(5)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch - nanoseconds(1000)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch + microseconds(1999)), 1u);
  // The 123999 microseconds are 123.999 ms, which must give 123, not 124.
  EXPECT_EQ(ms_since_epoch(epoch + seconds(1700000000) + microseconds(123999)), 1700000000123u);
  // The live clock is after 2020 on any machine that runs these tests.
  EXPECT_GT(now_ms(), 1577836800000u);
}

TEST(BasicsClock, SteadyElapsedIsZeroForATimePointAhead) {
  using namespace std::chrono;
  EXPECT_EQ(elapsed_ms(steady_clock::now() + hours(1)), 0u);
  EXPECT_GE(elapsed_ms(steady_clock::now() - seconds(5)), 5000u);
}

}  // namespace
