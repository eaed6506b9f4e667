/*
 * Checks that an AppState and its copies share a single provider process, started at the first
 * request for it. The tests run a small real worker script in a temporary data root and tell
 * processes apart by shared pointer and by pid. Removing and restoring the script makes a start
 * fail and then succeed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "test_support.hpp"
#include "zo_studio/app_state.hpp"

namespace {

using zo_provider::ProviderProcess;

// A worker that answers every request with its pid and exits on "quit".
constexpr const char* kWorker = R"js(
import readline from 'node:readline';
readline.createInterface({input: process.stdin}).on('line', (line) => {
  const req = JSON.parse(line);
  if (req.op === 'quit') process.exit(0);
  process.stdout.write(JSON.stringify({id: req.id, event: 'status', pid: process.pid}) + '\n');
});
)js";

// The member order matters: root must exist before state is made from it, and it is destroyed
// after state.
struct SlotFixture {
  zo_test::TempDir root;
  zo_studio::AppState state;
  SlotFixture() : state(make(root)) {}
  // Static, since it runs while the fixture is still being constructed. The worker is written
  // before the state is made.
  static zo_studio::AppState make(const zo_test::TempDir& root) {
    zo_test::write_paths(root.path);
    root.write("providers/pi-worker.mjs", kWorker);
    return *zo_studio::AppState::make(root.path);
  }
  void remove_worker() const { std::filesystem::remove(root.path / "providers" / "pi-worker.mjs"); }
  void restore_worker() const { root.write("providers/pi-worker.mjs", kWorker); }
};

// A failed call is reported and gives 0, so the comparison of pids can still run.
std::uint64_t pid_of(ProviderProcess& p) {
  auto r = p.call(zo_contracts::json::Value(zo_contracts::json::Object{{"op", "status"}}));
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? (*r)["pid"].as_u64() : 0;
}

TEST(ProviderSlot, ConcurrentFirstCallsShareOneProcessWithEveryCopy) {
  SlotFixture f;
  zo_studio::AppState early_copy = f.state;  // made before any provider was started
  std::shared_ptr<ProviderProcess> a, b;
  std::thread ta([&] { a = f.state.provider().value_or(nullptr); });
  // This thread asks through a temporary copy, so the race is between two AppState objects and not
  // just two calls on one.
  std::thread tb([&] { b = zo_studio::AppState(f.state).provider().value_or(nullptr); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a, b);
  auto seen = early_copy.provider();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, a);
}

TEST(ProviderSlot, AClosedProcessIsReplacedAndAFailedStartIsTriedAgain) {
  SlotFixture f;
  auto first = f.state.provider();
  ASSERT_TRUE(first) << first.error().to_string();
  std::uint64_t first_pid = pid_of(**first);
  auto quit = (*first)->call(zo_contracts::json::Value(zo_contracts::json::Object{{"op", "quit"}}));
  // The worker exits without answering, so the call itself has to fail.
  EXPECT_FALSE(quit);
  ASSERT_TRUE((*first)->is_closed());

  // While the worker cannot start, the error comes back and the slot keeps what it had.
  f.remove_worker();
  auto failed = f.state.provider();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "tool_unavailable");
  EXPECT_EQ(failed.error().message, "无法启动本地模型适配进程");
  // The slot still holds the closed process after the failed start, and the next request tries
  // again instead of repeating the error.
  EXPECT_EQ(f.state.provider_slot->process, *first);

  f.restore_worker();
  auto second = f.state.provider();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(*second, *first);
  // A different pid shows that a new process really runs behind the new pointer.
  EXPECT_NE(pid_of(**second), first_pid);
  // A running one is handed out as it is.
  auto again = f.state.provider();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *second);
}

}  // namespace
