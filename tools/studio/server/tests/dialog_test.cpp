/*
 * Checks the file picker and reveal code without a desktop. The script lines, kind names and
 * output parsing are compared directly with exact strings, while the tests that run a picker put a
 * shell script named `osascript` on PATH and so choose its output, error text and exit status.
 * Reveal is steered the same way, through a program named in ZORVANE_REVEAL. These variables
 * belong to the whole process, so each test changes them only through scoped objects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "test_support.hpp"
#include "zo_studio/dialog.hpp"

namespace dialog = zo_studio::dialog;

namespace {

// Puts a fake `osascript` first on PATH for the test's lifetime.
struct FakeOsascript {
  // Must be declared before `path`, whose initializer reads `dir.path`; members are built in
  // declaration order. The old PATH stays behind the new folder because the fake bodies still need
  // tools such as `touch` and `sleep`.
  zo_test::TempDir dir;
  zo_test::ScopedEnv path;
  explicit FakeOsascript(const std::string& body)
      : path("PATH", dir.path.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    dir.write("osascript", "#!/bin/sh\n" + body, true);
  }
};

}  // namespace

TEST(Dialog, Scripts) {
  auto media = dialog::files_script(dialog::PickerKind::media);
  ASSERT_EQ(media.size(), 5u);
  EXPECT_EQ(media[0], "var app = Application.currentApplication();");
  EXPECT_EQ(media[1], "app.includeStandardAdditions = true;");
  EXPECT_EQ(media[2],
            R"(var picked = app.chooseFile({withPrompt: "选择要导入的视频、照片或实况照片", ofType: ["public.movie", "public.image", "com.apple.live-photo"], multipleSelectionsAllowed: true});)");
  EXPECT_EQ(media[3], "if (!Array.isArray(picked)) picked = [picked];");
  EXPECT_EQ(media[4], R"(picked.map(function (f) { return f.toString(); }).join("\n");)");
  // Only the third line is compared here, the one that carries the prompt and the accepted types;
  // unlike media, neither of these kinds asks for multiple selections.
  EXPECT_EQ(dialog::files_script(dialog::PickerKind::audio)[2],
            R"(var picked = app.chooseFile({withPrompt: "选择背景音乐（音频文件，或带声音的视频）", ofType: ["public.audio", "public.movie"]});)");
  EXPECT_EQ(dialog::files_script(dialog::PickerKind::lyrics)[2],
            R"(var picked = app.chooseFile({withPrompt: "选择歌词文件（.srt、.lrc 或 .txt）"});)");

  // The folder lands inside a JavaScript string literal, so its quotes and backslash must come out
  // escaped, or the quote before `q` would end the literal early.
  auto folder = dialog::folder_script("选择要导入的工程文件夹", "/data/a \"q\"\\b/by-name");
  ASSERT_EQ(folder.size(), 4u);
  EXPECT_EQ(folder[2],
            R"(var picked = app.chooseFolder({withPrompt: "选择要导入的工程文件夹", defaultLocation: Path("/data/a \"q\"\\b/by-name")});)");
  EXPECT_EQ(folder[3], R"(picked.toString() + "\n";)");
  // 0xFF is not valid UTF-8; it comes out as EF BF BD, the replacement character U+FFFD.
  EXPECT_EQ(dialog::folder_script("p", "/x\xff")[2],
            "var picked = app.chooseFolder({withPrompt: \"p\", defaultLocation: Path(\"/x\xEF\xBF\xBD\")});");
}

TEST(Dialog, Kinds) {
  EXPECT_EQ(dialog::kind_from("audio"), dialog::PickerKind::audio);
  EXPECT_EQ(dialog::kind_from("lyrics"), dialog::PickerKind::lyrics);
  // Matching is case-sensitive, and an unknown or empty name falls back to media instead of
  // failing.
  EXPECT_EQ(dialog::kind_from("AUDIO"), dialog::PickerKind::media);
  EXPECT_EQ(dialog::kind_from(""), dialog::PickerKind::media);
}

TEST(Dialog, PickedPaths) {
  // The fourth row combines the rules: the blank line and `relative` are dropped, `  /b  ` is
  // trimmed, and the second `/a` is a duplicate, leaving `/a`, `/b` in first-seen order.
  struct Row {
    const char* out;
    std::vector<std::string> paths;
  } rows[] = {
      {"", {}},
      {"/a/b.mov\n", {"/a/b.mov"}},
      {"/a\r\n/b\r\n", {"/a", "/b"}},
      {"/a\n\n  /b  \nrelative\n/a\n", {"/a", "/b"}},
      {"/only-no-newline", {"/only-no-newline"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.out);
    EXPECT_EQ(dialog::picked_paths(r.out), r.paths);
  }
}

TEST(Dialog, RunsTheScriptingHostWithEachLine) {
  zo_test::TempDir out;
  // Records one argument per line, then prints `/v/one.mov` twice to show that duplicates are
  // removed on this route too.
  FakeOsascript fake("for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + (out.path / "args").string() +
                     "; done\nprintf '/v/one.mov\\n/v/two.jpg\\n/v/one.mov\\n'\n");
  auto r = dialog::choose_files(dialog::PickerKind::media);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<std::string>{"/v/one.mov", "/v/two.jpg"}));
  std::string args = zo_test::read_text(out.path / "args");
  EXPECT_TRUE(args.starts_with("-l\nJavaScript\n-e\nvar app = Application.currentApplication();\n-e\n")) << args;
}

TEST(Dialog, CancelFailureAndMissingHost) {
  {
    // Both fakes exit with 1, so only the error text tells a cancel, which is a success with no
    // paths, from a real failure.
    FakeOsascript fake("echo 'execution error: User canceled. (-128)' >&2\nexit 1\n");
    auto r = dialog::choose_files(dialog::PickerKind::audio);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  {
    FakeOsascript fake("echo '  no window server  ' >&2\nexit 1\n");
    auto r = dialog::choose_files(dialog::PickerKind::audio);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), zo_contracts::ToolError("dialog_failed", "无法打开文件选择对话框").with_details("no window server"));
  }
  {
    zo_test::TempDir empty;
    // The lambda limits the replaced PATH to this one call. The folder is empty, so not even a
    // real `osascript` can be found.
    auto r = [&] {
      zo_test::ScopedEnv path("PATH", empty.path.string());
      return dialog::choose_files(dialog::PickerKind::media);
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "dialog_failed");
    EXPECT_EQ(r.error().message, "无法打开文件选择对话框");
    EXPECT_TRUE(r.error().details.has_value());
  }
}

TEST(Dialog, OnlyOnePickerAtATime) {
  zo_test::TempDir gate;
  auto started = gate.path / "started";
  auto go = gate.path / "go";
  FakeOsascript fake("touch " + started.string() + "\nwhile [ ! -e " + go.string() +
                     " ]; do sleep 0.02; done\necho /picked\n");
  auto first = std::async(std::launch::async, [] { return dialog::choose_files(dialog::PickerKind::media); });
  // Once `started` exists the first picker is certainly running; without this wait the second call
  // could get in first.
  ASSERT_TRUE(zo_test::eventually([&] { return std::filesystem::exists(started); }));
  // A folder dialog is refused while a file picker is open, so the two entry points share one
  // limit.
  auto second = dialog::run_dialog(dialog::folder_script("p", "/"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), zo_contracts::ToolError("dialog_open", "已经有一个文件选择对话框打开了"));
  std::ofstream(go.string()) << "";
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"/picked"});
  std::filesystem::remove(started);
  // `go` still exists, so this run of the fake ends without waiting.
  auto again = dialog::choose_files(dialog::PickerKind::media);  // the flag was handed back
  EXPECT_TRUE(again);
}

TEST(Dialog, RevealProgram) {
  zo_test::TempDir dir;
  auto file = dir.write("a.txt", "x");
  auto log = dir.path / "revealed";
  dir.write("reveal.sh", "#!/bin/sh\nprintf '%s' \"$1\" > " + log.string() + "\n", true);
  dir.write("fail.sh", "#!/bin/sh\nexit 1\n", true);
  std::optional<zo_test::ScopedEnv> reveal;
  reveal.emplace("ZORVANE_REVEAL", (dir.path / "reveal.sh").string());
  // The log is read straight after this returns, so reveal has to wait for the program to finish.
  EXPECT_TRUE(dialog::reveal(file));
  EXPECT_EQ(zo_test::read_text(log), file.string());
  reveal.reset();
  reveal.emplace("ZORVANE_REVEAL", (dir.path / "fail.sh").string());
  auto failed = dialog::reveal(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), zo_contracts::ToolError("dialog_failed", "无法在文件管理器中显示这个文件"));
  reveal.reset();
  // A program that cannot be started gives a different message from one that ran and exited with
  // 1.
  reveal.emplace("ZORVANE_REVEAL", (dir.path / "missing").string());
  auto missing = dialog::reveal(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法打开文件管理器");
}
