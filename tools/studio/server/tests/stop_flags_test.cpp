/*
 * These tests pin down how a run's name leads to its stop flag. A StopRegistration enters a flag
 * in the shared StopMap under a key, find hands that flag to whoever wants to stop the run, and
 * the registration's end removes the entry. The flag outlives the entry, since its holders share
 * it.
 */
#include <gtest/gtest.h>

#include "zo_studio/stop_flags.hpp"

using zo_studio::StopMap;
using zo_studio::StopRegistration;

TEST(StopFlags, RegistrationLivesWithItsToken) {
  auto stops = std::make_shared<StopMap>();
  auto flag = zo_studio::new_stop_flag();
  {
    StopRegistration reg(stops, "run-1", flag);
    auto found = stops->find("run-1");
    // Fatal on mismatch, because the next lines dereference the result.
    ASSERT_EQ(found, flag);
    found->store(true, std::memory_order_release);
    found->store(true, std::memory_order_release);
    EXPECT_TRUE(flag->load(std::memory_order_acquire));
    EXPECT_EQ(stops->find("other"), nullptr);
  }
  EXPECT_EQ(stops->find("run-1"), nullptr);
}

TEST(StopFlags, SecondRegistrationReplacesAndEitherReleaseRemoves) {
  auto stops = std::make_shared<StopMap>();
  auto first = zo_studio::new_stop_flag();
  auto second = zo_studio::new_stop_flag();
  auto a = std::make_unique<StopRegistration>(stops, "run", first);
  auto b = std::make_unique<StopRegistration>(stops, "run", second);
  EXPECT_EQ(stops->find("run"), second);
  a.reset();  // releasing the first removes the entry, whatever it holds now
  EXPECT_EQ(stops->find("run"), nullptr);
  // The key is already gone here, so this second release must tolerate a missing entry.
  b.reset();
  EXPECT_EQ(stops->find("run"), nullptr);
}

TEST(StopFlags, FlagTakenBeforeReleaseStillStopsTheWork) {
  auto stops = std::make_shared<StopMap>();
  auto flag = zo_studio::new_stop_flag();
  zo_studio::StopFlag taken;
  {
    StopRegistration reg(stops, "run", flag);
    taken = stops->find("run");
  }
  // The map no longer knows "run", yet this pointer still reaches the flag the work polls.
  taken->store(true, std::memory_order_release);
  EXPECT_TRUE(flag->load(std::memory_order_acquire));
}

TEST(StopFlags, MovedRegistrationReleasesOnce) {
  auto stops = std::make_shared<StopMap>();
  auto flag = zo_studio::new_stop_flag();
  std::optional<StopRegistration> moved;
  {
    StopRegistration reg(stops, "run", flag);
    moved.emplace(std::move(reg));
  }
  // The moved-from registration has been destroyed by now; had it still released, the entry would
  // be missing.
  EXPECT_EQ(stops->find("run"), flag);
  moved.reset();
  EXPECT_EQ(stops->find("run"), nullptr);
}

// The drain stops the registered runs and any that registers after it began.
TEST(StopFlags, StopAllSetsEveryFlagAndTheLaterOnes) {
  auto stops = std::make_shared<StopMap>();
  auto before = zo_studio::new_stop_flag();
  auto after = zo_studio::new_stop_flag();
  StopRegistration a(stops, "run-a", before);
  stops->stop_all();
  EXPECT_TRUE(before->load(std::memory_order_acquire));
  // Registering alone must set this flag, as stop_all is not called again.
  StopRegistration b(stops, "run-b", after);
  EXPECT_TRUE(after->load(std::memory_order_acquire));
}
