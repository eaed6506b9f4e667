/*
 * Shows file and folder pickers by running JavaScript through osascript, and reveals a file in the
 * file manager. A script is built as a list of lines, run_dialog runs it and picked_paths turns
 * its output into paths. A process-wide flag lets one dialog be open at a time; reveal does not
 * use it.
 */
#include "zo_studio/dialog.hpp"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "zo_basics/data_path.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/json/record.hpp"

namespace zo_studio::dialog {

namespace {

// Set by run_dialog for as long as its osascript runs, across all threads.
std::atomic<bool> g_open{false};

const char* const kPrefix[] = {"var app = Application.currentApplication();", "app.includeStandardAdditions = true;"};

// A JSON string is also a JavaScript string literal, so quotes, backslashes and line breaks in the
// text stay inside it. Text that cannot be written as JSON becomes an empty literal.
std::string literal(std::string_view text) {
  auto r = zo_contracts::json::write(std::string(text));
  return r ? *r : std::string("\"\"");
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

zo_contracts::ToolError failed() { return {"dialog_failed", "无法打开文件选择对话框"}; }

}  // namespace

// An unknown kind falls back to the media picker.
PickerKind kind_from(std::string_view kind) {
  if (kind == "audio") return PickerKind::audio;
  if (kind == "lyrics") return PickerKind::lyrics;
  return PickerKind::media;
}

std::vector<std::string> files_script(PickerKind kind) {
  std::string_view prompt, filter, several;
  switch (kind) {
    case PickerKind::media:
      prompt = "选择要导入的视频、照片或实况照片";
      filter = R"(, ofType: ["public.movie", "public.image", "com.apple.live-photo"])";
      several = ", multipleSelectionsAllowed: true";
      break;
    case PickerKind::audio:
      prompt = "选择背景音乐（音频文件，或带声音的视频）";
      filter = R"(, ofType: ["public.audio", "public.movie"])";
      break;
    case PickerKind::lyrics:
      prompt = "选择歌词文件（.srt、.lrc 或 .txt）";
      break;
  }
  // For lyrics both filter and several are empty, which leaves only the prompt. Without multiple
  // selection chooseFile gives one path instead of an array, so the script wraps it before map.
  // The value of the last expression is what osascript prints.
  return {kPrefix[0], kPrefix[1], fmt::format("var picked = app.chooseFile({{withPrompt: {}{}{}}});", literal(prompt), filter, several),
          "if (!Array.isArray(picked)) picked = [picked];",
          R"(picked.map(function (f) { return f.toString(); }).join("\n");)"};
}

zo_contracts::Result<std::vector<std::string>> choose_files(PickerKind kind) { return run_dialog(files_script(kind)); }

std::vector<std::string> folder_script(std::string_view prompt, std::string_view default_location) {
  return {kPrefix[0], kPrefix[1],
          fmt::format("var picked = app.chooseFolder({{withPrompt: {}, defaultLocation: Path({})}});", literal(prompt),
                      literal(zo_basics::lossy_utf8(default_location))),
          R"(picked.toString() + "\n";)"};
}

// Keeps absolute paths, in order and once each: "/a\n/b\r\n/a\nnote" gives "/a" and "/b". A last
// line without a newline still counts.
std::vector<std::string> picked_paths(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = trim(output.substr(0, nl));
    if (!line.empty() && line.front() == '/') {
      bool seen = false;
      for (const auto& p : out) seen = seen || p == line;
      if (!seen) out.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return out;
}

zo_contracts::Result<std::vector<std::string>> run_dialog(const std::vector<std::string>& script) {
  // exchange sets the flag and tells whether it was already set. Clear is declared only after this
  // test, so a refused call does not reset the flag of the dialog that is open; from there on
  // every return resets it.
  if (g_open.exchange(true, std::memory_order_acq_rel))
    return std::unexpected(zo_contracts::ToolError("dialog_open", "已经有一个文件选择对话框打开了"));
  struct Clear {
    ~Clear() { g_open.store(false, std::memory_order_release); }
  } clear;

  zo_basics::Command cmd("osascript", {"-l", "JavaScript"});
  // osascript joins the -e arguments as lines of one script, so variables carry over from one to
  // the next.
  for (const auto& line : script) cmd.add("-e", line);
  auto result = zo_basics::run_watched(cmd, {});
  if (!result) return std::unexpected(failed().with_details(zo_contracts::io_error_text(result.error().error)));
  if (!result->success()) {
    std::string err = zo_basics::lossy_utf8(result->stderr_bytes);
    // -128 is the macOS code for a cancelled dialog. That is a normal outcome, answered with an
    // empty list and not an error.
    if (err.find("-128") != std::string::npos) return std::vector<std::string>{};
    return std::unexpected(failed().with_details(trim(err)));
  }
  return picked_paths(zo_basics::lossy_utf8(result->stdout_bytes));
}

zo_contracts::Result<void> reveal(const std::filesystem::path& canonical) {
  zo_basics::Command cmd;
  const char* program = std::getenv("ZORVANE_REVEAL");
  // The configured program receives the file itself, while xdg-open below receives a folder. A
  // value that is not valid UTF-8 is treated as unset.
  if (program && zo_contracts::json::valid_utf8(program)) {
    cmd = zo_basics::Command(program, {canonical.string()});
  } else {
    std::error_code ec;
    // The error_code overload does not throw; when the check fails, folder is false and the parent
    // is opened.
    bool folder = std::filesystem::is_directory(canonical, ec);
    cmd = zo_basics::Command("xdg-open", {(folder ? canonical : canonical.parent_path()).string()});
  }
  // The file manager it opens stays open after it.
  cmd.keeps_descendants = true;
  auto result = zo_basics::run_watched(cmd, {});
  if (!result)
    return std::unexpected(zo_contracts::ToolError("dialog_failed", "无法打开文件管理器")
                               .with_details(zo_contracts::io_error_text(result.error().error)));
  if (!result->success())
    return std::unexpected(zo_contracts::ToolError("dialog_failed", "无法在文件管理器中显示这个文件"));
  return {};
}

}  // namespace zo_studio::dialog
