/*
 * Tests a counter of holds that keeps the system awake while at least one hold is alive. The first
 * hold acquires an assertion from a Power layer, and the end of the last one releases it. Most
 * tests put in a fake layer that writes its calls to a log, so the order of acquire and release
 * can be compared exactly. The last two use the default layer with a shell script standing in for
 * systemd-inhibit on the PATH.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.hpp"
#include "zo_studio/keep_awake.hpp"

namespace {

// Kept outside the fake because KeepAwake takes ownership of the Power object, while the test
// still has to read the log and set the failure.
struct Calls {
  std::vector<std::string> log;
  bool fail = false;
  std::uint32_t next = 7;
};

class FakePower : public zo_studio::Power {
 public:
  // The pointer is borrowed: Calls must outlive every KeepAwake and hold that uses it, which is
  // why the tests declare it first.
  explicit FakePower(Calls* c) : c_(c) {}
  std::optional<std::uint32_t> acquire() override {
    c_->log.push_back("acquire");
    if (c_->fail) return std::nullopt;
    // Ids count up, 7 and then 8, so a release in the log shows which assertion it ended.
    return c_->next++;
  }
  void release(std::uint32_t id) override { c_->log.push_back("release " + std::to_string(id)); }

 private:
  Calls* c_;
};

}  // namespace

TEST(KeepAwake, OverlappingHoldsMakeOneAssertion) {
  Calls calls;
  zo_studio::KeepAwake awake(std::make_unique<FakePower>(&calls));
  zo_studio::KeepAwake copy = awake;  // copies share the counter
  {
    auto a = awake.hold();
    EXPECT_EQ(calls.log, std::vector<std::string>{"acquire"});
    {
      auto b = copy.hold();
      EXPECT_EQ(awake.count(), 2u);
    }
    // The inner hold came and went without a call: the count moved from 1 to 2 and back without
    // touching zero.
    EXPECT_EQ(calls.log, std::vector<std::string>{"acquire"});
    EXPECT_EQ(awake.count(), 1u);
  }
  EXPECT_EQ(calls.log, (std::vector<std::string>{"acquire", "release 7"}));
  EXPECT_EQ(awake.count(), 0u);
}

TEST(KeepAwake, LaterRunMakesANewAssertion) {
  Calls calls;
  zo_studio::KeepAwake awake(std::make_unique<FakePower>(&calls));
  { auto a = awake.hold(); }
  { auto b = awake.hold(); }
  EXPECT_EQ(calls.log, (std::vector<std::string>{"acquire", "release 7", "acquire", "release 8"}));
}

// A hold counts even when the layer gives no id. Without an id there is nothing to release, so the
// log has only the two attempts, one for each rise from zero.
TEST(KeepAwake, FailingAcquireStillCountsAndNeverReleases) {
  Calls calls;
  calls.fail = true;
  zo_studio::KeepAwake awake(std::make_unique<FakePower>(&calls));
  {
    auto a = awake.hold();
    auto b = awake.hold();  // no second acquire while the count is above zero
    EXPECT_EQ(awake.count(), 2u);
  }
  EXPECT_EQ(awake.count(), 0u);
  { auto c = awake.hold(); }
  EXPECT_EQ(calls.log, (std::vector<std::string>{"acquire", "acquire"}));
}

TEST(KeepAwake, MovedGuardEndsItsHoldOnce) {
  Calls calls;
  zo_studio::KeepAwake awake(std::make_unique<FakePower>(&calls));
  std::optional<zo_studio::AwakeGuard> kept;
  {
    auto a = awake.hold();
    kept.emplace(std::move(a));
  }
  // The guard moved from has been destroyed by now; had it still owned the hold, the count would
  // be 0.
  EXPECT_EQ(awake.count(), 1u);
  auto other = awake.hold();
  *kept = std::move(other);  // the hold kept before ends, the moved one goes on
  EXPECT_EQ(awake.count(), 1u);
  kept->reset();
  // The second reset finds no hold, so the count is not lowered twice.
  kept->reset();
  EXPECT_EQ(awake.count(), 0u);
  EXPECT_EQ(calls.log, (std::vector<std::string>{"acquire", "release 7"}));
}

// Eight threads make 200 short holds each. The log has no lock of its own, so KeepAwake must make
// its Power calls one at a time, in the order of the count's changes.
TEST(KeepAwake, ConcurrentHoldsBalance) {
  Calls calls;
  zo_studio::KeepAwake awake(std::make_unique<FakePower>(&calls));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([awake] {
      for (int i = 0; i < 200; ++i) auto g = awake.hold();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(awake.count(), 0u);
  ASSERT_FALSE(calls.log.empty());
  // Calls alternate: never two assertions at once, every one released.
  for (std::size_t i = 0; i < calls.log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls.log[i].starts_with("acquire"), i % 2 == 0);
  }
  EXPECT_EQ(calls.log.size() % 2, 0u);
}

TEST(KeepAwake, SystemLayerHoldsAndReleases) {
  // A systemd-inhibit first on the PATH that notes its pid and runs the command it is given.
  zo_test::TempDir bin;
  auto pid_file = bin.path / "holder.pid";
  // The script writes its pid to a temporary name and renames it, so a half-written file is not
  // seen. It then drops all arguments but the last and runs that with exec, which keeps the pid:
  // the noted pid is that of the running holder.
  bin.write("systemd-inhibit",
            "#!/bin/sh\necho $$ > " + pid_file.string() + ".tmp && mv " + pid_file.string() + ".tmp " +
                pid_file.string() + "\nwhile [ $# -gt 1 ]; do shift; done\nexec \"$@\"\n",
            true);
  // The old PATH stays behind the new folder because the script needs mv.
  zo_test::ScopedEnv path("PATH", bin.path.string() + ":" + std::getenv("PATH"));
  zo_studio::KeepAwake awake;
  testing::internal::CaptureStderr();
  pid_t holder = -1;
  {
    auto a = awake.hold();
    auto b = awake.hold();
    EXPECT_EQ(awake.count(), 2u);
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    holder = std::stoi(zo_test::read_text(pid_file));
    EXPECT_FALSE(zo_test::process_gone(holder));
  }
  EXPECT_EQ(awake.count(), 0u);
  // The process may take a moment to end after the last release, so this waits for it.
  EXPECT_TRUE(zo_test::eventually([&] { return zo_test::process_gone(holder); }, 5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Failing to hold does not stop the caller: the count rises and falls as usual, and stderr gets
// one line although two holds start from zero. The scripts need only shell built-ins, so they run
// with nothing else on the PATH.
TEST(KeepAwake, SystemLayerThatCannotHoldSaysSoOnce) {
  struct Row {
    std::string name;
    std::optional<std::string> inhibit;  // the systemd-inhibit on the PATH; none: there is none
    std::string line;
  };
  const std::vector<Row> rows = {
      {"no program", std::nullopt, "cannot keep the system awake (systemd-inhibit not found)\n"},
      {"no system bus", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n",
       "cannot keep the system awake (systemd-inhibit exited without holding: exited with code 1)\n"},
      {"killed", "#!/bin/sh\nkill -9 $$\n",
       "cannot keep the system awake (systemd-inhibit exited without holding: ended by SIGKILL: the system may have "
       "run out of memory)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zo_test::TempDir bin;
    if (row.inhibit) bin.write("systemd-inhibit", *row.inhibit, true);
    // Only this folder on the PATH, so a real systemd-inhibit is not found.
    zo_test::ScopedEnv path("PATH", bin.path.string());
    zo_studio::KeepAwake awake;
    testing::internal::CaptureStderr();
    {
      auto a = awake.hold();
      EXPECT_EQ(awake.count(), 1u);
    }
    { auto b = awake.hold(); }  // a second attempt from zero says nothing more
    EXPECT_EQ(awake.count(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line);
  }
}
