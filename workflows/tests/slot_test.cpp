// The understanding slot: local instances while it is empty, the installed store otherwise, and a
// call that obtained a store finishing on it after the slot was emptied.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "zo_test/workflow_studio.hpp"
#include "zo_workflows/backend.hpp"

namespace {

using zo_workflows::backend::LocalUnderstanding;
using zo_workflows::backend::UnderstandingPanel;
using zo_workflows::backend::UnderstandingStore;

// Stands in for the cloud store: its panel waits until the test lets it answer.
class HeldStore final : public UnderstandingStore {
 public:
  mutable std::promise<void> entered;
  std::shared_future<void> release;

  explicit HeldStore(std::shared_future<void> r) : release(std::move(r)) {}
  zo_contracts::Result<zo_contracts::overview::TripOverview> trip_overview(const zo_editor::project::Editor&,
                                                                          const zo_media::FfmpegBackend&,
                                                                          std::string_view) const override {
    return std::unexpected(zo_contracts::ToolError("remote", "remote overview"));
  }
  zo_contracts::Result<UnderstandingPanel> panel(const zo_editor::project::Editor&, std::string_view,
                                                 std::string_view asset_id) const override {
    entered.set_value();
    release.wait();
    return UnderstandingPanel{"remote", std::string(asset_id), {}};
  }
};

// Leaves the process-wide slot empty whatever the test did.
struct EmptySlotAfter {
  ~EmptySlotAfter() { zo_workflows::backend::use_understanding(nullptr); }
};

TEST(UnderstandingSlot, EmptySlotGivesFreshLocalStores) {
  EmptySlotAfter restore;
  zo_workflows::backend::use_understanding(nullptr);
  auto first = zo_workflows::backend::understanding();
  auto second = zo_workflows::backend::understanding();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(dynamic_cast<LocalUnderstanding*>(first.get()), nullptr);
  EXPECT_NE(dynamic_cast<LocalUnderstanding*>(second.get()), nullptr);
}

TEST(UnderstandingSlot, InstalledStoreServesUntilEmptied) {
  EmptySlotAfter restore;
  std::promise<void> release;
  auto remote = std::make_shared<HeldStore>(release.get_future().share());
  zo_workflows::backend::use_understanding(remote);
  EXPECT_EQ(zo_workflows::backend::understanding().get(), remote.get());
  EXPECT_EQ(zo_workflows::backend::understanding().get(), remote.get());

  // A call obtains the store and is still working when the slot is emptied.
  std::weak_ptr<HeldStore> watch = remote;
  auto entered = remote->entered.get_future();
  remote.reset();
  std::promise<zo_contracts::Result<UnderstandingPanel>> answer;
  zo_test::workflows::Studio s;
  const auto editor = s.editor();
  std::thread call([&] {
    auto store = zo_workflows::backend::understanding();
    answer.set_value(store->panel(editor, s.project_id, "a1"));
  });
  entered.wait();
  zo_workflows::backend::use_understanding(nullptr);
  EXPECT_NE(dynamic_cast<LocalUnderstanding*>(zo_workflows::backend::understanding().get()), nullptr);
  EXPECT_FALSE(watch.expired());  // the running call still holds it
  release.set_value();
  call.join();
  auto panel = answer.get_future().get();
  ASSERT_TRUE(panel.has_value());
  EXPECT_EQ(panel->run_id, "remote");
  EXPECT_EQ(panel->asset_summary, "a1");
  EXPECT_TRUE(watch.expired());
}

}  // namespace
