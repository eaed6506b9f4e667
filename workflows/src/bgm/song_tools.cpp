/*
 * Runs the two Node scripts of the music workflows, one that fetches a song's audio and one that
 * finds its beats and accents. Both go through run_song_tool, which starts the child under a stop
 * flag and time limit, finds the JSON answer in its output and turns a refusal into an error named
 * after the tool. The beat analysis itself is read from the file the script wrote, then sorted by
 * time.
 */
#include "zo_workflows/bgm/song_tools.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "bgm/child.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_contracts/text.hpp"
#include "zo_media/run_tool.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::bgm {

namespace fs = std::filesystem;
namespace text = zo_contracts::text;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;

namespace {

// A variable that is unset or not valid UTF-8 gives the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v && zo_contracts::text::valid_utf8(v)) return v;
  return fallback;
}

// The answer line: walking from the last line back, the first whose text after leading white
// space begins with "{". Earlier lines are never tried.
std::optional<std::string_view> answer_line(std::string_view out) {
  std::size_t end = out.size();
  for (;;) {
    // The guard keeps end - 1 from wrapping round at zero. For {"a":1}, newline, bye, newline, the
    // size is 12: the first pass sees an empty line, the second has end 11 and sees "bye", the
    // third has end 7, finds no newline and returns the object.
    std::size_t nl = end == 0 ? std::string_view::npos : out.rfind('\n', end - 1);
    std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = out.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = zo_contracts::text::trim_white_space(line);
    if (!trimmed.empty() && trimmed.front() == '{') {
      // Trailing white space goes too; the JSON reader allows only its own four kinds after a value.
      return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    }
    if (nl == std::string_view::npos) return std::nullopt;
    // The next line back ends where this newline stands, so the newline is in neither line.
    end = nl;
  }
}

std::string attempts_text(const Value* attempts) {
  // A missing count, or one that is not an integer, adds nothing to the message.
  if (!attempts || !attempts->is_integer()) return "";
  if (attempts->kind() == Value::Kind::i64) return "";  // negative
  return fmt::format("（已尝试 {} 次）", attempts->as_u64());
}

}  // namespace

void sort_cues(zo_contracts::bgm::BeatAnalysis& analysis) {
  auto by_time = [](const zo_contracts::bgm::CuePoint& a, const zo_contracts::bgm::CuePoint& b) {
    return a.t_us < b.t_us;
  };
  // Stable, so cues with equal times keep the order they had in the file.
  std::stable_sort(analysis.beats.begin(), analysis.beats.end(), by_time);
  std::stable_sort(analysis.accents.begin(), analysis.accents.end(), by_time);
}


// The environment is read once, here, so a later change does not reach this object. A fixed
// resources folder takes precedence over the argument. The scripts are not looked for until
// run_song_tool needs them.
SongTools::SongTools(const fs::path& resources, std::chrono::milliseconds time_limit)
    : node_(env_or("ZORVANE_NODE", "node")), ffmpeg_(env_or("ZORVANE_FFMPEG", "ffmpeg")), time_limit_(time_limit) {
  const fs::path* fixed = zo_contracts::layout::resources();
  const fs::path& base = fixed ? *fixed : resources;
  fetcher_ = base / "tools" / "douyin-audio" / "src" / "cli.mjs";
  cue_analyser_ = base / "tools" / "audio-cues" / "src" / "cli.mjs";
}

Result<Value> SongTools::fetch_audio(std::string_view link, const fs::path& out_dir, const std::atomic<bool>* stop) const {
  // The link is the script's first argument, so it must not begin with "-"; import_song checks it
  // with web_link before calling.
  return run_song_tool(node_, fetcher_,
                       {std::string(link), "--out", path_text(out_dir), "--ffmpeg", ffmpeg_, "--quiet"}, "douyin",
                       ToolWatch{stop, time_limit_});
}

Result<zo_contracts::bgm::BeatAnalysis> SongTools::analyze_cues(const fs::path& audio, const fs::path& out_file,
                                                                const std::atomic<bool>* stop) const {
  // The answer is needed only for its ok; the value is dropped and the analysis comes from
  // out_file.
  ZO_TRY(run_song_tool(node_, cue_analyser_, {path_text(audio), "--out", path_text(out_file), "--ffmpeg", ffmpeg_},
                       "cues", ToolWatch{stop, time_limit_}));
  // Within the bounds every later reader of the stored analysis takes.
  const std::string bytes = ZO_TRY(plans::read_record_file(out_file));
  auto analysis = ZO_TRY(zo_contracts::from_json<zo_contracts::bgm::BeatAnalysis>(bytes));
  sort_cues(analysis);
  return analysis;
}

Result<Value> run_song_tool(const std::string& node, const fs::path& script, const std::vector<std::string>& args,
                            std::string_view tool, ToolWatch watch) {
  std::error_code ec;
  // Without this check node would start, fail without an answer and be reported as the tool's own
  // failure.
  if (!fs::is_regular_file(script, ec))
    return std::unexpected(ToolError("tool_unavailable", "工具文件不存在").with_details(path_text(script)));

  zo_basics::Command cmd(node);
  cmd.arg(script.string());
  for (const auto& a : args) cmd.arg(a);
  Captured run = ZO_TRY(run_watched(cmd, "node", watch));
  // Tested before the status is used, because a child killed at the time limit leaves it unset.
  if (run.timed_out)
    return std::unexpected(ToolError(fmt::format("{}_timeout", tool), "工具运行超时，已停止")
                               .with_details(run.stderr_details()));

  auto no_answer = [&] {
    return ToolError(fmt::format("{}_failed", tool), "工具没有返回结果")
        .with_details(zo_media::with_end(run.status.signal, run.stderr_details()));
  };
  // This string owns the text that line points into, so it must outlive the parse.
  std::string out = zo_contracts::text::lossy_utf8(run.stdout_bytes);
  auto line = answer_line(out);
  if (!line) return std::unexpected(no_answer());
  auto value = zo_contracts::json::parse_value(*line);
  if (!value) return std::unexpected(no_answer());

  const Value* ok = value->is_object() ? value->find("ok") : nullptr;
  // Only a boolean true counts as success; a missing ok or a 1 goes on to the error. The exit code
  // is not consulted.
  if (ok && ok->is_bool() && ok->as_bool()) return std::move(*value);

  const Value* code = value->is_object() ? value->find("code") : nullptr;
  const Value* message = value->is_object() ? value->find("message") : nullptr;
  const Value* attempts = value->is_object() ? value->find("attempts") : nullptr;
  std::string text = message && message->is_string() ? message->as_string() : std::string("失败");
  text += attempts_text(attempts);
  // For tool "douyin", an answer with code "blocked", message "X" and attempts 3 becomes
  // douyin_blocked with "X（已尝试 3 次）". Without a text code it is douyin_failed, the same code as
  // for no answer.
  return std::unexpected(
      ToolError(fmt::format("{}_{}", tool, code && code->is_string() ? code->as_string() : std::string("failed")), text));
}

}  // namespace zo_workflows::bgm
