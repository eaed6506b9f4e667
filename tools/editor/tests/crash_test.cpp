// A writer killed at any moment leaves "project.json" whole: the old file or the new one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "fixtures.hpp"

namespace zo_editor_test {
namespace {
using zo_contracts::Project;

// Large enough (a few hundred kilobytes) that a kill often lands inside a write.
Project big_project(const std::string& id, const std::string& name, std::size_t assets) {
  Project p;
  p.id = id;
  p.name = name;
  p.timeline.project_id = id;
  for (std::size_t i = 0; i < assets; ++i) {
    zo_contracts::MediaAsset a;
    a.id = name + "-asset-" + std::to_string(i);
    a.name = "clip " + std::to_string(i) + ".mov";
    a.source_path = "/footage/" + a.name;
    p.assets.push_back(std::move(a));
  }
  return p;
}

TEST(CrashSafety, KilledWriterLeavesAWholeOldOrNewFile) {
  DataRoot root;
  auto editor = root.editor();
  const std::string id = "crash-project";
  const fs::path file = *editor.task_path(id);
  const Project a = big_project(id, "old", 800);
  const Project b = big_project(id, "new", 1200);
  ASSERT_TRUE(editor.write_json(file, a).has_value());

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 150'000);
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t n = 0;; ++n) {
        if (!editor.write_json(file, n % 2 ? a : b)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1'000 + delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    auto read = editor.read_json<Project>(file);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    if (*read == a) ++saw_old;
    else if (*read == b) ++saw_new;
    else ADD_FAILURE() << "a file that is neither the old nor the new record";

    // A killed writer may leave its temporary sibling; the next writer is not disturbed by it.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      std::string n = entry.path().filename().string();
      if (n != "project.json") {
        EXPECT_EQ(n.front(), '.');
        EXPECT_TRUE(n.ends_with(".tmp"));
        fs::remove(entry.path());
      }
    }
  }
  EXPECT_EQ(saw_old + saw_new, 25);
}

}  // namespace
}  // namespace zo_editor_test
