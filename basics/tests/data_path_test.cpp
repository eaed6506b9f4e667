#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "../src/test_seams.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_test/env.hpp"
#include "zo_test/temp_dir.hpp"

namespace {
using namespace zo_basics;
namespace fs = std::filesystem;

constexpr const char* kRelative = "项目数据路径必须为项目内相对路径";
constexpr const char* kOutside = "项目数据路径指向项目外部";
constexpr const char* kDangling = "项目数据路径含悬空链接";

struct Tree {
  zo_test::TempDir root, outside;
  Tree() {
    fs::create_directories(root.path / "data" / "tasks");
    std::ofstream(root.path / "data" / "file.txt") << "x";
    fs::create_directory_symlink(root.path / "data", root.path / "in_link");
    fs::create_directory_symlink(outside.path, root.path / "out_link");
    fs::create_symlink(root.path / "missing-target", root.path / "dangling");
    fs::create_symlink(root.path / "loop", root.path / "loop");
    fs::create_symlink(outside.path / "secret", root.path / "data" / "out_file");
    std::ofstream(outside.path / "secret") << "s";
  }
};

TEST(BasicsInsideRoot, Table) {
  Tree t;
  const fs::path& r = t.root.path;
  struct Case {
    std::string_view rel;
    const char* error;  // nullptr: passes
    fs::path expected;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"data", nullptr, r / "data"},
      {"data/file.txt", nullptr, r / "data" / "file.txt"},
      {"data/new/deeper/file.json", nullptr, r / "data" / "new" / "deeper" / "file.json"},
      {"", nullptr, r},
      {"data//tasks/", nullptr, r / "data" / "tasks"},
      {"data/./tasks", nullptr, r / "data" / "tasks"},
      {"in_link/tasks/x", nullptr, r / "in_link" / "tasks" / "x"},
      {"/abs", kRelative, {}},
      {"/", kRelative, {}},
      {".", kRelative, {}},
      {"./data", kRelative, {}},
      {"..", kRelative, {}},
      {"../x", kRelative, {}},
      {"data/../tasks", kRelative, {}},
      {"data/tasks/..", kRelative, {}},
      {"out_link", kOutside, {}},
      {"out_link/new/file.json", kOutside, {}},
      {"data/out_file", kOutside, {}},
      {"dangling", kDangling, {}},
      {"dangling/below/file", kDangling, {}},
      {"loop", kDangling, {}},
      // The system calls would see the name end at the NUL.
      {"data/file.txt\0.html"sv, kRelative, {}},
      {"data/\0"sv, kRelative, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = inside_root(r, c.rel);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "invalid_path");
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_FALSE(got.error().details);
    }
  }
}

// A folder that another thread makes and removes while the path is checked is never taken for a
// dangling link (it is missing at one look and there at the next).
TEST(BasicsInsideRoot, FolderMadeMeanwhileIsNoDanglingLink) {
  zo_test::TempDir root;
  std::atomic<bool> done{false};
  std::jthread churn([&] {
    std::error_code ec;
    while (!done.load()) {
      fs::create_directory(root.path / "runs", ec);
      fs::remove(root.path / "runs", ec);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // A folder removed meanwhile may give io_error; never the link refusal.
    auto r = inside_root(root.path, "runs/r1/run.json");
    if (!r && r.error().code != "io_error") {
      ADD_FAILURE() << "look " << i << ": " << r.error().to_string();
      break;
    }
  }
  done = true;
}

// A data root that went away while it was held (a drive unplugged, the folder removed or moved),
// or that a file now stands in for, is named as what it is: every path beneath it, the root
// itself, and the stores' opening of it. Nothing above the root is ever judged in its place.
TEST(BasicsInsideRoot, RootThatIsGoneIsNamed) {
  zo_test::TempDir base;
  const fs::path root = base.path / "root";
  struct Case {
    const char* name;
    void (*replace)(const fs::path&);
    std::string_view text;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& r) { fs::remove_all(r); }, "No such file or directory (os error 2)"},
      {"moved away", [](const fs::path& r) { fs::rename(r, r.string() + ".away"); },
       "No such file or directory (os error 2)"},
      {"a file in its place",
       [](const fs::path& r) {
         fs::remove_all(r);
         std::ofstream(r) << "x";
       },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base.path);
    fs::create_directories(root / "data" / "tasks" / "p1");
    std::ofstream(root / "data" / "tasks" / "p1" / "project.json") << "{}";
    const fs::path held = *data_root(root);
    c.replace(root);
    const std::string details = root.string() + ": " + std::string(c.text);
    for (std::string_view rel : {"data/tasks/p1/project.json", "data/tasks/new/project.json", "data", ""}) {
      SCOPED_TRACE(rel);
      auto got = inside_root(held, rel);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "io_error");
      EXPECT_EQ(got.error().details, details);
      auto relative = relative_to_root(held, held / rel);
      ASSERT_FALSE(relative);
      EXPECT_EQ(relative.error().details, details);
    }
    auto opened = data_root(root);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "io_error");
    EXPECT_EQ(opened.error().details, details);
    // A folder beneath it is not made: the root is not made again on the disk it stood on.
    auto made = artifact_dir(held, "data/artifacts", "p1", "thumbs");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().details, details);
    auto folders = create_folders(held / "data" / "runs" / "r1", held);
    ASSERT_FALSE(folders);
    EXPECT_EQ(folders.error().details, details);
    EXPECT_FALSE(fs::is_directory(root));
  }
}

// A pinned root replaced by another folder of its name (the empty mount point a drive leaves), or
// whose lock file went: named as gone by every check and every writer, handed the root or not, and
// nothing is made beneath it.
TEST(BasicsPinnedRoot, AnotherFolderInItsPlaceOrItsLockGoneIsNamedAsGone) {
  zo_test::TempDir base;
  const fs::path given = base.path / "root";
  struct Case {
    const char* name;
    void (*replace)(const fs::path&);
    bool emptied;  // nothing of the root's folders is left: a path's walk reaches the root
  };
  const Case cases[] = {
      {"another folder of its name",
       [](const fs::path& r) {
         fs::rename(r, r.string() + ".away");
         fs::create_directory(r);
       },
       true},
      {"its lock file gone", [](const fs::path& r) { fs::remove(r / "root.lock"); }, false},
      {"another lock file in its place",
       [](const fs::path& r) {
         fs::remove(r / "root.lock");
         std::ofstream(r / "root.lock") << "1";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base.path);
    fs::create_directories(given / "data" / "tasks");
    const fs::path root = *data_root(given);
    const Fd lock(::open((root / "root.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(lock);
    pin_data_root(root, "root.lock", lock.get());
    EXPECT_TRUE(check_data_root(root));
    EXPECT_TRUE(create_folders(root / "data" / "tasks" / "p1", root));
    c.replace(root);
    const std::set<std::string> left = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(root)) names.insert(e.path().string());
      return names;
    }();

    const std::string details = root.string() + ": No such file or directory (os error 2)";
    const auto named = [&](const auto& got) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "io_error");
      EXPECT_EQ(got.error().details, details);
    };
    named(check_data_root(root));
    if (c.emptied) named(inside_root(root, "data/tasks/p2/project.json"));
    named(create_folders(root / "data" / "runs" / "r1", root));
    named(create_folders(root / "data" / "artifacts" / "p1" / "exports"));  // a writer not handed the root
    named(write_atomic(root / "zo-studio.children", "1", Sync::none));
    std::set<std::string> now;
    for (const auto& e : fs::recursive_directory_iterator(root)) now.insert(e.path().string());
    EXPECT_EQ(now, left);
    unpin_data_root(root);
  }
}

TEST(BasicsInsideRoot, RelativeRootThatIsGoneIsNamed) {
  auto got = inside_root("zo-no-such-relative-root-4f1c", "a/b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "io_error");
  EXPECT_EQ(got.error().details, "zo-no-such-relative-root-4f1c: No such file or directory (os error 2)");
}

TEST(BasicsInsideRoot, RootWhosePrefixIsAnotherFolder) {
  // A sibling whose name starts with the root's name is still outside.
  zo_test::TempDir base;
  fs::create_directories(base.path / "root");
  fs::create_directories(base.path / "rootx");
  fs::create_directory_symlink(base.path / "rootx", base.path / "root" / "l");
  auto got = inside_root(base.path / "root", "l/f");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kOutside);
}

TEST(BasicsRelativeToRoot, Table) {
  Tree t;
  const fs::path& r = t.root.path;
  struct Case {
    fs::path path;
    const char* result;  // the text, or the error message
    bool ok;
  };
  const Case cases[] = {
      {r / "data/tasks/x/project.json", "data/tasks/x/project.json", true},
      {r, "", true},
      {r / "in_link/x", "in_link/x", true},
      {t.outside.path / "secret", "产物不在项目内", false},
      {"relative/path", "产物不在项目内", false},
      {r / "out_link/x", kOutside, false},
      {r / "../elsewhere", kRelative, false},
      {r / "dangling", kDangling, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto got = relative_to_root(r, c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "invalid_path");
      EXPECT_EQ(got.error().message, c.result);
      if (std::string_view(c.result) == "产物不在项目内") {
        EXPECT_EQ(got.error().details, "prefix not found");
      }
    }
  }
}

// A file a project's record names lies in that project's own folder, whoever wrote the record:
// another project's folder, a sibling folder sharing the id as a name prefix, and links out of the
// folder (into another project or elsewhere in the root) are refused.
TEST(BasicsProjectFile, OnlyTheProjectsOwnFolder) {
  zo_test::TempDir root;
  const fs::path& r = root.path;
  for (const char* f : {"data/artifacts/P/bgm/s/audio.wav", "data/artifacts/Q/bgm/s/audio.wav",
                        "data/artifacts/P2/a.jpg", "data/tasks/P/project.json"}) {
    fs::create_directories((r / f).parent_path());
    std::ofstream(r / f) << "x";
  }
  fs::create_directory_symlink(r / "data/artifacts/Q/bgm", r / "data/artifacts/P/linked");
  fs::create_symlink(r / "data/tasks/P/project.json", r / "data/artifacts/P/record.json");
  fs::create_directory_symlink(r / "data/artifacts/P/bgm", r / "data/artifacts/P/own");
  const std::string outside = "产物不在项目内";
  struct Case {
    const char* reference;
    const char* error;  // none: accepted
  };
  const Case cases[] = {
      {"data/artifacts/P/bgm/s/audio.wav", nullptr},
      {"data/artifacts/P/bgm/s/not-yet.json", nullptr},
      {"data/artifacts/P/own/s/audio.wav", nullptr},
      {"data/artifacts//P/./bgm/s/audio.wav", nullptr},
      {"data/artifacts/Q/bgm/s/audio.wav", "产物不在项目内"},
      {"data/artifacts/P2/a.jpg", "产物不在项目内"},
      {"data/artifacts/P", "产物不在项目内"},
      {"data/artifacts/P/linked/s/audio.wav", "产物不在项目内"},
      {"data/artifacts/P/record.json", "产物不在项目内"},
      {"data/artifacts/P/../Q/bgm/s/audio.wav", kRelative},
      {"data/tasks/P/project.json", "只能读取项目媒体产物"},
      {"/etc/hostname", "只能读取项目媒体产物"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = project_file(r, "data/artifacts", "P", c.reference);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, r / fs::path(c.reference).lexically_normal());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "invalid_path");
    EXPECT_EQ(got.error().message, c.error);
  }
  auto bad_id = project_file(r, "data/artifacts", "../Q", "data/artifacts/../Q/bgm/s/audio.wav");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().code, "invalid_id");
}

TEST(BasicsPathStartsWith, ComponentWise) {
  struct Case {
    const char* path;
    const char* prefix;
    bool expected;
  };
  const Case cases[] = {
      {"media/frames/a.jpg", "media", true}, {"media", "media", true},       {"media2/x", "media", false},
      {"frames/x.jpg", "media", false},      {"media//x", "media/", true},   {"/a/b", "/a", true},
      {"a/b", "/a", false},                  {"/a", "a", false},             {"x", "", true},
      {"media/./x", "media/x", true},        {"./media/x", "media", false},  {"me", "media", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " | " + c.prefix);
    EXPECT_EQ(path_starts_with(c.path, c.prefix), c.expected);
  }
}

// A NUL would cut the name the system calls see short of the name that was checked.
TEST(BasicsClientPath, NulIsRefusedWithThePathEscaped) {
  using namespace std::string_view_literals;
  auto plain = client_path("/media/clip.mp4");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, fs::path("/media/clip.mp4"));
  auto cut = client_path("/media/clip.mp4\0.png"sv);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), zo_contracts::ToolError("invalid_path", "路径无效").with_details(R"("/media/clip.mp4\0.png")"));
}

// A relative path would be read from the server's working folder, which the client neither sees
// nor chose; a shell's "~" reaches the server unexpanded.
TEST(BasicsClientPath, ARelativePathIsRefusedSayingItMustBeWhole) {
  for (const char* text : {"clip.mp4", "./media/clip.mp4", "../clip.mp4", "~/Movies/clip.mp4", "~", ""}) {
    SCOPED_TRACE(text);
    auto got = client_path(text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().code, "invalid_path");
    EXPECT_EQ(got.error().message, "路径必须是以 / 开头的完整路径");
    EXPECT_TRUE(got.error().details.value_or("").starts_with(zo_contracts::json::debug_quote(text) + ": "))
        << got.error().to_string();
  }
}

// Kernel state is told by the file system it lies on and by its real path, not by the name it is
// given: a link to it from an ordinary folder is kernel state too.
TEST(BasicsPseudoFileSystem, KernelStateWhereverItIsNamedFrom) {
  zo_test::TempDir dir;
  fs::path file = dir.write("clip.mp4", "x");
  fs::create_symlink("/proc/self/environ", dir.path / "env.lrc");
  fs::create_symlink("/proc/self", dir.path / "self");
  fs::create_symlink("/sys", dir.path / "sys");
  fs::create_symlink(file, dir.path / "clip-link.mp4");
  struct Case {
    fs::path path;
    bool pseudo;
  };
  std::vector<Case> cases = {
      {"/proc/self/environ", true},       {"/proc/self/status", true},   {"/proc", true},
      {"/sys", true},                     {"/dev/null", true},           {dir.path / "env.lrc", true},
      {dir.path / "self/environ", true},  {dir.path / "sys", true},      {file, false},
      {dir.path / "clip-link.mp4", false}, {dir.path, false},            {dir.path / "missing.mp4", false},
  };
  // A file kept in memory under /dev (tmpfs, as /tmp is on some systems) is refused by where it lies.
  std::optional<zo_test::TempDir> shm;
  if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
    zo_test::ScopedEnv tmp("TMPDIR", "/dev/shm");
    shm.emplace();
    cases.push_back({shm->write("song.wav", "x"), true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(on_pseudo_file_system(c.path), c.pseudo);
    auto checked = check_real_file_system(c.path);
    EXPECT_EQ(checked.has_value(), !c.pseudo);
    if (!checked) {
      EXPECT_EQ(checked.error(), zo_contracts::ToolError("invalid_path", "路径无效").with_details(c.path.string()));
    }
  }
  // An open descriptor: the file system it lies on.
  for (const auto& [path, pseudo] : std::vector<std::pair<fs::path, bool>>{{"/proc/self/status", true}, {file, false}}) {
    SCOPED_TRACE(path.string());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(on_pseudo_file_system(fd), pseudo);
    ::close(fd);
  }
  // A pipe has no path at all; only its file system tells it apart.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_TRUE(on_pseudo_file_system(ends[0]));
  ::close(ends[0]);
  ::close(ends[1]);
}

// A file is opened once and judged by that descriptor; what is read afterwards comes from it, so a
// link swapped to kernel state after the judgement changes nothing that is read.
TEST(BasicsOpenRegular, JudgesAndKeepsTheDescriptorItOpened) {
  zo_test::TempDir dir;
  fs::path file = dir.write("song.lrc", "lyrics");
  fs::create_symlink("/proc/self/status", dir.path / "status.lrc");
  fs::create_symlink(file, dir.path / "link.lrc");
  fs::path fifo = dir.path / "pipe.lrc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  using Kind = FileRefusal::Kind;
  struct Case {
    fs::path path;
    std::optional<Kind> refused;  // none: opened
  };
  const std::vector<Case> cases = {
      {file, std::nullopt},        {dir.path / "link.lrc", std::nullopt}, {"/proc/self/environ", Kind::pseudo},
      {dir.path / "status.lrc", Kind::pseudo}, {"/dev/null", Kind::pseudo},          {fifo, Kind::not_regular},
      {dir.path, Kind::not_regular},           {dir.path / "none.lrc", Kind::unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = open_regular(c.path);
    EXPECT_EQ(opened.has_value(), !c.refused);
    if (!opened && c.refused) {
      EXPECT_EQ(opened.error().kind, *c.refused);
    }
  }

  // Opened through the link, then the link is swapped to kernel state: the descriptor still reads
  // the file it judged, and the swapped name is refused.
  auto opened = open_regular(dir.path / "link.lrc");
  ASSERT_TRUE(opened.has_value());
  fs::remove(dir.path / "link.lrc");
  fs::create_symlink("/proc/self/environ", dir.path / "link.lrc");
  char buf[16] = {};
  EXPECT_EQ(::pread(opened->get(), buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf), "lyrics");
  EXPECT_FALSE(open_regular(dir.path / "link.lrc").has_value());
}

TEST(BasicsLossyUtf8, ReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  const std::string rep = "\xef\xbf\xbd";
  const Case cases[] = {
      {"abc", "abc"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"a\xffz", "a" + rep + "z"},
      {"a\xe4\xb8z", "a" + rep + "z"},  // a cut-off three-byte sequence is one replacement
      {"\xc0\xaf", rep + rep},          // overlong: each byte on its own
      {"\xed\xa0\x80", rep + rep + rep},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", rep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
}

}  // namespace
