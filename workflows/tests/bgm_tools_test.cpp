// The music tool runner: the answer line, failures named by the tool, command lines, environment,
// stopping and the time limit, and the analysis file.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "bgm_fakes.hpp"
#include "zo_test/env.hpp"
#include "zo_workflows/bgm/song_tools.hpp"

namespace {

namespace fs = std::filesystem;
using zo_workflows::bgm::run_song_tool;
using zo_workflows_test::SongScripts;

// A script that writes the bytes of the files "out" and "err" beside it to its two outputs and
// exits with the code in "code".
constexpr const char* kEcho =
    "import fs from 'node:fs';\nimport path from 'node:path';\n"
    "const dir = path.dirname(process.argv[1]);\n"
    "process.stderr.write(fs.readFileSync(path.join(dir, 'err')));\n"
    "process.stdout.write(fs.readFileSync(path.join(dir, 'out')));\n"
    "process.exitCode = Number(fs.readFileSync(path.join(dir, 'code'), 'utf8'));\n";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SongToolRunner, AnswerLineAndFailures) {
  struct Row {
    const char* name;
    std::string out;
    std::string err;
    int code;
    std::string want_code;  // empty: success
    std::string want_message;
    std::optional<std::string> want_details;
  };
  const std::string stderr_5000 = repeat("音", 5000);
  const std::vector<Row> rows = {
      {"blank lines after the answer are skipped", "progress 10%\n{\"ok\":true,\"title\":\"t\"}\n\n   \n", "", 0, "", "",
       std::nullopt},
      {"carriage returns are dropped", "{\"ok\":true}\r\n", "", 0, "", "", std::nullopt},
      {"the last brace line is chosen even when it does not parse", "{\"ok\":true}\n{not json\n", "boom", 0,
       "douyin_failed", "工具没有返回结果", "boom"},
      {"text after the value", "{\"ok\":true} trailing\n", "", 0, "douyin_failed", "工具没有返回结果", ""},
      {"a non-zero exit with ok true succeeds", "{\"ok\":true}\n", "", 3, "", "", std::nullopt},
      {"nothing printed", "", "", 0, "douyin_failed", "工具没有返回结果", ""},
      {"ok as a string", "{\"ok\":\"true\"}\n", "", 0, "douyin_failed", "失败", std::nullopt},
      {"ok as a number", "{\"ok\":1}\n", "", 0, "douyin_failed", "失败", std::nullopt},
      {"code, message and attempts", "{\"ok\":false,\"code\":\"rate_limited\",\"message\":\"太快了\",\"attempts\":3}\n", "", 1,
       "douyin_rate_limited", "太快了（已尝试 3 次）", std::nullopt},
      {"negative attempts", "{\"ok\":false,\"message\":\"m\",\"attempts\":-1}\n", "", 1, "douyin_failed", "m", std::nullopt},
      {"fractional attempts", "{\"ok\":false,\"message\":\"m\",\"attempts\":2.0}\n", "", 1, "douyin_failed", "m",
       std::nullopt},
      {"standard error cut to 2,000 characters", "", stderr_5000, 1, "douyin_failed", "工具没有返回结果",
       repeat("音", 2000)},
      {"invalid bytes in standard error replaced", "", "bad \xFF byte", 1, "douyin_failed", "工具没有返回结果",
       "bad \xEF\xBF\xBD byte"},
  };
  SongScripts scripts;
  fs::path script = scripts.fetcher(kEcho);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scripts.resources.write("tools/douyin-audio/src/out", row.out);
    scripts.resources.write("tools/douyin-audio/src/err", row.err);
    scripts.resources.write("tools/douyin-audio/src/code", std::to_string(row.code));
    auto r = run_song_tool("node", script, {}, "douyin");
    if (row.want_code.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE((*r)["ok"].as_bool());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, row.want_code);
    EXPECT_EQ(r.error().message, row.want_message);
    EXPECT_EQ(r.error().details, row.want_details);
  }
}

TEST(SongToolRunner, ScriptOrNodeMissing) {
  SongScripts scripts;
  auto tools = scripts.tools();
  auto missing = tools.analyze_cues(scripts.resources.path / "a.wav", scripts.resources.path / "beats.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "tool_unavailable");
  EXPECT_EQ(missing.error().message, "工具文件不存在");
  EXPECT_EQ(missing.error().details, tools.cue_analyser().string());

  fs::path script = scripts.fetcher(zo_workflows_test::answering("{ok: true}"));
  auto no_node = run_song_tool((scripts.resources.path / "no-node").string(), script, {}, "douyin");
  ASSERT_FALSE(no_node.has_value());
  EXPECT_EQ(no_node.error().code, "tool_unavailable");
  EXPECT_EQ(no_node.error().message, "无法启动 node");
}

TEST(SongToolRunner, FetcherCommandLineAndEnvironment) {
  zo_test::ScopedEnv token("ZORVANE_TOKEN", "secret-token");
  zo_test::ScopedEnv ffmpeg("ZORVANE_FFMPEG", "/opt/my ffmpeg");
  zo_test::ScopedEnv node("ZORVANE_NODE", std::nullopt);
  SongScripts scripts;
  scripts.fetcher(zo_workflows_test::answering(
      "{ok: true, args: process.argv.slice(2), token: process.env.ZORVANE_TOKEN ?? null, "
      "stdin: require_stdin()}")
                      .insert(0, "import fs from 'node:fs';\n"
                                 "function require_stdin() { try { return fs.readFileSync(0, 'utf8'); } "
                                 "catch (e) { return 'error'; } }\n"));
  auto tools = scripts.tools();
  EXPECT_EQ(tools.node(), "node");
  EXPECT_EQ(tools.ffmpeg(), "/opt/my ffmpeg");
  fs::path out = scripts.resources.path / "song folder";
  auto answer = tools.fetch_audio("-not an option https://v.douyin.com/x/", out);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  std::vector<std::string> args;
  for (const auto& a : (*answer)["args"].as_array()) args.push_back(a.as_string());
  EXPECT_EQ(args, (std::vector<std::string>{"-not an option https://v.douyin.com/x/", "--out", out.string(), "--ffmpeg",
                                            "/opt/my ffmpeg", "--quiet"}));
  EXPECT_TRUE((*answer)["token"].is_null());
  EXPECT_EQ((*answer)["stdin"].as_string(), "");
}

// A hanging script ends when its stop flag is set, and when it outlives the time limit; in both
// cases the child is gone when the call returns.
TEST(SongToolRunner, HangingScriptKilledOnStop) {
  SongScripts scripts;
  zo_workflows_test::Fifo fifo(scripts.resources.path / "started");
  fs::path script = scripts.fetcher(zo_workflows_test::holding(fifo.path, "", ""));
  std::atomic<bool> stop{false};
  zo_contracts::Result<zo_contracts::json::Value> r;
  std::thread run([&] { r = run_song_tool("node", script, {}, "douyin", {&stop, std::chrono::hours(1)}); });
  int pid = fifo.read_pid();
  stop.store(true, std::memory_order_release);
  run.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "cancelled");
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SongToolRunner, HangingScriptKilledAtTimeLimit) {
  SongScripts scripts;
  fs::path pid_file = scripts.resources.path / "pid";
  fs::path script = scripts.fetcher(zo_workflows_test::holding(pid_file, "", ""));
  auto r = run_song_tool("node", script, {}, "douyin", {nullptr, std::chrono::milliseconds(500)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "douyin_timeout");
  EXPECT_EQ(r.error().message, "工具运行超时，已停止");
  // Killed before or after it wrote its pid: either way nothing of it runs now.
  int pid = -1;
  std::ifstream(pid_file) >> pid;
  if (pid > 0) {
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(SongToolRunner, AnalysisFileRead) {
  struct Row {
    const char* name;
    std::string script;
    std::string want_code;  // empty: success
  };
  const std::vector<Row> rows = {
      {"points sorted by time, equal times in file order",
       zo_workflows_test::writing_analysis(
           "{version: 1, duration_us: 3000000, beats: [{t_us: 2000000, strength: 1}, {t_us: 500000, strength: 0.2}, "
           "{t_us: 2000000, strength: 0.5}], accents: [[900000, 1], [100000, 1]]}"),
       ""},
      {"not an analysis", zo_workflows_test::writing_analysis("{version: 1}"), "invalid_json"},
      // An analysis past what every later reader of the stored one takes is not taken either.
      {"more bytes than a record",
       zo_workflows_test::writing_analysis(
           "{version: 1, duration_us: 3000000, beats: [], note: 'x'.repeat(9 * 1024 * 1024)}"),
       "io_error"},
      {"more values than a record",
       zo_workflows_test::writing_analysis("{version: 1, duration_us: 3000000, beats: Array.from({length: 200000}, (_, "
                                           "i) => ({t_us: i, strength: 1}))}"),
       "io_error"},
      {"no file written", zo_workflows_test::answering("{ok: true}"), "io_error"},
      {"refusal passed on", zo_workflows_test::answering("{ok: false, code: 'decode'}"), "cues_decode"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SongScripts scripts;
    scripts.analyser(row.script);
    auto r = scripts.tools().analyze_cues(scripts.resources.path / "audio.wav", scripts.resources.path / "beats.json");
    if (!row.want_code.empty()) {
      EXPECT_EQ(r ? std::string("taken") : r.error().code, row.want_code);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    using zo_contracts::bgm::CuePoint;
    EXPECT_EQ(r->beats, (std::vector<CuePoint>{{500000, 0.2}, {2000000, 1.0}, {2000000, 0.5}}));
    EXPECT_EQ(r->accents, (std::vector<CuePoint>{{100000, 1.0}, {900000, 1.0}}));
    EXPECT_EQ(r->duration_us, 3000000);
  }
}

}  // namespace
