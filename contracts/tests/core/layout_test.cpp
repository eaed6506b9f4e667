/*
 * Checks how the process-wide resources and models folders are chosen and when they stop changing.
 * A models folder given to init wins; failing that it is derived from the resources folder, and
 * failing that from the root passed by the caller. Each of the two cells keeps its first value,
 * independently of the other. Scoped guards isolate the tests from one another, which matters
 * because the cells would otherwise carry over within the process.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zo_contracts/layout.hpp"
#include "zo_test/layout.hpp"

// The cells are process-wide and set once: each test starts from empty cells and puts back what
// they held when it ends.
namespace {
namespace layout = zo_contracts::layout;
using std::filesystem::path;

// The guard is a member, so it is built before a test body runs and destroyed after it, even when
// an assertion ends the body early.
class Layout : public ::testing::Test {
  zo_test::ScopedLayout scoped_;
};

TEST_F(Layout, ResourcesWithoutModels) {
  layout::init(path("/r"), std::nullopt);
  // With a resources folder set, the root argument has no effect: "/a" and "/other" give the same
  // answer.
  EXPECT_EQ(layout::models("/a"), path("/r/.tools/models"));
  EXPECT_EQ(layout::models("/other"), path("/r/.tools/models"));
  ASSERT_NE(layout::resources(), nullptr);
  EXPECT_EQ(*layout::resources(), path("/r"));
  EXPECT_EQ(layout::resources_or("/a") / "config/speed.json", path("/r/config/speed.json"));
}

TEST_F(Layout, NothingGivenFallsBackToTheRoot) {
  layout::init(std::nullopt, std::nullopt);
  EXPECT_EQ(layout::resources(), nullptr);
  EXPECT_EQ(layout::models("/a"), path("/a/.tools/models"));
  EXPECT_EQ(layout::resources_or("/a") / "config/speed.json", path("/a/config/speed.json"));
}

TEST_F(Layout, UnsetProcessFallsBackToTheRoot) {
  // No init call comes first here, and the outcome matches an init given two empty values.
  EXPECT_EQ(layout::resources(), nullptr);
  EXPECT_EQ(layout::models("/x"), path("/x/.tools/models"));
}

TEST_F(Layout, ModelsFolderForEveryRoot) {
  layout::init(std::nullopt, path("/m"));
  EXPECT_EQ(layout::models("/a"), path("/m"));
  EXPECT_EQ(layout::models("/b"), path("/m"));
  EXPECT_EQ(layout::resources(), nullptr);
}

TEST_F(Layout, SecondInitChangesNothing) {
  layout::init(path("/r1"), path("/m1"));
  layout::init(path("/r2"), path("/m2"));
  EXPECT_EQ(*layout::resources(), path("/r1"));
  EXPECT_EQ(layout::models("/a"), path("/m1"));
}

TEST_F(Layout, LaterModelsFolderFillsAnEmptyCell) {
  layout::init(path("/r"), std::nullopt);
  EXPECT_EQ(layout::models("/a"), path("/r/.tools/models"));
  // The resources cell is already taken, so "/r2" is dropped, but the models cell is still empty
  // and accepts "/m". From then on the stored folder replaces the one derived from "/r".
  layout::init(path("/r2"), path("/m"));
  EXPECT_EQ(*layout::resources(), path("/r"));
  EXPECT_EQ(layout::models("/a"), path("/m"));
}

// Eight threads race with different values. Which one wins is not fixed, so the checks cover the
// prefix and the stability of later reads, not a particular number.
TEST_F(Layout, ConcurrentInitStoresExactlyOneValue) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { layout::init(path("/r" + std::to_string(i)), path("/m" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  ASSERT_NE(layout::resources(), nullptr);
  const std::string r = layout::resources()->string();
  const std::string m = layout::models("/a").string();
  EXPECT_EQ(r.substr(0, 2), "/r");
  EXPECT_EQ(m.substr(0, 2), "/m");
  // Every later read sees the same values.
  EXPECT_EQ(layout::resources()->string(), r);
  EXPECT_EQ(layout::models("/b").string(), m);
}

TEST(ScopedLayout, PutsBackWhatTheCellsHeld) {
  const zo_test::ScopedLayout outer(path("/r"), path("/m"));
  // Kept to compare addresses later, not just contents: the inner guard must restore the very same
  // stored object.
  const path* before = layout::resources();
  ASSERT_NE(before, nullptr);
  {
    const zo_test::ScopedLayout inner;
    EXPECT_EQ(layout::resources(), nullptr);
    EXPECT_EQ(layout::models("/a"), path("/a/.tools/models"));
    layout::init(path("/r2"), std::nullopt);
    EXPECT_EQ(*layout::resources(), path("/r2"));
    // A pointer handed out earlier still reads its own value.
    EXPECT_EQ(*before, path("/r"));
  }
  EXPECT_EQ(layout::resources(), before);
  EXPECT_EQ(layout::models("/a"), path("/m"));
}

}  // namespace
