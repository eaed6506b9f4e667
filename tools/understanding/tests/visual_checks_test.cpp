#include "zo_understanding/visual_checks.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zo_contracts::visual::SceneFacts;
using zo_understanding::visual_checks::is_filled;

TEST(SceneFactsFilled, OnlyFactsThatCarryAValueCount) {
  struct Row {
    std::string name;
    std::function<void(SceneFacts&)> set;
    bool filled;
  };
  using namespace zo_contracts::visual;
  const std::vector<Row> rows = {
      {"empty", [](SceneFacts&) {}, false},
      {"highlight reason only", [](SceneFacts& f) { f.highlight_reason = "why"; }, false},
      {"blank subject detail", [](SceneFacts& f) { f.subject_detail = " \u3000\t"; }, false},
      {"subject detail", [](SceneFacts& f) { f.subject_detail = "dog"; }, true},
      {"events", [](SceneFacts& f) { f.events = {"jump"}; }, true},
      {"highlight score", [](SceneFacts& f) { f.highlight = 0; }, true},
      {"light look", [](SceneFacts& f) { f.light.look = LightLook::golden_hour; }, true},
      {"motion speed", [](SceneFacts& f) { f.subject_motion.speed = MotionSpeed::slow; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SceneFacts facts;
    row.set(facts);
    EXPECT_EQ(is_filled(facts), row.filled);
  }
}

}  // namespace
