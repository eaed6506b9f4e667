#pragma once
// The two music tool scripts, run by node as child processes: the share-link fetcher (leaves the
// song's "audio.wav" in a folder) and the audio-cue analyser (writes a BeatAnalysis). Each script
// ends its standard output with a one-line JSON answer; a failure becomes a ToolError whose code
// names the tool ("douyin" or "cues").
//
// Children get an empty standard input and the server's environment without its secrets; they are
// killed when the caller's stop flag is set (cancelled) or when they outlive the time limit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/bgm/analysis.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_workflows::bgm {

// Long enough for a slow download or a long song; only a script that hangs reaches it.
inline constexpr std::chrono::milliseconds kSongToolTimeLimit = std::chrono::minutes(30);

// How one script run is watched: an optional stop flag (read with acquire ordering) and the time
// after which the child is killed.
struct ToolWatch {
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds time_limit = kSongToolTimeLimit;
};

// Where node, ffmpeg and the two scripts are. Immutable; shared without a lock.
class SongTools {
 public:
  // node = $ZORVANE_NODE or "node", ffmpeg = $ZORVANE_FFMPEG or "ffmpeg" (a variable counts when it
  // is set and valid UTF-8); the scripts under the resources folder fixed at start-up, else under
  // `resources`. Nothing is checked on disk.
  explicit SongTools(const std::filesystem::path& resources,
                     std::chrono::milliseconds time_limit = kSongToolTimeLimit);

  const std::string& node() const { return node_; }
  const std::string& ffmpeg() const { return ffmpeg_; }
  const std::filesystem::path& fetcher() const { return fetcher_; }
  const std::filesystem::path& cue_analyser() const { return cue_analyser_; }
  std::chrono::milliseconds time_limit() const { return time_limit_; }

  // The fetcher's answer for a share link, the song left in `out_dir` as "audio.wav".
  zo_contracts::Result<zo_contracts::json::Value> fetch_audio(std::string_view link, const std::filesystem::path& out_dir,
                                                              const std::atomic<bool>* stop = nullptr) const;
  // The analysis the cue analyser wrote to `out_file` for `audio`; its points sorted by time
  // (stable). Read within the bounds of a record (plans::read_record_file, as every later reader
  // of it reads it; a real one is a few hundred KiB): io_error when the file cannot be read or is
  // larger, invalid_json when it is not an analysis.
  zo_contracts::Result<zo_contracts::bgm::BeatAnalysis> analyze_cues(const std::filesystem::path& audio,
                                                                     const std::filesystem::path& out_file,
                                                                     const std::atomic<bool>* stop = nullptr) const;

 private:
  std::string node_;
  std::string ffmpeg_;
  std::filesystem::path fetcher_;
  std::filesystem::path cue_analyser_;
  std::chrono::milliseconds time_limit_;
};

// Runs `node script args…` and gives its answer: the last line of standard output that begins with
// "{" (after leading white space), parsed as one JSON value whose "ok" is true. Refusals:
// tool_unavailable "工具文件不存在" (script not a regular file, before anything starts) or "无法启动
// node"; "{tool}_failed" "工具没有返回结果" with the first 2,000 characters of standard error when no
// answer line parses; "{tool}_{code}" with the answer's message and attempts otherwise; cancelled
// when stopped; "{tool}_timeout" past the time limit. The exit status is not looked at.
zo_contracts::Result<zo_contracts::json::Value> run_song_tool(const std::string& node,
                                                              const std::filesystem::path& script,
                                                              const std::vector<std::string>& args,
                                                              std::string_view tool, ToolWatch watch = {});

// Sorts the beat and accent lists by time, keeping the order of equal times.
void sort_cues(zo_contracts::bgm::BeatAnalysis& analysis);

}  // namespace zo_workflows::bgm
