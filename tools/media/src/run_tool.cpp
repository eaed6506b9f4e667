#include "zo_media/run_tool.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "text_num.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/process.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;

std::string stderr_tail(std::string_view stderr_bytes) {
  return zo_basics::without_secrets(zo_basics::output_tail(stderr_bytes, kStderrTail));
}

ToolError tool_failure(std::string_view label, std::string_view stderr_bytes) {
  return ToolError("media_error", fmt::format("{} 执行失败", label)).with_details(stderr_tail(stderr_bytes));
}

namespace {

constexpr std::string_view kNoSpace = ": No space left on device";
constexpr std::string_view kTooLarge = ": File too large";

using detail::any_line;

bool ends_with_error(std::string_view text, std::string_view error) {
  return any_line(text, [&](std::string_view line) { return line.ends_with(error); });
}

// The output the command writes: its last "file:" argument.
std::optional<std::filesystem::path> output_of(const zo_basics::Command& cmd) {
  for (auto it = cmd.args.rbegin(); it != cmd.args.rend(); ++it) {
    if (it->starts_with("file:")) return std::filesystem::path(it->substr(5));
  }
  return std::nullopt;
}

// The index of the command's last "file:" argument, its output; args.size() without one.
std::size_t last_file_arg(const zo_basics::Command& cmd) {
  for (std::size_t i = cmd.args.size(); i-- > 0;) {
    if (cmd.args[i].starts_with("file:")) return i;
  }
  return cmd.args.size();
}

// The file the command reads: its first "-i" input that is a file, else, when it has no "-i"
// (ffprobe), its last "file:" argument.
std::optional<std::filesystem::path> input_of(const zo_basics::Command& cmd) {
  bool inputs = false;
  for (std::size_t i = 0; i + 1 < cmd.args.size(); ++i) {
    if (cmd.args[i] != "-i") continue;
    inputs = true;
    if (cmd.args[i + 1].starts_with("file:")) return std::filesystem::path(cmd.args[i + 1].substr(5));
  }
  if (inputs) return std::nullopt;
  return output_of(cmd);
}

// The address-space limit the child ran under, first in the details (once), so that a tool short of
// memory that names only its own symptom is read as memory short.
std::string limited(std::string details) {
  const std::string note = zo_basics::child_limit_note();
  if (note.empty() || details.find(note.substr(2)) != std::string::npos) return details;
  return note.substr(2) + (details.empty() ? "" : "\n" + details);
}

ToolError with_limit(ToolError e) {
  if (zo_basics::child_limit_note().empty()) return e;
  e.details = limited(e.details.value_or(""));
  return e;
}

std::string with_tail(std::string head, std::string_view stderr_bytes) {
  std::string tail = stderr_tail(stderr_bytes);
  if (tail.empty()) return head;
  return head + "\n" + tail;
}

// The shortage a child's error output names for itself (a line ending in the system's text for
// descriptors, memory or a process short, or in the dynamic loader's "Error {number}" of one), as
// the error code it stands for.
std::optional<std::error_code> named_shortage(std::string_view stderr_bytes) {
  for (int errnum : {EMFILE, ENFILE, ENOMEM, EAGAIN}) {
    const std::string text = std::error_code(errnum, std::system_category()).message();
    const std::string loader = fmt::format(": Error {}", errnum);
    if (any_line(stderr_bytes, [&](std::string_view line) { return line.ends_with(text) || line.ends_with(loader); }))
      return std::error_code(errnum, std::system_category());
  }
  return std::nullopt;
}

}  // namespace

bool names_write_error(std::string_view stderr_bytes) {
  static constexpr std::array<std::string_view, 6> kMarks = {
      "Error writing trailer",         "Error closing file",   "av_interleaved_write_frame():",
      "Error submitting a packet to the muxer", "Error muxing a packet", "Error writing output"};
  return any_line(stderr_bytes, [](std::string_view line) {
    if (line.ends_with(kNoSpace) || line.ends_with(kTooLarge)) return true;
    for (std::string_view mark : kMarks) {
      if (line.find(mark) != std::string_view::npos) return true;
    }
    return false;
  });
}

namespace {

// The system's own texts for its errors (strerror), the longest first, so that one that ends
// another ("… error" in "Remote I/O error") is taken whole. Left out are those ffmpeg also gives
// for what it found in the data or asked of itself (an invalid argument, a feature it lacks, a
// value out of range), a file that is not there, and a write's (a full disk, a file too large, a
// closed pipe), which say nothing of a read the system failed.
const std::vector<std::string>& system_error_texts() {
  static const std::vector<std::string> texts = [] {
    static constexpr std::array<int, 13> kNotOfARead = {EINVAL, ENOSYS, ERANGE, EDOM,  EILSEQ, ENOTSUP, EEXIST,
                                                        ENOENT, EPIPE,  ENOSPC, EFBIG, EINTR,  EAGAIN};
    std::vector<std::string> all;
    for (int e = 1; e < 256; ++e) {
      if (std::find(kNotOfARead.begin(), kNotOfARead.end(), e) != kNotOfARead.end()) continue;
      std::string text = std::error_code(e, std::generic_category()).message();
      if (!text.starts_with("Unknown error")) all.push_back(std::move(text));
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return all;
  }();
  return texts;
}

// The system's text `line` ends with after ": ", none when it ends with none.
std::optional<std::string_view> system_words(std::string_view line) {
  for (const std::string& text : system_error_texts()) {
    if (line.size() > text.size() + 2 && line.ends_with(text) && line.substr(line.size() - text.size() - 2, 2) == ": ")
      return line.substr(line.size() - text.size());
  }
  return std::nullopt;
}

// The "file:" arguments the command reads: every "-i" input, or, without "-i" (ffprobe), its last
// "file:" argument.
std::vector<std::string_view> read_arguments(const zo_basics::Command& cmd) {
  std::vector<std::string_view> inputs;
  bool any = false;
  for (std::size_t i = 0; i + 1 < cmd.args.size(); ++i) {
    if (cmd.args[i] != "-i") continue;
    any = true;
    if (cmd.args[i + 1].starts_with("file:")) inputs.push_back(cmd.args[i + 1]);
  }
  if (!any) {
    for (auto it = cmd.args.rbegin(); it != cmd.args.rend(); ++it) {
      if (it->starts_with("file:")) {
        inputs.push_back(*it);
        break;
      }
    }
  }
  return inputs;
}

// The first line "{argument}: {system's text}" for one of `arguments` (ffmpeg's own form for a
// file it failed to open, read or write), as that file and the text.
std::optional<FailedRead> named_system_error(const std::vector<std::string_view>& arguments,
                                             std::string_view stderr_bytes) {
  std::optional<FailedRead> found;
  any_line(stderr_bytes, [&](std::string_view line) {
    auto words = system_words(line);
    if (!words) return false;
    const std::string_view named = line.substr(0, line.size() - words->size() - 2);
    for (std::string_view argument : arguments) {
      if (named != argument) continue;
      found = FailedRead{zo_basics::lossy_utf8(argument.substr(5)), std::string(*words)};
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace

std::optional<FailedRead> read_error_file(const zo_basics::Command& cmd, std::string_view stderr_bytes) {
  return named_system_error(read_arguments(cmd), stderr_bytes);
}

std::optional<ToolError> read_failure(const zo_basics::Command& cmd, std::string_view stderr_bytes) {
  auto failed = read_error_file(cmd, stderr_bytes);
  if (!failed) return std::nullopt;
  return ToolError("io_error", "文件读取或写入失败")
      .with_details(with_tail(fmt::format("{} reading {}", failed->words, failed->file), stderr_bytes));
}

std::string ended_by(int signal, bool timed_out) {
  if (signal == 0) return {};
  if (timed_out) return "ended by " + zo_basics::signal_name(signal) + " at its time limit";
  return zo_basics::end_text(zo_basics::ExitStatus{0, true, signal});
}

std::string with_end(int signal, std::string details, bool timed_out) {
  std::string note = ended_by(signal, timed_out);
  if (note.empty()) return limited(std::move(details));
  if (details.empty()) return limited(std::move(note));
  return limited(note + "\n" + details);
}

namespace {

// A child the system ended with SIGKILL (its out-of-memory killer's way; the kills of a stop or a
// time limit are named before this is asked) ran out of a resource, whatever it was doing:
// `otherwise` keeps its details and takes the shortage's code and words.
ToolError killed_for_want(ToolError otherwise, int signal) {
  if (signal != SIGKILL) return otherwise;
  ToolError e("resource_exhausted", "系统资源不足，这项工作未能完成");
  e.details = std::move(otherwise.details);
  return e;
}

}  // namespace

ToolError judged_failure(const zo_basics::Command& cmd, std::string_view stderr_bytes, ToolError otherwise,
                         int signal) {
  const auto output = output_of(cmd);
  // Short of descriptors, memory or a process itself (its loader too): the limit met is the cause,
  // whatever the child reads or writes.
  if (auto shortage = named_shortage(stderr_bytes)) {
    const auto input = input_of(cmd);
    const std::string program = zo_basics::lossy_utf8(cmd.program.filename().native());
    ToolError e = zo_contracts::resource_error(
        input ? fmt::format("{} reading {}", program, zo_basics::lossy_utf8(input->native())) : program, *shortage);
    e.details = with_tail(e.details.value_or(""), stderr_bytes);
    if (signal) e.details = with_end(signal, *e.details);
    return with_limit(std::move(e));
  }
  if (ends_with_error(stderr_bytes, kNoSpace)) {
    const std::filesystem::path folder = output ? output->parent_path() : std::filesystem::path();
    std::string head = "No space left on device";
    if (!folder.empty()) {
      head = fmt::format("No space left on device in {}", zo_basics::lossy_utf8(folder.native()));
      if (auto left = zo_basics::space_left(folder)) head += ": " + *left;
    }
    return ToolError("io_error", "文件读取或写入失败")
        .with_details(with_tail(std::move(head), stderr_bytes));
  }
  if (ends_with_error(stderr_bytes, kTooLarge) || signal == SIGXFSZ) {
    std::string head = "File too large";
    if (output) head = fmt::format("File too large: {}", zo_basics::lossy_utf8(output->native()));
    if (signal == SIGXFSZ) head += "; " + ended_by(signal);
    return ToolError("io_error", "文件读取或写入失败")
        .with_details(with_tail(std::move(head), stderr_bytes));
  }
  if (auto failed = read_failure(cmd, stderr_bytes)) {
    if (signal != 0) failed->details = with_end(signal, failed->details.value_or(""));
    return std::move(*failed);
  }
  // The output refused by the system (a read-only file system, no permission), in its own words.
  if (auto refused = output && !output->empty()
                         ? named_system_error({std::string_view(cmd.args[last_file_arg(cmd)])}, stderr_bytes)
                         : std::nullopt) {
    ToolError e =
        ToolError("io_error", "文件读取或写入失败")
            .with_details(with_tail(fmt::format("{} writing {}", refused->words, refused->file), stderr_bytes));
    if (signal != 0) e.details = with_end(signal, e.details.value_or(""));
    return with_limit(std::move(e));
  }
  if (signal != 0) otherwise.details = with_end(signal, otherwise.details.value_or(""));
  return with_limit(killed_for_want(std::move(otherwise), signal));
}

ToolError pipe_failure(const zo_basics::Command* writer, const zo_basics::PipeEnd& end, std::string_view log,
                       ToolError otherwise, std::string_view pipe_error) {
  const bool failed = !end.killed_here && !end.status.success();
  const int signal = failed && end.status.signaled ? end.status.signal : 0;
  std::string details = signal ? std::string() : zo_basics::end_text(end);
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!details.empty() && details.back() != '\n') details.push_back('\n');
    details.append(part);
  };
  add(stderr_tail(log));
  // The pipe's own error says only that the child went: it is named when the child did not fail.
  if (!failed) add(pipe_error);
  otherwise.details = std::move(details);
  if (writer) return judged_failure(*writer, log, std::move(otherwise), signal);
  if (signal) otherwise.details = with_end(signal, *otherwise.details);
  return with_limit(killed_for_want(std::move(otherwise), signal));
}

namespace {

// The statuses with which the dynamic loader (or a shell) ends a program it could not run: found
// but not to be run, and not found (or a library of it missing).
constexpr int kNotRunnable = 126;
constexpr int kNotRun = 127;

bool not_run(const zo_basics::ToolOutput& out) {
  return !out.signaled && (out.exit_code == kNotRunnable || out.exit_code == kNotRun);
}

}  // namespace

std::optional<ToolError> child_failure(const zo_basics::Command& cmd, std::string_view label,
                                       const zo_basics::ToolOutput& out, bool timed_out) {
  if (out.success() && !names_write_error(out.stderr_bytes) && !read_error_file(cmd, out.stderr_bytes))
    return std::nullopt;
  if (timed_out) {
    ToolError e = tool_failure(label, out.stderr_bytes);
    if (auto input = input_of(cmd); input && !input->filename().empty())
      e.message = fmt::format("读取文件 {} 用时过长", zo_basics::lossy_utf8(input->filename().native()));
    e.details = with_end(out.signal, e.details.value_or(""), true);
    return with_limit(std::move(e)).of_the_attempt();
  }
  ToolError otherwise = tool_failure(label, out.stderr_bytes);
  // A tool that said nothing is named by how it ended.
  if (!out.signaled && otherwise.details.value_or("").empty())
    otherwise.details = zo_basics::end_text(zo_basics::ExitStatus{out.exit_code, false, 0});
  ToolError e = judged_failure(cmd, out.stderr_bytes, std::move(otherwise), out.signaled ? out.signal : 0);
  if (out.signaled || not_run(out)) return std::move(e).of_the_attempt();
  return e;
}

ToolError answer_error(std::string_view label, const std::filesystem::path& file, const zo_contracts::json::Error& e) {
  return ToolError("invalid_json", "JSON 数据无效")
      .with_details(fmt::format("the answer of {} for {}: {}", label, zo_basics::lossy_utf8(file.native()), e.text()));
}

bool tells_of_file(const ToolError& e) {
  if (e.of_attempt || e.code == "cancelled" || e.code == "tool_unavailable" || e.code == "io_error" ||
      e.code.starts_with("source_"))
    return false;
  return !zo_contracts::resource_shortage(e);
}

bool tells_of_file(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

ToolError tool_unavailable(std::string_view label, int errnum) {
  const std::error_code ec(errnum, std::system_category());
  // Memory, a process or descriptors the system did not give: the limit met, not the program, is the cause.
  if (zo_contracts::resource_shortage(ec)) return start_error(label, ec);
  return ToolError("tool_unavailable", fmt::format("无法启动 {}", label)).with_details(zo_contracts::io_error_text(ec));
}

ToolError start_error(std::string_view label, const std::error_code& ec) {
  if (zo_contracts::resource_shortage(ec)) return zo_contracts::resource_error(fmt::format("starting {}", label), ec);
  return zo_contracts::io_error(ec);
}

ToolError cancelled() { return ToolError("cancelled", "已停止"); }

ToolError run_failure(std::string_view label, const zo_basics::RunFailure& failure) {
  switch (failure.kind) {
    case zo_basics::RunFailure::Kind::stopped:
      return cancelled();
    case zo_basics::RunFailure::Kind::not_started:
      return tool_unavailable(label, failure.error.value());
    case zo_basics::RunFailure::Kind::resource:
      return zo_contracts::resource_error(fmt::format("a reader of the output of {}", label), failure.error);
    case zo_basics::RunFailure::Kind::io:
      break;
  }
  return zo_contracts::io_error(failure.error);
}

Result<std::optional<zo_basics::ToolOutput>> side_reading(const ProbeRunner& runner, const zo_basics::Command& cmd,
                                                          std::string_view label, std::string* refusal) {
  zo_basics::WatchedOutput out = ZO_TRY(zo_media::run_watched(cmd, label, runner.read_watch()));
  // A read that failed tells nothing of the file's content: the drive's failure is the error.
  if (read_error_file(cmd, out.stderr_bytes)) return std::unexpected(*child_failure(cmd, label, out, out.timed_out));
  if (out.success()) return std::optional<zo_basics::ToolOutput>(static_cast<zo_basics::ToolOutput&&>(std::move(out)));
  // A program that could not be run (a library missing) said nothing of the file; one short of
  // descriptors or memory for its libraries is named as the shortage below.
  if (not_run(out) && !named_shortage(out.stderr_bytes)) {
    const std::string how = zo_basics::end_text(zo_basics::ExitStatus{out.exit_code, false, 0});
    return std::unexpected(ToolError("tool_unavailable", fmt::format("无法启动 {}", label))
                               .with_details(with_tail(how, out.stderr_bytes))
                               .of_the_attempt());
  }
  ToolError failed = *child_failure(cmd, label, out, out.timed_out);
  if (!tells_of_file(failed)) return std::unexpected(std::move(failed));
  if (refusal) *refusal = zo_basics::lossy_utf8(out.stderr_bytes);
  return std::optional<zo_basics::ToolOutput>();
}

Result<zo_basics::ToolOutput> run_tool_watched(const zo_basics::Command& cmd, std::string_view label,
                                               const zo_basics::RunWatch& watch) {
  zo_basics::WatchedOutput o = ZO_TRY(zo_media::run_watched(cmd, label, watch));
  if (auto failed = child_failure(cmd, label, o, o.timed_out)) return std::unexpected(std::move(*failed));
  return static_cast<zo_basics::ToolOutput&&>(std::move(o));
}

Result<zo_basics::ToolOutput> run_tool(const zo_basics::Command& cmd, std::string_view label) {
  return run_tool_watched(cmd, label, {});
}

Result<zo_basics::ToolOutput> run_tool_stoppable(const zo_basics::Command& cmd, std::string_view label,
                                                 const std::atomic<bool>& stop) {
  zo_basics::RunWatch watch;
  watch.stop = &stop;
  return run_tool_watched(cmd, label, watch);
}

Result<zo_basics::WatchedOutput> run_watched(const zo_basics::Command& cmd, std::string_view label,
                                             const zo_basics::RunWatch& watch) {
  auto run = zo_basics::run_watched(cmd, watch);
  if (!run) return std::unexpected(run_failure(label, run.error()));
  return std::move(*run);
}

}  // namespace zo_media
