/*
 * Checks how run records are saved, read, searched and closed off as interrupted, against real
 * folders on disk. A test sets up a project root of its own whose config names the runs folder,
 * opens it, and puts records there with save_run, or as raw text where the file has to be broken
 * or disagree with its folder. It then compares what the calls return and, where it matters, the
 * bytes left on disk. One contrast runs through the tests: reading a bad run by its id returns an
 * error, while a search or sweep over the runs passes over it and still succeeds.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "run_fixture.hpp"
#include "zo_basics/ids.hpp"
#include "zo_test/fifo.hpp"

namespace {
using namespace zo_observability::files;
using zo_contracts::RunRecord;
using zo_contracts::RunStatus;
using zo_contracts::SubscriptionQuota;
using zo_contracts::SubscriptionQuotaSpan;
using zo_test::RunRoot;
namespace fs = std::filesystem;

// Each case gets a fresh root, so no config is left over from the one before. Code and message are
// both compared exactly, which keeps a path refused by its text apart from one refused for where
// it leads.
TEST(RunFilesOpen, Failures) {
  struct Case {
    const char* label;
    const char* config;  // nullptr: no file
    const char* code;
    const char* message;
  };
  // "data/../runs" would resolve to a folder inside the root and is refused all the same: the rule
  // is on the written path. "out" passes that rule, being plain and relative, and fails only once
  // its link is followed.
  const Case cases[] = {
      {"no file", nullptr, "io_error", "文件读取或写入失败"},
      {"absolute runs", R"({"runs":"/abs"})", "invalid_path", "项目数据路径必须为项目内相对路径"},
      {"runs with ..", R"({"runs":"data/../runs"})", "invalid_path", "项目数据路径必须为项目内相对路径"},
      {"no runs key", R"({"tasks":"t"})", "invalid_json", "JSON 数据无效"},
      {"runs twice", R"({"runs":"a","runs":"b"})", "invalid_json", "JSON 数据无效"},
      {"runs a number", R"({"runs":1})", "invalid_json", "JSON 数据无效"},
      {"text after", R"({"runs":"a"} x)", "invalid_json", "JSON 数据无效"},
      {"runs linked outside", R"({"runs":"out"})", "invalid_path", "项目数据路径指向项目外部"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zo_test::TempDir root, outside;
    fs::create_directory_symlink(outside.path, root.path / "out");
    if (c.config) zo_test::write_text(root.path / "config" / "paths.json", c.config);
    auto got = RunFiles::open(root.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
  }
  {
    SCOPED_TRACE("missing field named");
    RunRoot r(R"({"tasks":"t"})");
    auto got = RunFiles::open(r.dir.path);
    ASSERT_FALSE(got);
    // Only this part of the details is compared, so the parser may say more around it, such as a
    // position.
    EXPECT_NE(got.error().details->find("missing field `runs`"), std::string::npos);
  }
}

// The config may give its fields by position instead of by name. A runs folder that does not exist
// counts as one without runs: the searches find nothing, the sweep succeeds, and the last check
// holds them to not creating it.
TEST(RunFilesOpen, AcceptsArrayFormAndMissingRunsFolder) {
  RunRoot r(R"(["data/runs"])");
  auto files = RunFiles::open(r.dir.path);
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_EQ(*files->runs_dir(), r.runs);
  EXPECT_EQ(*files->active_run("p"), std::nullopt);
  EXPECT_EQ(*files->latest_subscription_quota(), std::nullopt);
  EXPECT_TRUE(files->interrupt_unfinished_runs());
  EXPECT_FALSE(fs::exists(r.runs));
}

TEST(RunFiles, RunIdRule) {
  RunRoot r;
  RunFiles files = r.open();
  for (const char* id : {"", ".", "a.b", "a/b", "a b", "é", "..", "a\\b"}) {
    SCOPED_TRACE(id);
    auto got = files.read_run(id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "invalid_id");
    EXPECT_EQ(got.error().message, "无效的项目或运行标识");
  }
  // A well-formed id gets past the rule and fails at the file instead, so the code changes from
  // invalid_id to not_found and the details carry the path that was looked for.
  auto missing = files.read_run("a-B_9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "记录不存在");
  EXPECT_EQ(missing.error().details, r.run_json("a-B_9").native());
}

TEST(RunFiles, SaveWritesPrettyRecordAndReadsItBack) {
  RunRoot r;
  RunFiles files = r.open();
  RunRecord rec = zo_test::running_record("run1", "proj");
  ASSERT_TRUE(files.save_run(rec));
  std::string text = zo_test::read_text(r.run_json("run1"));
  EXPECT_EQ(text.substr(0, 20), "{\n  \"id\": \"run1\",\n  ");
  EXPECT_NE(text.back(), '\n');
  // An absent result or error is written out as null, while an absent quota leaves its key out
  // altogether.
  EXPECT_NE(text.find("\"result\": null"), std::string::npos);
  EXPECT_NE(text.find("\"error\": null"), std::string::npos);
  EXPECT_EQ(text.find("subscription_quota"), std::string::npos);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(r.runs / "run1")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left
  EXPECT_EQ(*files.read_run("run1"), rec);

  // The two readings mix present and absent figures, so the round trip shows that an absent figure
  // does not come back as 0.
  rec.subscription_quota = SubscriptionQuotaSpan{{0.5, std::nullopt}, {0.25, 1.0}};
  ASSERT_TRUE(files.save_run(rec));
  EXPECT_EQ(*files.read_run("run1"), rec);
}

TEST(RunFiles, ReadRefusesRunFolderLinkedOutside) {
  RunRoot r;
  zo_test::TempDir outside;
  fs::create_directories(r.runs);
  // The record behind the link is valid and running for "p", so nothing but the link's target can
  // explain why it is refused here and passed over by active_run below.
  zo_test::write_text(outside.path / "run.json", *zo_contracts::to_json(zo_test::running_record("ext", "p")));
  fs::create_directory_symlink(outside.path, r.runs / "ext");
  RunFiles files = r.open();
  auto got = files.read_run("ext");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "项目数据路径指向项目外部");
  EXPECT_EQ(*files.active_run("p"), std::nullopt);
}

// A "run.json" that is no regular file is refused at once, naming it with why: a FIFO in its place
// is never waited on.
TEST(RunFiles, ReadRefusesWhatIsNoRegularFileAtOnce) {
  RunRoot r;
  RunFiles files = r.open();
  const fs::path fifo = r.run_json("fifo");
  ASSERT_TRUE(zo_test::make_fifo(fifo));
  fs::create_directories(r.run_json("folder"));
  // A reader that waited on the FIFO would be handed a record that reads well.
  const std::string offered = *zo_contracts::to_json(zo_test::running_record("fifo", "p"));
  const std::map<std::string, std::string> says = {
      {"fifo", "a FIFO, not a regular file"}, {"folder", "Is a directory (os error 21)"}};
  for (const auto& [id, why] : says) {
    SCOPED_TRACE(id);
    auto got = zo_test::beside_fifo(fifo, [&] { return files.read_run(id); }, offered);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "io_error");
    EXPECT_EQ(got.error().details, r.run_json(id).string() + ": " + why);
  }
}

// Both decoys start later than the expected run: "done" at 900 is no longer running and "other" at
// 800 belongs to another project. That leaves 100 against 200, so "late" wins, and the unreadable
// "broken" does not fail the search.
TEST(RunFiles, ActiveRunPicksLatestStartOfTheProject) {
  RunRoot r;
  RunFiles files = r.open();
  RunRecord finished = zo_test::running_record("done", "p", 900);
  finished.status = RunStatus::succeeded;
  ASSERT_TRUE(files.save_run(zo_test::running_record("early", "p", 100)));
  ASSERT_TRUE(files.save_run(zo_test::running_record("late", "p", 200)));
  ASSERT_TRUE(files.save_run(zo_test::running_record("other", "q", 800)));
  ASSERT_TRUE(files.save_run(finished));
  zo_test::write_text(r.run_json("broken"), "{");
  auto got = files.active_run("p");
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->id, "late");
  EXPECT_EQ(*files.active_run("none"), std::nullopt);
}

TEST(RunFiles, ActiveRunTieGoesToFirstInListing) {
  RunRoot r;
  RunFiles files = r.open();
  ASSERT_TRUE(files.save_run(zo_test::running_record("a1", "p", 100)));
  ASSERT_TRUE(files.save_run(zo_test::running_record("b2", "p", 100)));
  // Directory order is not specified, so the expected winner is taken from a listing of the same
  // unchanged folder instead of being assumed to be "a1". A later run with an equal start must not
  // replace the one already found.
  std::string first;
  for (const auto& e : fs::directory_iterator(r.runs)) {
    first = e.path().filename().native();
    break;
  }
  EXPECT_EQ((*files.active_run("p"))->id, first);
}

TEST(RunFiles, LatestSubscriptionQuota) {
  RunRoot r;
  RunFiles files = r.open();
  RunRecord a = zo_test::running_record("a", "p"), b = zo_test::running_record("b", "p"),
            c = zo_test::running_record("c", "p");
  a.updated_ms = 100;
  a.subscription_quota = SubscriptionQuotaSpan{{0.1, 0.1}, {0.2, 0.2}};
  b.updated_ms = 300;
  b.subscription_quota = SubscriptionQuotaSpan{{0.3, std::nullopt}, {0.4, std::nullopt}};
  // The newest record has no quota and must not hide the older ones; of the other two, 300 beats
  // 100.
  c.updated_ms = 500;
  for (const auto& rec : {a, b, c}) ASSERT_TRUE(files.save_run(rec));
  auto got = *files.latest_subscription_quota();
  ASSERT_TRUE(got);
  // The span's end is returned, not its start: 0.4 and not 0.3, together with the update time of
  // the record it came from.
  EXPECT_EQ(got->first, (SubscriptionQuota{0.4, std::nullopt}));
  EXPECT_EQ(got->second, 300u);
}

TEST(RunFiles, InterruptMarksRunningRunsAndSurvivesABadRecord) {
  RunRoot r;
  RunFiles files = r.open();
  RunRecord running = zo_test::running_record("running", "p", 1000);
  running.progress = 0.4;
  running.steps.push_back({"visual", "理解", zo_contracts::StepState::active, 1, 0, 3, "x", 0.5});
  running.error = zo_contracts::ToolError("old", "旧");
  // A start far ahead of the clock: a plain unsigned subtraction from the present time would wrap
  // to a huge value, where elapsed_ms has to come out as 0.
  RunRecord future = zo_test::running_record("future", "p", 1ull << 62);
  RunRecord succeeded = zo_test::running_record("succeeded", "p");
  succeeded.status = RunStatus::succeeded;
  succeeded.stage = "completed";
  for (const auto& rec : {running, future, succeeded}) ASSERT_TRUE(files.save_run(rec));
  zo_test::write_text(r.run_json("corrupt"), R"({"id":"corrupt","status":"running")");
  zo_test::write_text(r.run_json("badstatus"), R"({"id":"badstatus","status":"paused"})");
  // The text is a valid running record, but its id differs from its folder and would lead out of
  // it if used as a path. The sweep has to report it and leave its bytes alone.
  RunRecord misnamed = zo_test::running_record("../x", "p");
  zo_test::write_text(r.run_json("misnamed"), *zo_contracts::to_json_pretty(misnamed));
  const std::string succeeded_text = zo_test::read_text(r.run_json("succeeded"));

  testing::internal::CaptureStderr();
  auto done = files.interrupt_unfinished_runs();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().to_string();

  RunRecord got = *files.read_run("running");
  EXPECT_EQ(got.status, RunStatus::interrupted);
  EXPECT_EQ(got.stage, "interrupted");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, zo_contracts::ToolError("interrupted", "上次执行在服务退出时中断；已生成产物保留"));
  EXPECT_EQ(got.elapsed_ms, got.updated_ms - got.started_ms);
  EXPECT_GE(got.updated_ms, 1000u);
  EXPECT_EQ(got.progress, 0.4);
  // Progress and steps stay as the run left them, the active step included; status, stage, error
  // and times are what change, and the old error is replaced.
  EXPECT_EQ(got.steps, running.steps);

  RunRecord fut = *files.read_run("future");
  EXPECT_EQ(fut.status, RunStatus::interrupted);
  EXPECT_EQ(fut.elapsed_ms, 0u);

  EXPECT_EQ(zo_test::read_text(r.run_json("succeeded")), succeeded_text);
  EXPECT_EQ(zo_test::read_text(r.run_json("corrupt")), R"({"id":"corrupt","status":"running")");
  EXPECT_NE(err.find(r.run_json("corrupt").native()), std::string::npos) << err;
  EXPECT_NE(err.find(r.run_json("badstatus").native()), std::string::npos) << err;
  EXPECT_NE(err.find(r.run_json("misnamed").native()), std::string::npos) << err;
  EXPECT_EQ(zo_test::read_text(r.run_json("misnamed")), *zo_contracts::to_json_pretty(misnamed));
  // The sweep rewrites the record alone and adds no line to the run's events.
  EXPECT_FALSE(fs::exists(r.events("running")));
}

}  // namespace
