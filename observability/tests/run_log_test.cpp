#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <latch>
#include <new>
#include <thread>

#include "../src/test_seams.hpp"
#include "run_fixture.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/process.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_test/descriptors.hpp"
#include "zo_test/eventually.hpp"
#include "zo_test/failing_allocation.hpp"


namespace {
using namespace zo_observability;
using zo_contracts::Result;
using zo_contracts::RunRecord;
using zo_contracts::RunStatus;
using zo_contracts::RunStep;
using zo_contracts::StepState;
using zo_contracts::SubscriptionQuota;
using zo_contracts::ToolError;
using zo_test::RunRoot;
namespace fs = std::filesystem;
namespace json = zo_contracts::json;

json::Value parse(std::string_view text) { return *json::parse_value(text); }

// A saved new run and its creator's log, after the creator's first event.
struct TestRun {
  RunRoot root;
  files::RunFiles files = root.open();
  RunLog log{files, "run1"};
  explicit TestRun(std::uint64_t started_ms = 1000) {
    EXPECT_TRUE(files.save_run(zo_test::running_record("run1", "proj", started_ms)));
    EXPECT_TRUE(log.event("starting", 0.0, json::Value::object()));
  }
  RunRecord record() const { return *files.read_run("run1"); }
  std::vector<std::string> lines() const { return zo_test::read_lines(root.events("run1")); }
  json::Value last_line() const { return parse(lines().back()); }
};

std::vector<std::string> keys(const std::vector<RunStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.key);
  return out;
}

// A run's times come from one clock: the wall clock stepped back while it runs (a time server's
// correction) stamps none of its updates before its start.
TEST(RunLog, TimesKeepTheirOrderAcrossAWallClockStep) {
  TestRun run(zo_basics::run_clock_ms());
  const std::uint64_t started = run.record().started_ms;
  for (const auto step : {std::chrono::hours(-1), std::chrono::hours(1)}) {
    SCOPED_TRACE(step.count());
    const std::uint64_t before = run.record().updated_ms;
    zo_basics::ScopedWallClockStep stepped(step);
    ASSERT_TRUE(run.log.event("visual", 0.5, json::Value::object()));
    const RunRecord mid = run.record();
    EXPECT_GE(mid.updated_ms, before);
    EXPECT_GE(mid.updated_ms, started);
    EXPECT_LT(mid.updated_ms, before + 60'000);
    EXPECT_EQ(mid.elapsed_ms, mid.updated_ms - started);
  }
}

TEST(RunLog, StartToFinishWithNestedRangesAndSteps) {
  TestRun run;
  {
    RunRecord rec = run.record();
    EXPECT_EQ(rec.stage, "starting");
    EXPECT_EQ(rec.progress, 0.0);
    ASSERT_EQ(run.lines().size(), 1u);
    EXPECT_EQ(run.lines()[0], fmt::format(R"({{"details":{{}},"progress":0.0,"run_id":"run1","stage":"starting",)"
                                          R"("task_id":"proj","time_ms":{}}})",
                                          rec.updated_ms));
  }

  ASSERT_TRUE(run.log.declare_step("visual", "理解画面", 2));
  ASSERT_TRUE(run.log.declare_step("temporal", "镜头切分", 1));
  ASSERT_TRUE(run.log.declare_step("custom", "其他", 1));
  ASSERT_TRUE(run.log.declare_step("visual", "another label", 9));
  ASSERT_TRUE(run.log.declare_done_step("reused", "复用", 3));

  RunLog analysis = run.log.scoped(0.5, 1.0);
  RunLog inner = analysis.scoped(0.0, 0.5);
  ASSERT_TRUE(inner.step_active("visual", "窗口 1", 0.3));
  ASSERT_TRUE(inner.event("visual", 0.5, parse(R"({"window":1})")));
  ASSERT_TRUE(inner.step_unit_done("visual", true));
  ASSERT_TRUE(analysis.scoped(0.5, 1.0).event("visual", 0.0, json::Value()));
  ASSERT_TRUE(run.log.timing(parse(R"({"label":"describe","ms":12})")));
  ASSERT_TRUE(run.log.step_unit_done("visual", false));

  RunRecord mid = run.record();
  EXPECT_EQ(mid.stage, "visual");
  EXPECT_EQ(mid.progress, 0.75);
  EXPECT_EQ(keys(mid.steps), (std::vector<std::string>{"reused", "temporal", "visual", "custom"}));
  EXPECT_EQ(mid.steps[0], (RunStep{"reused", "复用", StepState::done, 3, 0, 3, std::nullopt, std::nullopt}));
  EXPECT_EQ(mid.steps[2], (RunStep{"visual", "理解画面", StepState::done, 2, 1, 2, std::nullopt, std::nullopt}));

  ASSERT_TRUE(run.log.finish(parse(R"({"plan":"p1"})")));
  RunRecord done = run.record();
  EXPECT_EQ(done.status, RunStatus::succeeded);
  EXPECT_EQ(done.stage, "completed");
  EXPECT_EQ(done.progress, 1.0);
  EXPECT_EQ(done.result, parse(R"({"plan":"p1"})"));
  EXPECT_EQ(done.elapsed_ms, done.updated_ms - done.started_ms);

  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(parse(lines[1])["progress"], json::Value(0.625));
  EXPECT_EQ(parse(lines[1])["details"], parse(R"({"window":1})"));
  EXPECT_EQ(parse(lines[2])["progress"], json::Value(0.75));
  EXPECT_TRUE(parse(lines[2])["details"].is_null());
  EXPECT_EQ(lines[3].substr(0, 52), R"({"details":{"label":"describe","ms":12},"run_id":"ru)");
  EXPECT_EQ(parse(lines[3])["stage"], json::Value("timing"));
  EXPECT_EQ(lines[4], fmt::format(R"({{"elapsed_ms":{},"error":null,"stage":"completed","time_ms":{}}})",
                                  done.elapsed_ms, done.updated_ms));
}

TEST(RunLog, ProgressRules) {
  struct Case {
    const char* label;
    double stored;
    double start, end;
    double fraction;
    double line_progress;
    double record_progress;
  };
  const Case cases[] = {
      {"lower fraction keeps stored", 0.4, 0.0, 1.0, 0.2, 0.2, 0.4},
      {"not clamped", 0.0, 0.0, 1.0, 1.5, 1.5, 1.5},
      {"scoped range", 0.0, 0.5, 0.75, 0.5, 0.625, 0.625},
      {"reversed range", 0.0, 1.0, 0.5, 0.5, 0.75, 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestRun run;
    RunRecord rec = run.record();
    rec.progress = c.stored;
    ASSERT_TRUE(run.files.save_run(rec));
    RunLog log(run.files, "run1", c.start, c.end);
    ASSERT_TRUE(log.event("step", c.fraction, json::Value::object()));
    EXPECT_EQ(run.last_line()["progress"], json::Value(c.line_progress));
    EXPECT_EQ(run.record().progress, c.record_progress);
    EXPECT_EQ(run.record().stage, "step");
  }
}

// Progress between events moves only the record's progress, and only forwards while the run runs.
TEST(RunLog, ProgressBetweenEventsOnlyRises) {
  TestRun run;
  RunLog pass = run.log.scoped(0.2, 0.6);
  ASSERT_TRUE(pass.event("pass", 0.0, json::Value::object()));
  ASSERT_TRUE(pass.progress(0.5));
  EXPECT_EQ(run.record().progress, 0.4);
  ASSERT_TRUE(pass.progress(0.25));
  ASSERT_TRUE(pass.progress(std::nan("")));
  EXPECT_EQ(run.record().progress, 0.4);
  EXPECT_EQ(run.record().stage, "pass");
  EXPECT_EQ(run.lines().size(), 2u) << "progress wrote an event line";

  ASSERT_TRUE(run.log.finish(json::Value::object()));
  const RunRecord finished = run.record();
  ASSERT_TRUE(pass.progress(0.75));
  EXPECT_EQ(run.record(), finished);
}

// A run's progress sink records at most once per interval and only a share that moved.
TEST(RunLog, ProgressSinkRecordsMovedSharesAtMostOncePerInterval) {
  struct Case {
    const char* label;
    std::chrono::milliseconds every;
    std::vector<double> shares;
    double recorded;
  };
  const Case cases[] = {
      {"every share that moved", std::chrono::milliseconds(0), {0.25, 0.5, 0.5, 0.375, 0.75}, 0.75},
      {"only the first within the interval", std::chrono::hours(1), {0.25, 0.5, 0.75}, 0.25},
      {"limited to the range", std::chrono::milliseconds(0), {2.0}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestRun run;
    auto sink = run.log.progress_sink(c.every);
    for (double share : c.shares) sink(share);
    EXPECT_EQ(run.record().progress, c.recorded);
    EXPECT_EQ(run.record().stage, "starting");
  }
}

TEST(RunLog, NotANumberProgressIsWrittenAsNullAndIgnored) {
  TestRun run;
  ASSERT_TRUE(run.log.event("a", 0.3, json::Value::object()));
  ASSERT_TRUE(run.log.event("b", std::nan(""), json::Value::object()));
  EXPECT_TRUE(run.last_line()["progress"].is_null());
  EXPECT_EQ(run.record().progress, 0.3);
}

TEST(RunLog, EventLinesSortKeysAtEveryLevel) {
  TestRun run;
  json::Object inner{{"z", json::Value(1)}, {"b", json::Value(2)}};
  json::Object details{{"y", json::Value(json::Array{json::Value(inner)})}, {"a", json::Value(inner)}};
  ASSERT_TRUE(run.log.timing(json::Value(details)));
  EXPECT_EQ(run.lines().back().substr(0, 53), R"({"details":{"a":{"b":2,"z":1},"y":[{"b":2,"z":1}]},"r)");
}

TEST(RunLog, StepActive) {
  TestRun run;
  ASSERT_TRUE(run.log.declare_step("a", "A", 2));
  ASSERT_TRUE(run.log.declare_step("b", "B", 2));
  ASSERT_TRUE(run.log.declare_done_step("c", "C", 1));
  ASSERT_TRUE(run.log.step_active("b", "working", 0.5));
  ASSERT_TRUE(run.log.step_active("a", "x", 1.7));
  auto steps = run.record().steps;
  EXPECT_EQ(steps[0], (RunStep{"a", "A", StepState::active, 0, 0, 2, "x", 1.0}));
  EXPECT_EQ(steps[1], (RunStep{"b", "B", StepState::pending, 0, 0, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(steps[2].state, StepState::done);

  ASSERT_TRUE(run.log.step_active("b", std::nullopt, -0.2));
  steps = run.record().steps;
  EXPECT_EQ(steps[1].fraction, 0.0);
  EXPECT_EQ(steps[1].detail, std::nullopt);
  EXPECT_EQ(steps[0].state, StepState::pending);

  ASSERT_TRUE(run.log.step_active("nope", "x", std::nullopt));
  for (const auto& s : run.record().steps) EXPECT_NE(s.state, StepState::active);
}

TEST(RunLog, StepUnitDone) {
  struct Case {
    const char* label;
    std::uint32_t total;
    bool activate;
    std::vector<bool> units;
    RunStep expected;
  };
  const Case cases[] = {
      {"fail then succeed", 2, true, {false}, {"s", "S", StepState::pending, 1, 1, 2, std::nullopt, std::nullopt}},
      {"second unit ends it", 2, true, {false, true}, {"s", "S", StepState::done, 2, 1, 2, std::nullopt, std::nullopt}},
      {"total zero", 0, false, {true}, {"s", "S", StepState::done, 1, 0, 0, std::nullopt, std::nullopt}},
      {"pending stays pending", 3, false, {true}, {"s", "S", StepState::pending, 1, 0, 3, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestRun run;
    ASSERT_TRUE(run.log.declare_step("s", "S", c.total));
    if (c.activate) {
      ASSERT_TRUE(run.log.step_active("s", "d", 0.5));
    }
    for (bool ok : c.units) ASSERT_TRUE(run.log.step_unit_done("s", ok));
    EXPECT_EQ(run.record().steps.at(0), c.expected);
  }
  TestRun run;
  std::uint64_t before = run.record().updated_ms;
  ASSERT_TRUE(run.log.step_unit_done("unknown", true));
  EXPECT_TRUE(run.record().steps.empty());
  EXPECT_GE(run.record().updated_ms, before);
}

TEST(RunLog, ConcurrentReportsLoseNothing) {
  TestRun run;
  constexpr std::uint32_t kThreads = 4, kUnits = 15;
  ASSERT_TRUE(run.log.declare_step("visual", "V", kThreads * kUnits));
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      RunLog mine = run.log.scoped(t * 0.25, (t + 1) * 0.25);
      auto record = mine.quota_recorder();
      for (std::uint32_t i = 0; i < kUnits; ++i) {
        EXPECT_TRUE(mine.step_unit_done("visual", i % 2 == 0));
        EXPECT_TRUE(mine.event("visual", 1.0, json::Value(i)));
        record(SubscriptionQuota{double(i), std::nullopt});
      }
    });
  for (auto& th : threads) th.join();
  RunStep step = run.record().steps.at(0);
  EXPECT_EQ(step.done, kThreads * kUnits);
  EXPECT_EQ(step.failed, kThreads * (kUnits / 2));
  EXPECT_EQ(step.state, StepState::done);
  auto lines = run.lines();
  EXPECT_EQ(lines.size(), 1 + kThreads * kUnits);
  for (const auto& l : lines) EXPECT_TRUE(json::parse_value(l)) << l;
}

TEST(RunLog, SubscriptionQuotaSpan) {
  TestRun run;
  RunRecord before = run.record();
  SubscriptionQuota a{0.1, 0.2}, b{0.3, std::nullopt};
  ASSERT_TRUE(run.log.subscription_quota(a));
  ASSERT_TRUE(run.log.subscription_quota(b));
  RunRecord after = run.record();
  ASSERT_TRUE(after.subscription_quota);
  EXPECT_EQ(after.subscription_quota->start, a);
  EXPECT_EQ(after.subscription_quota->end, b);
  EXPECT_EQ(after.updated_ms, before.updated_ms);
  EXPECT_EQ(after.elapsed_ms, before.elapsed_ms);
}

// Quota readings keep arriving on other threads while the runs finish: a reading taken before a
// finish must never be written back over it.
TEST(RunLog, LateQuotaReadingCannotReopenAFinishedRun) {
  constexpr int kRuns = 16;
  constexpr int kRecorders = 4;
  RunRoot root;
  files::RunFiles files = root.open();
  std::vector<RunLog> logs;
  for (int i = 0; i < kRuns; ++i) {
    std::string id = fmt::format("run{}", i);
    ASSERT_TRUE(files.save_run(zo_test::running_record(id, "proj")));
    logs.emplace_back(files, id);
    ASSERT_TRUE(logs.back().event("starting", 0.0, json::Value::object()));
  }
  std::atomic<bool> finished{false};
  std::latch recording(kRecorders);
  {
    std::vector<std::jthread> recorders;
    for (int t = 0; t < kRecorders; ++t) {
      recorders.emplace_back([&, t] {
        std::vector<std::function<void(const SubscriptionQuota&)>> record;
        for (const auto& log : logs) record.push_back(log.quota_recorder());
        // Readings go on past the last finish, but never without end.
        for (int round = 0; round < 1000 && (round == 0 || !finished.load()); ++round) {
          for (auto& r : record) r(SubscriptionQuota{double(t), double(round)});
          if (round == 0) recording.count_down();
        }
      });
    }
    recording.wait();
    {
      std::vector<std::jthread> finishers;
      for (const auto& log : logs) finishers.emplace_back([&log] { EXPECT_TRUE(log.finish(json::Value(1))); });
    }
    finished = true;
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    RunRecord rec = *files.read_run(fmt::format("run{}", i));
    EXPECT_EQ(rec.status, RunStatus::succeeded);
    EXPECT_EQ(rec.stage, "completed");
    EXPECT_TRUE(rec.subscription_quota);
  }
}

TEST(RunLog, QuotaRecorderDropsFailures) {
  TestRun run;
  fs::remove(run.root.run_json("run1"));
  run.log.quota_recorder()(SubscriptionQuota{1.0, 1.0});  // nothing to report, nothing thrown
  EXPECT_FALSE(fs::exists(run.root.run_json("run1")));
}

TEST(RunLog, FinishOutcomes) {
  struct Case {
    const char* code;
    RunStatus status;
    const char* stage;
  };
  const Case cases[] = {
      {"cancelled", RunStatus::interrupted, "cancelled"},
      {"Cancelled", RunStatus::failed, "failed"},
      {"cancelled_by_user", RunStatus::failed, "failed"},
      {"media_error", RunStatus::failed, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TestRun run;
    ASSERT_TRUE(run.log.event("work", 0.5, json::Value::object()));
    ToolError err(c.code, "消息");
    ASSERT_TRUE(run.log.finish(std::unexpected(err)));
    RunRecord rec = run.record();
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.stage, c.stage);
    EXPECT_EQ(rec.error, err);
    EXPECT_EQ(rec.progress, 0.5);
    EXPECT_FALSE(rec.result);
    EXPECT_EQ(run.lines().back(),
              fmt::format(R"({{"elapsed_ms":{},"error":{{"code":"{}","details":null,"message":"消息"}},)"
                          R"("stage":"{}","time_ms":{}}})",
                          rec.elapsed_ms, c.code, c.stage, rec.updated_ms));
  }
}

// An end whose record would be past the store's read bound (a result or an error of 20 MiB) is not
// saved so: the run fails with the small error of the refused save, and its record reads back.
TEST(RunLog, AnEndPastTheRecordsReadBoundFailsTheRunSmall) {
  const std::string huge(files::kMaxRunRecordBytes + (4u << 20), 'x');
  const Result<json::Value> ends[] = {json::Value(huge), std::unexpected(ToolError("service_error", huge))};
  for (const auto& end : ends) {
    SCOPED_TRACE(end ? "a result" : "an error");
    TestRun run;
    ASSERT_TRUE(run.log.event("work", 0.5, json::Value::object()));
    ASSERT_TRUE(run.log.finish(end));
    auto rec = run.files.read_run("run1");
    ASSERT_TRUE(rec) << rec.error().to_string();
    EXPECT_EQ(rec->status, RunStatus::failed);
    EXPECT_FALSE(rec->result);
    ASSERT_TRUE(rec->error);
    EXPECT_EQ(rec->error->code, "storage_error");
    EXPECT_EQ(rec->error->message, files::kRecordTooLargeToSave);
    EXPECT_LT(fs::file_size(*run.files.run_file("run1")), 64u << 10);
  }
}

// A warning is an event line and a warning of the record, which a run that succeeds with an object
// also answers as its result's "warnings"; a result of another form, one that has that member, and
// a failed run keep theirs as they are. The record keeps the first kRunMaxWarnings.
TEST(RunLog, WarningsReachTheRecordAndTheResult) {
  struct Row {
    const char* name;
    zo_contracts::Result<json::Value> outcome;
    json::Value result;  // what the record's result then is
  };
  const json::Value warnings = parse(R"([{"details":{"file":"a"},"stage":"kept"},{"details":{"n":2},"stage":"left"}])");
  json::Value with_them = parse(R"({"ok":true})");
  with_them.set("warnings", warnings);
  const Row rows[] = {
      {"an object", parse(R"({"ok":true})"), with_them},
      {"a list", parse("[1]"), parse("[1]")},
      {"an object with its own warnings", parse(R"({"warnings":0})"), parse(R"({"warnings":0})")},
      {"a failure", std::unexpected(ToolError("media_error", "x")), json::Value()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRun run;
    ASSERT_TRUE(run.log.warning("kept", 0.25, parse(R"({"file":"a"})")));
    ASSERT_TRUE(run.log.scoped(0.5, 1.0).warning("left", 0.5, parse(R"({"n":2})")));
    RunRecord rec = run.record();
    EXPECT_EQ(rec.stage, "left");
    EXPECT_EQ(rec.progress, 0.75);
    EXPECT_EQ(json::to_value(rec.warnings).value(), warnings);
    EXPECT_EQ(parse(run.lines()[1])["stage"], json::Value("kept"));
    EXPECT_EQ(parse(run.lines()[2])["details"], parse(R"({"n":2})"));

    ASSERT_TRUE(run.log.finish(row.outcome));
    rec = run.record();
    EXPECT_EQ(rec.result.value_or(json::Value()), row.result);
    EXPECT_EQ(json::to_value(rec.warnings).value(), warnings);
  }

  TestRun run;
  for (std::size_t i = 0; i < zo_contracts::kRunMaxWarnings + 2; ++i)
    ASSERT_TRUE(run.log.warning("w", 0.0, json::Value(static_cast<std::uint64_t>(i))));
  EXPECT_EQ(run.record().warnings.size(), zo_contracts::kRunMaxWarnings);
  EXPECT_EQ(run.record().warnings.back().details,
            json::Value(static_cast<std::uint64_t>(zo_contracts::kRunMaxWarnings - 1)));
  EXPECT_EQ(run.lines().size(), zo_contracts::kRunMaxWarnings + 3);
}

// The record's warnings stay within their bounds in bytes, whether the run writes them or a remote
// run's record brings them: a warning past its own bound keeps its stage and gives its size, and the
// list ends before its bytes would pass theirs, so the record stays readable.
TEST(RunLog, WarningsAreBoundedInBytes) {
  struct Row {
    const char* name;
    bool remote;
    std::size_t warnings, bytes;  // how many warnings are written, and the text of each
  };
  const Row rows[] = {
      {"the run's own warnings of 6 MB", false, 3, 6u << 20},
      {"a remote run's warnings of 6 MB", true, 3, 6u << 20},
      {"many warnings just within their own bound", false, zo_contracts::kRunMaxWarnings,
       zo_contracts::kRunMaxWarningBytes - 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRun run;
    for (std::size_t i = 0; i < row.warnings; ++i) {
      json::Value details = json::Value::object();
      details.set("text", std::to_string(i) + std::string(row.bytes, 'w'));
      if (row.remote) {
        RunRecord remote = zo_test::running_record("remote", "other");
        remote.warnings = {{"visual_link", details}};
        // A second apart, so that each is saved.
        ASSERT_TRUE(run.log.mirror(remote, {}, std::chrono::steady_clock::time_point{} + i * kMirrorSaveEvery));
      } else {
        ASSERT_TRUE(run.log.warning("visual_link", 0.0, details));
      }
    }
    auto read = run.files.read_run("run1");
    if (!read) {
      ADD_FAILURE() << read.error().to_string();
      continue;
    }
    const RunRecord rec = *read;
    ASSERT_FALSE(rec.warnings.empty());
    std::size_t all = 0;
    for (const auto& w : rec.warnings) {
      const std::size_t bytes = zo_contracts::to_json(w).value().size();
      EXPECT_LE(bytes, zo_contracts::kRunMaxWarningBytes);
      EXPECT_EQ(w.stage, "visual_link");
      all += bytes;
    }
    EXPECT_LE(all, zo_contracts::kRunMaxWarningsBytes);
    if (row.bytes > zo_contracts::kRunMaxWarningBytes) {
      EXPECT_TRUE(rec.warnings.front().details.find("bytes")) << json::write_value(rec.warnings.front().details).value();
    } else {
      EXPECT_LT(rec.warnings.size(), row.warnings);  // the list's bytes ended it
      EXPECT_EQ(rec.warnings.front().details["text"].as_string().size(), row.bytes + 1);
    }
    ASSERT_TRUE(run.log.finish(json::Value::object()));
    EXPECT_EQ(run.record().warnings, rec.warnings);
  }
}

TEST(RunLog, FinishWithoutRecordFailsAndWritesNothing) {
  TestRun run;
  fs::remove(run.root.run_json("run1"));
  auto got = run.log.finish(json::Value());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "not_found");
  EXPECT_EQ(run.lines().size(), 1u);
}

TEST(RunLog, FinishKeepsAnEarlierErrorOnSuccess) {
  TestRun run;
  RunRecord rec = run.record();
  rec.error = ToolError("x", "y");
  ASSERT_TRUE(run.files.save_run(rec));
  ASSERT_TRUE(run.log.finish(json::Value("ok")));
  EXPECT_EQ(run.record().error, ToolError("x", "y"));
}

TEST(RunLog, TimingWithoutARunFolder) {
  RunRoot root;
  RunLog log(root.open(), "fresh-run");
  ASSERT_TRUE(log.timing(parse(R"({"a":1})")));
  EXPECT_FALSE(fs::exists(root.run_json("fresh-run")));
  auto lines = zo_test::read_lines(root.events("fresh-run"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse(lines[0])["stage"], json::Value("timing"));
  EXPECT_EQ(parse(lines[0])["run_id"], json::Value("fresh-run"));
}

TEST(RunLog, InvalidRunIdAndEventLogLinkedOutside) {
  RunRoot root;
  EXPECT_EQ(RunLog(root.open(), "../x").timing(json::Value()).error().code, "invalid_id");

  TestRun run;
  zo_test::TempDir outside;
  zo_test::write_text(outside.path / "log", "");
  fs::remove(run.root.events("run1"));
  fs::create_symlink(outside.path / "log", run.root.events("run1"));
  auto got = run.log.timing(json::Value());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "项目数据路径指向项目外部");
  EXPECT_EQ(zo_test::read_text(outside.path / "log"), "");
}

TEST(RunLog, Mirror) {
  TestRun run;
  ASSERT_TRUE(run.log.declare_step("visual", "本地", 5));
  ASSERT_TRUE(run.log.declare_step("saving", "保存", 1));
  ASSERT_TRUE(run.log.event("local", 0.8, json::Value::object()));

  RunRecord remote = zo_test::running_record("remote", "other");
  remote.stage = "remote-stage";
  remote.progress = 0.5;
  remote.status = RunStatus::failed;
  remote.steps = {{"visual", "远端", StepState::active, 3, 1, 6, "d", 0.25},
                  {"audio", "音频", StepState::pending, 0, 0, 1, std::nullopt, std::nullopt}};
  remote.subscription_quota = zo_contracts::SubscriptionQuotaSpan{{0.1, 0.1}, {0.2, 0.2}};
  ASSERT_TRUE(run.log.warning("sync_kept", 0.8, parse(R"({"kept":[]})")));
  remote.warnings = {{"visual_link", parse(R"({"asset_id":"a"})")}};
  std::vector<json::Value> events = {parse(R"({"z":1,"a":{"y":2,"b":3}})"), parse(R"({"stage":"x"})")};
  ASSERT_TRUE(run.log.mirror(remote, events));
  // A later reply with the same warning adds none.
  ASSERT_TRUE(run.log.mirror(remote, {}));

  RunRecord rec = run.record();
  EXPECT_EQ(rec.stage, "remote-stage");
  EXPECT_EQ(rec.progress, 0.8);
  EXPECT_EQ(rec.status, RunStatus::running);
  EXPECT_EQ(rec.task_id, "proj");
  // The remote steps replace the record's: the local "saving" is gone.
  EXPECT_EQ(keys(rec.steps), (std::vector<std::string>{"audio", "visual"}));
  EXPECT_EQ(rec.steps[1], remote.steps[0]);
  EXPECT_EQ(rec.subscription_quota, remote.subscription_quota);
  // The remote run's warnings join this run's own.
  EXPECT_EQ(
      json::to_value(rec.warnings).value(),
      parse(R"([{"details":{"kept":[]},"stage":"sync_kept"},{"details":{"asset_id":"a"},"stage":"visual_link"}])"));
  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(lines[4], R"({"stage":"x"})");
}

TEST(RunLog, StepOrder) {
  const std::pair<const char*, int> cases[] = {{"reused", 0}, {"temporal", 1}, {"quality", 2}, {"audio", 3},
                                               {"shake", 4},  {"person", 5},   {"person_groups", 6},
                                               {"visual", 7}, {"planning", 8}, {"saving", 9},
                                               {"custom", 100}, {"Visual", 100}, {"", 100}};
  for (const auto& [key, rank] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(step_order(key), rank);
  }
}

}  // namespace

namespace {

// What a mirror keeps of the service's steps: a set by key, the first in the studio's order (rank,
// then key) within the count bound, each text within its bytes, cut and marked. The same steps in
// another order keep the same ones and, restated so, are no change.
TEST(RunLog, MirrorKeepsTheServicesStepsWithinTheirBounds) {
  struct Case {
    std::string name;
    std::size_t steps, label_bytes, kept;
  };
  const Case cases[] = {
      {"more steps than the bound", zo_observability::kMaxMirroredSteps + 500, 1, zo_observability::kMaxMirroredSteps},
      {"labels past their bytes", 5, 300000, 5},
      {"a few steps", 12, 1, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecord remote = zo_test::running_record("remote", "other");
    for (std::size_t i = 0; i < c.steps; ++i)
      remote.steps.push_back({"k" + std::to_string(i), std::string(c.label_bytes, 'x'), StepState::pending, 0, 0, 1,
                              std::nullopt, std::nullopt});
    // The same steps as the service lists them, the other way round and once more than once.
    RunRecord reversed = remote;
    std::reverse(reversed.steps.begin(), reversed.steps.end());
    reversed.steps.push_back(remote.steps.front());

    TestRun run, other;
    ASSERT_TRUE(run.log.mirror(remote, {}));
    ASSERT_TRUE(other.log.mirror(reversed, {}));
    const RunRecord rec = run.record();
    ASSERT_EQ(rec.steps.size(), c.kept);
    EXPECT_EQ(rec.steps.front().key, "k0");
    EXPECT_EQ(other.record().steps, rec.steps);
    for (const RunStep& step : rec.steps) {
      EXPECT_LE(step.label.size(), kMaxMirroredTextBytes);
      if (c.label_bytes > kMaxMirroredTextBytes) {
        EXPECT_TRUE(step.label.ends_with("…")) << step.label;
      }
    }
    auto restated = run.log.mirror(reversed, {}, std::chrono::steady_clock::now() + kMirrorSaveEvery);
    ASSERT_TRUE(restated);
    EXPECT_FALSE(*restated);
  }
}

// The texts and the progress a mirror takes of the service are bounded: a stage past its bytes is
// cut and marked, a progress is kept within [0, 1] and a creep below the stated step is no change.
TEST(RunLog, MirrorBoundsTheServicesStageAndProgress) {
  struct Row {
    const char* name;
    std::string stage;
    double first, then;      // the service's progress at the first mirror and at the second
    double kept;             // what the record keeps after the second
    bool second_changes;
  };
  const std::string long_stage(70000, 's');
  const Row rows[] = {
      {"a stage past its bytes", long_stage, 0.25, 0.25, 0.25, false},
      {"progress past 1", "planning", 5.0, 7.0, 1.0, false},
      {"progress below 0", "planning", -3.0, -3.0, 0.0, false},
      {"a creep far below the step", "planning", 0.5, 0.5 + 1e-12, 0.5, false},
      {"a move of the step", "planning", 0.5, 0.5 + kMirroredProgressStep, 0.5 + kMirroredProgressStep, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRun run;
    RunRecord remote = zo_test::running_record("remote", "other");
    remote.stage = row.stage;
    remote.progress = row.first;
    ASSERT_TRUE(run.log.mirror(remote, {}));
    remote.progress = row.then;
    auto second = run.log.mirror(remote, {}, std::chrono::steady_clock::now() + kMirrorSaveEvery);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, row.second_changes);
    const RunRecord rec = run.record();
    EXPECT_LE(rec.stage.size(), kMaxMirroredTextBytes);
    EXPECT_EQ(rec.stage.size() < row.stage.size(), rec.stage.ends_with("…"));
    EXPECT_DOUBLE_EQ(rec.progress, row.kept);
  }
}

// A step's fraction and a quota reading that drift by less than the progress step are no change;
// a move of the step, or to exactly 0 or 1, is.
TEST(RunLog, MirrorTakesFiguresAtTheProgressStep) {
  struct Row {
    const char* name;
    double first, then;
    bool second_changes;
  };
  const Row rows[] = {
      {"a creep of 1e-9", 0.5, 0.5 + 1e-9, false},
      {"a creep just below the step", 0.5, 0.5 + kMirroredProgressStep / 2, false},
      {"a move of the step", 0.5, 0.5 + kMirroredProgressStep, true},
      {"a move back of the step", 0.5, 0.5 - kMirroredProgressStep, true},
      {"to 1", 1.0 - 1e-6, 1.0, true},
  };
  for (const Row& row : rows) {
    for (const bool quota : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (quota ? ", a quota reading" : ", a step's fraction"));
      TestRun run;
      RunRecord remote = zo_test::running_record("remote", "other");
      auto set = [&](double figure) {
        if (quota) {
          remote.subscription_quota = zo_contracts::SubscriptionQuotaSpan{{0.25, figure}, {0.25, figure}};
        } else {
          remote.steps = {{"visual", "画面", StepState::active, 1, 0, 2, std::nullopt, figure}};
        }
      };
      set(row.first);
      ASSERT_TRUE(run.log.mirror(remote, {}));
      set(row.then);
      auto second = run.log.mirror(remote, {}, std::chrono::steady_clock::now() + kMirrorSaveEvery);
      ASSERT_TRUE(second);
      EXPECT_EQ(*second, row.second_changes);
      const RunRecord rec = run.record();
      const double kept = quota ? *rec.subscription_quota->end.seven_day : *rec.steps.at(0).fraction;
      EXPECT_DOUBLE_EQ(kept, row.second_changes ? row.then : row.first);
    }
  }
}

// A mirror saves the record only when what it keeps changed, and at most once per
// kMirrorSaveEvery of the caller's clock; what it kept in between is saved once due, or by the end.
TEST(RunLog, AMirroredRecordIsSavedOnlyWhenChangedAndAtMostOnceASecond) {
  TestRun run;
  std::vector<std::size_t> saves;
  files::ScopedSaveWatch watch([&](std::string_view, std::size_t bytes) { saves.push_back(bytes); });
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  RunRecord remote = zo_test::running_record("remote", "other");
  remote.stage = "a";
  ASSERT_TRUE(run.log.mirror(remote, {}, ms(0)));
  EXPECT_EQ(saves.size(), 1u);
  // Restated: nothing written.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(run.log.mirror(remote, {}, ms(i * 2000)));
  EXPECT_EQ(saves.size(), 1u);
  // Changing every 100 ms for three seconds: saved about once a second.
  for (int i = 1; i <= 30; ++i) {
    remote.stage = i % 2 ? "b" : "c";
    ASSERT_TRUE(run.log.mirror(remote, {}, ms(20000 + i * 100)));
  }
  EXPECT_LE(saves.size(), 1u + 3u);
  EXPECT_GE(saves.size(), 1u + 2u);
  // The last change, kept while not due, is saved by the next mirror that finds it due.
  remote.stage = "last";
  ASSERT_TRUE(run.log.mirror(remote, {}, ms(23050)));
  EXPECT_NE(run.record().stage, "last");
  ASSERT_TRUE(run.log.mirror(remote, {}, ms(30000)));
  EXPECT_EQ(run.record().stage, "last");
  const std::size_t before_end = saves.size();
  ASSERT_TRUE(run.log.mirror(remote, {}, ms(30400)));
  EXPECT_EQ(saves.size(), before_end);
  // A change kept when the run ends is in the end's record.
  remote.steps = {{"visual", "画面", StepState::active, 1, 0, 2, std::nullopt, std::nullopt}};
  ASSERT_TRUE(run.log.mirror(remote, {}, ms(30500)));
  EXPECT_TRUE(run.record().steps.empty());
  ASSERT_TRUE(run.log.finish(json::Value::object()));
  EXPECT_EQ(run.record().status, RunStatus::succeeded);
  EXPECT_EQ(run.record().steps, remote.steps);
}

using zo_test::NoDescriptorsLeft;
using zo_test::sleeping;

// A report of a run that meets the open-file limit (other work holds every descriptor) waits for
// descriptors and lands once they are back, instead of failing the run: one row per kind of write.
// A line alone needs none: the event file is held open from the run's first line.
TEST(RunLog, AReportShortOfDescriptorsWaitsForThemAndLands) {
  struct Row {
    std::string name;
    std::function<zo_contracts::Result<void>(const RunLog&)> report;
    std::function<void(const TestRun&)> landed;
    bool waits = true;
  };
  const Row rows[] = {
      {"an event", [](const RunLog& l) { return l.event("import", 0.5, parse(R"({"source":"a.mp4"})")); },
       [](const TestRun& r) {
         EXPECT_EQ(r.record().stage, "import");
         EXPECT_EQ(r.last_line()["details"]["source"].as_string(), "a.mp4");
       }},
      {"a step", [](const RunLog& l) { return l.declare_step("visual", "理解画面", 2); },
       [](const TestRun& r) { EXPECT_EQ(keys(r.record().steps), std::vector<std::string>{"visual"}); }},
      {"a timing line", [](const RunLog& l) { return l.timing(parse(R"({"probe_ms":3})")); },
       [](const TestRun& r) { EXPECT_EQ(r.last_line()["stage"].as_string(), "timing"); }, false},
      {"the end", [](const RunLog& l) { return l.finish(parse(R"({"imported":["x"]})")); },
       [](const TestRun& r) {
         EXPECT_EQ(r.record().status, RunStatus::succeeded);
         EXPECT_EQ(r.last_line()["stage"].as_string(), "completed");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRun run;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::latch go(1);
    zo_contracts::Result<void> outcome;
    std::thread writer([&] {
      tid = ::gettid();
      go.wait();
      outcome = row.report(run.log);
      returned = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
    zo_basics::Fd syscall_file(::open(("/proc/self/task/" + std::to_string(tid.load()) + "/syscall").c_str(),
                                      O_RDONLY | O_CLOEXEC));
    bool waited = false;
    // UBSan checks a virtual call's object once per type, through a pipe: checked here, while
    // descriptors are left, the error's category is known when the shortage names it.
    for (const auto* category : {&std::system_category(), &std::generic_category()})
      (void)zo_contracts::io_error(std::error_code(EMFILE, *category));
    {
      NoDescriptorsLeft none;
      go.count_down();
      // Its first try failed once it sleeps: the descriptors come back while it waits.
      zo_test::eventually([&] { return (waited = sleeping(syscall_file.get())) || returned.load(); }, 60);
      none.release();
      writer.join();
    }
    EXPECT_EQ(waited, row.waits) << "whether the report waited for descriptors";
    ASSERT_TRUE(outcome) << outcome.error().debug();
    row.landed(run);
  }
}

// A shortage that does not end while the run reports: what the run holds (its event file, the
// sibling of its record `hold` made) records it all the same. Its reports keep their changes and
// write their lines, and its end, saved through the sibling, is whole with every change kept.
TEST(RunLog, ARunHoldsWhatItRecordsItselfWithThroughALastingShortage) {
  TestRun run;
  ASSERT_TRUE(run.log.hold());
  for (const auto* category : {&std::system_category(), &std::generic_category()})
    (void)zo_contracts::io_error(std::error_code(EMFILE, *category));
  zo_contracts::Result<void> warned, ended;
  {
    NoDescriptorsLeft none;
    warned = run.log.warning("import", 0.5, parse(R"({"source":"a.mp4"})"));
    ended = run.log.finish(parse(R"({"imported":["x"]})"));
  }
  ASSERT_TRUE(warned) << warned.error().debug();
  ASSERT_TRUE(ended) << ended.error().debug();
  const RunRecord record = run.record();
  EXPECT_EQ(record.status, RunStatus::succeeded);
  ASSERT_EQ(record.warnings.size(), 1u);
  EXPECT_EQ(record.warnings[0].stage, "import");
  const auto lines = run.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse(lines[1])["details"]["source"].as_string(), "a.mp4");
  EXPECT_EQ(parse(lines[2])["stage"].as_string(), "completed");
  // The sibling was used or let go: only the record and its events are left in the run's folder.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(run.root.run_json("run1").parent_path()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"events.jsonl", "run.json"}));
}

// A report that memory short ends part way changes what the run keeps of its record whole or not
// at all, for every allocation it can fail at: a record kept half changed (the stage of the report,
// the warnings of the one before) would be saved by the next report that finds the file out of
// reach, undoing what was saved.
TEST(RunLog, AReportEndedByAFailedAllocationKeepsTheRecordWhole) {
  if (!zo_test::kFailingAllocation) GTEST_SKIP() << zo_test::kNoFailingAllocation;
  for (const auto* category : {&std::system_category(), &std::generic_category()})
    (void)zo_contracts::io_error(std::error_code(EMFILE, *category));
  bool failed_every_time = true;
  for (long n = 1; failed_every_time && n < 100'000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    TestRun run;
    json::Value details = parse(R"({"source":"a long name.mp4"})");
    {
      zo_test::FailingAllocation fail(n);
      try {
        (void)run.log.warning("importing the second folder", 0.5, std::move(details));
      } catch (const std::bad_alloc&) {
      }
      failed_every_time = zo_test::FailingAllocation::fired();
    }
    const RunRecord reported = run.record();
    {
      // The file out of reach: the progress is kept with the record the run holds.
      NoDescriptorsLeft none;
      (void)run.log.progress(0.9);
    }
    ASSERT_TRUE(run.log.declare_step("visual", "理解画面", 1));
    const RunRecord last = run.record();
    EXPECT_EQ(last.stage, reported.stage);
    EXPECT_EQ(last.warnings, reported.warnings);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_FALSE(failed_every_time) << "the report never ended without a failed allocation";
}

}  // namespace
