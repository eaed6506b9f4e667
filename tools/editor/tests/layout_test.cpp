// Opening a store, the path rules and the record file helpers.

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace zo_editor_test {
namespace {
using zo_editor::project::Editor;

// An absolute path or a "." or ".." part gets one message, and a link leading outside the root
// gets another. "data/../tasks" would still land inside the root, yet it is refused for its form.
TEST(EditorMake, ChecksTheConfiguredFolders) {
  struct Row {
    const char* label;
    std::string tasks;
    std::string code, message;  // empty: accepted
  } rows[] = {
      {"plain", "data/tasks", "", ""},
      {"doubled and trailing slash", "data//tasks/", "", ""},
      {"absolute", "/abs", "invalid_path", "项目数据路径必须为项目内相对路径"},
      {"leading dot", "./data", "invalid_path", "项目数据路径必须为项目内相对路径"},
      {"dot dot", "data/../tasks", "invalid_path", "项目数据路径必须为项目内相对路径"},
      {"link leaving the root", "out", "invalid_path", "项目数据路径指向项目外部"},
      {"link inside the root", "in", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // The row's text goes into the JSON unescaped, so a row holding a quote or a backslash would
    // have to be escaped first.
    DataRoot root(R"({"tasks": ")" + r.tasks + R"(", "artifacts": "data/artifacts"})");
    fs::create_directories(root.path / "data" / "real");
    // Both links must exist before make runs, since it accepts or refuses them by where they lead:
    // "in" to data/real under the root, "out" to the system's temporary directory.
    fs::create_directory_symlink(root.path / "data" / "real", root.path / "in");
    fs::create_directory_symlink(fs::temp_directory_path(), root.path / "out");
    auto e = Editor::make(root.path);
    if (r.code.empty()) {
      ASSERT_TRUE(e.has_value()) << e.error().to_string();
      // The getter gives back the configured value, not the resolved one: for the last row it is
      // "in", not "data/real".
      EXPECT_EQ(e->tasks(), r.tasks);
      // The JSON above leaves out inbox and runs, which are optional and get no default.
      EXPECT_FALSE(e->inbox().has_value());
      EXPECT_FALSE(e->runs().has_value());
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().code, r.code);
      EXPECT_EQ(e.error().message, r.message);
    }
  }
}

TEST(EditorMake, NamesAMissingFieldAndRefusesARepeatedOne) {
  {
    DataRoot root(R"({"tasks": "data/tasks"})");
    auto e = Editor::make(root.path);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code, "invalid_json");
    // If details is absent, value_or makes the search return npos, so the expectation fails
    // instead of reading an empty optional.
    EXPECT_NE(e.error().details.value_or("").find("artifacts"), std::string::npos);
  }
  {
    // Many JSON parsers silently keep the last of two equal keys; here the repeat must be an error
    // that names the key.
    DataRoot root(R"({"tasks": "a", "tasks": "b", "artifacts": "c"})");
    auto e = Editor::make(root.path);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code, "invalid_json");
    EXPECT_NE(e.error().details.value_or("").find("tasks"), std::string::npos);
  }
  {
    DataRoot root;
    // A missing settings file gives io_error, kept apart from the invalid_json used for bad
    // content.
    fs::remove(root.path / "config" / "paths.json");
    auto e = Editor::make(root.path);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code, "io_error");
  }
}

TEST(EditorTaskPath, AcceptsOnlyPlainIds) {
  DataRoot root;
  Editor e = root.editor();
  for (const char* bad : {"", "a.b", "../x", "a/b", "é", "a b"}) {
    SCOPED_TRACE(bad);
    auto p = e.task_path(bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().code, "invalid_id");
    EXPECT_EQ(p.error().message, "无效的项目或运行标识");
  }
  auto p = e.task_path("A-z_09");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, root.tasks() / "A-z_09" / "project.json");
  // Working out a path creates nothing on disk, even when the call succeeds.
  EXPECT_FALSE(fs::exists(root.tasks()));

  fs::create_directories(root.tasks());
  // "dangling" is a well-formed id, so this refusal comes from the path check: the link's target
  // "nowhere" is never created.
  fs::create_directory_symlink(root.path / "nowhere", root.tasks() / "dangling");
  auto d = e.task_path("dangling");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "项目数据路径含悬空链接");
}

TEST(EditorRelative, GivesSlashTextBelowTheRoot) {
  DataRoot root;
  Editor e = root.editor();
  auto r = e.relative(root.path / "data" / "tasks" / "x" / "project.json");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "data/tasks/x/project.json");

  auto out = e.relative(fs::temp_directory_path() / "elsewhere");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "invalid_path");
  EXPECT_EQ(out.error().message, "产物不在项目内");
  EXPECT_EQ(out.error().details, std::optional<std::string>("prefix not found"));

  // This path begins with the root, so a prefix test alone would accept it although it climbs one
  // level above the root. The ".." parts are refused with a message of their own.
  auto dots = e.relative(root.path / "data" / ".." / ".." / "etc");
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().message, "项目数据路径必须为项目内相对路径");
}

TEST(EditorRecordFiles, WriteIsAtomicPrettyAndReadChecks) {
  DataRoot root;
  Editor e = root.editor();
  const fs::path target = root.tasks() / "p1" / "project.json";
  zo_contracts::Project p;
  p.id = "p1";
  p.name = "Trip";
  p.timeline.project_id = "p1";
  // The p1 folder has not been created at this point, so write_json must make the missing parent
  // folders itself.
  ASSERT_TRUE(e.write_json(target, p).has_value());

  std::string text = read_text(target);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // rfind with position 0 can match only at the start, so this pins the two-space indent and the
  // order of id before name.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"p1\",\n  \"name\": \"Trip\",", 0), 0u) << text;
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left

  auto back = e.read_json<zo_contracts::Project>(target);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);

  auto missing = e.read_json<zo_contracts::Project>(root.tasks() / "none" / "project.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "记录不存在");
  EXPECT_EQ(missing.error().details, std::optional<std::string>((root.tasks() / "none" / "project.json").string()));

  // "{}" parses as JSON but lacks the record's fields, and that also counts as invalid_json.
  write_text(target, "{}");
  auto empty = e.read_json<zo_contracts::Project>(target);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, "invalid_json");

  auto outside = e.write_json(fs::temp_directory_path() / "zo-outside.json", p);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "产物不在项目内");
}

TEST(RemovePath, RemovesLinksNotTheirTargets) {
  DataRoot root;
  using zo_editor::project::remove_path;
  EXPECT_TRUE(remove_path(root.path / "missing").has_value());

  fs::create_directories(root.path / "folder" / "inner");
  write_text(root.path / "folder" / "inner" / "f.txt", "x");
  fs::create_directory_symlink(root.path / "folder", root.path / "link");
  ASSERT_TRUE(remove_path(root.path / "link").has_value());
  // symlink_status looks at the link itself. A plain exists call follows links, so it would also
  // report false for a link left behind with its target deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.path / "link")));
  EXPECT_TRUE(fs::exists(root.path / "folder" / "inner" / "f.txt"));

  ASSERT_TRUE(remove_path(root.path / "folder").has_value());
  EXPECT_FALSE(fs::exists(root.path / "folder"));
}

}  // namespace
}  // namespace zo_editor_test
