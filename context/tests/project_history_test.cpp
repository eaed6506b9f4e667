/*
 * Checks that a project's recorded interactions become a short text, oldest first, one "- [label]
 * summary" line each. The first two tests go through a real memory file in a temporary data root,
 * covering the limit of twenty events and the errors of opening. The last passes events straight
 * to `history_text` to pin down its size budget.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "zo_context/project_history.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using namespace zo_context;
using zo_contracts::memory::InteractionEvent;
using zo_contracts::memory::InteractionKind;
namespace fs = std::filesystem;

struct Root {
  zo_test::TempDir dir;
  Root() {
    fs::create_directories(dir.path / "config");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a test reads it.
    std::ofstream(dir.path / "config" / "paths.json") << R"({"tasks":"tasks"})";
    fs::create_directories(dir.path / "tasks" / "p");
  }
};

// Counts units, not bytes: "镜" is three bytes in UTF-8, which the fill constructor of std::string
// cannot repeat.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

InteractionEvent event(InteractionKind kind, std::string summary) {
  return InteractionEvent{0, kind, std::nullopt, std::move(summary), {}};
}

TEST(ContextProjectHistory, FromTheMemoryFile) {
  Root r;
  auto empty = project_history(r.dir.path, "p");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, "");

  // `m` stays open during the reads below, so each append must be visible to a separate reader at
  // once.
  auto m = *zo_memory::Interactions::open(r.dir.path, "p");
  ASSERT_TRUE(m.append(InteractionKind::plan_confirmed, "run", "S", zo_contracts::json::Value(1)));
  EXPECT_EQ(*project_history(r.dir.path, "p"), "- [确认方案] S");

  for (int i = 2; i <= 25; ++i) ASSERT_TRUE(m.append(InteractionKind::feedback_given, std::nullopt, fmt::format("e{}", i), {}));
  // 25 events are stored by now; the newest 20 remain, so S and e2 to e5 drop out.
  std::string expected;
  for (int i = 6; i <= 25; ++i) expected += fmt::format("{}- [用户意见] e{}", i == 6 ? "" : "\n", i);
  EXPECT_EQ(*project_history(r.dir.path, "p"), expected);
}

TEST(ContextProjectHistory, OpenErrorsPassThrough) {
  Root r;
  struct Case {
    const char* id;
    const char* code;
  };
  const Case cases[] = {{"a.b", "invalid_id"}, {"é", "invalid_id"}, {"", "invalid_id"}, {"missing", "not_found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = project_history(r.dir.path, c.id);
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
  }
}

TEST(ContextHistoryText, Budget) {
  // A line with a four-character label costs 3 + 4 + 2 + summary + 1.
  struct Case {
    const char* label;
    std::vector<InteractionEvent> events;
    std::size_t lines_kept;
    std::size_t first_kept;  // index into events
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", {}, 0, 0});
  // Each line costs 10 + 1490 = 1500. The newline is charged to the last line too, though the text
  // does not end in one.
  cases.push_back({"exactly 3000",
                   {event(InteractionKind::plan_confirmed, std::string(1490, 'a')),
                    event(InteractionKind::plan_confirmed, std::string(1490, 'b'))},
                   2, 0});
  cases.push_back({"3001 drops the oldest",
                   {event(InteractionKind::plan_confirmed, std::string(1490, 'a')),
                    event(InteractionKind::plan_confirmed, std::string(1491, 'b'))},
                   1, 1});
  // Characters count, not bytes: at 210 a line, 14 lines cost 2940 and a fifteenth would make
  // 3150, so the first kept is 20 - 14 = 6.
  std::vector<InteractionEvent> wide;
  for (int i = 0; i < 20; ++i) wide.push_back(event(InteractionKind::comment_added, repeat("镜", 200)));
  cases.push_back({"twenty lines of 200 Chinese characters", wide, 14, 6});
  cases.push_back({"one long line is kept whole", {event(InteractionKind::exported, std::string(5000, 'x'))}, 1, 0});
  // The newest line stays even when it alone exceeds the budget, which leaves no room for "old".
  cases.push_back({"a long newest line drops all older ones",
                   {event(InteractionKind::exported, "old"), event(InteractionKind::exported, std::string(5000, 'x'))},
                   1, 1});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text = history_text(c.events);
    std::string expected;
    for (std::size_t i = c.first_kept; i < c.first_kept + c.lines_kept; ++i) {
      if (!expected.empty()) expected += '\n';
      expected += fmt::format("- [{}] {}", zo_contracts::memory::kind_label(c.events[i].kind), c.events[i].summary);
    }
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
