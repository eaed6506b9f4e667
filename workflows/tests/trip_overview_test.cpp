// The trip overview of a project and the wall-clock text of capture times.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zo_contracts/calendar.hpp"
#include "zo_search/overview.hpp"
#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/creative/overview.hpp"

namespace {

// The expected value comes from build_overview on two empty inputs, not from literals, so a
// changed empty overview needs no edit here. The creative function and the local store must both
// equal it.
TEST(TripOverview, EmptyProjectAndUnknownProject) {
  zo_test::workflows::Studio s;
  auto overview = zo_workflows::creative::trip_overview(s.editor(), s.backend, s.project_id);
  ASSERT_TRUE(overview.has_value()) << overview.error().to_string();
  EXPECT_EQ(*overview, zo_search::overview::build_overview({}, {}));

  // The local store answers the same.
  auto local = zo_workflows::backend::LocalUnderstanding().trip_overview(s.editor(), s.backend, s.project_id);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, *overview);

  // No project has this id in the fresh studio, so the call has to fail before it leaves an
  // artifacts folder behind.
  auto unknown = zo_workflows::creative::trip_overview(s.editor(), s.backend, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, "not_found");
  EXPECT_EQ(unknown.error().message, "记录不存在");
  // No capture information was read or cached for it.
  EXPECT_FALSE(std::filesystem::exists(s.root / "data" / "artifacts" / "nope"));
}

// Seconds are cut off, not rounded: 03:04:59 must read "03:04" and 23:59:59 must stay on the same
// day.
TEST(WallClockText, DateAndTimePadded) {
  struct Row {
    std::int64_t year, month, day, hour, minute, second;
    const char* want;
  } rows[] = {
      {2024, 5, 1, 14, 30, 0, "2024-05-01 14:30"},
      {2023, 1, 2, 3, 4, 59, "2023-01-02 03:04"},
      {1999, 12, 31, 23, 59, 59, "1999-12-31 23:59"},
      {2024, 2, 29, 0, 0, 0, "2024-02-29 00:00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    auto days = zo_contracts::days_from_civil(row.year, row.month, row.day);
    ASSERT_TRUE(days.has_value());
    // The time of day is added to whole days of 86,400 s; 14:30:00 adds 50,400 + 1,800 = 52,200 s.
    const std::int64_t seconds = *days * 86400 + row.hour * 3600 + row.minute * 60 + row.second;
    EXPECT_EQ(zo_workflows::backend::wall_clock_text(seconds), row.want);
  }
}

}  // namespace
