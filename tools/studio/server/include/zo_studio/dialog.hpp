#pragma once
// Native file and folder pickers, shown by the system's scripting host `osascript` running a short
// script in the JavaScript dialect. Only one picker may be open at a time in the whole process.
// Where `osascript` does not exist (this platform), a picker cannot be shown and the pickers answer
// dialog_failed "无法打开文件选择对话框" with the system error's text.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_studio::dialog {

enum class PickerKind { media, audio, lyrics };

// The kind a request's "kind" text asks for: "audio", "lyrics", anything else the media picker.
PickerKind kind_from(std::string_view kind);

// The file-picker script of a kind, one JavaScript line per element.
std::vector<std::string> files_script(PickerKind kind);
// Builds the file-picker script and runs it.
zo_contracts::Result<std::vector<std::string>> choose_files(PickerKind kind);
// The folder-picker script (not run); the location's bytes are read as UTF-8, bad bytes replaced.
std::vector<std::string> folder_script(std::string_view prompt, std::string_view default_location);
// Runs a picker script: the chosen absolute paths (none when the user cancelled), dialog_open when
// another picker is open, dialog_failed when osascript cannot run or fails.
zo_contracts::Result<std::vector<std::string>> run_dialog(const std::vector<std::string>& script);

// The paths of a picker's standard output: lines trimmed, only those beginning with "/", each once.
std::vector<std::string> picked_paths(std::string_view output);

// Shows a file or folder (canonical path) in the file manager: the program named by ZORVANE_REVEAL
// (read on every call) with the path as its only argument, else `xdg-open` on the folder that holds
// it (a folder itself is opened). Cannot start: dialog_failed "无法打开文件管理器" with the system
// error's text; a non-zero exit: dialog_failed "无法在文件管理器中显示这个文件".
zo_contracts::Result<void> reveal(const std::filesystem::path& canonical);

}  // namespace zo_studio::dialog
