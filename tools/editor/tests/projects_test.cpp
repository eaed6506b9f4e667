// Whole projects on disk and their by-name links.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures.hpp"
#include "zo_basics/file_watch.hpp"
#include "zo_test/forked_write.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_editor_test {
namespace {
using zo_contracts::CreateProject;
using zo_contracts::Project;
using zo_editor::project::Editor;

std::vector<std::string> names(const std::vector<zo_contracts::ProjectSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// A folder as (entry name, link target) pairs; "" for an entry that is not a link.
std::vector<std::pair<std::string, std::string>> links(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string target = entry.is_symlink() ? fs::read_symlink(entry.path()).string() : "";
    out.emplace_back(entry.path().filename().string(), target);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> links(const DataRoot& root) { return links(root.by_name()); }

using Links = std::vector<std::pair<std::string, std::string>>;

Project create(const Editor& e, const std::string& name) {
  auto p = e.create(CreateProject{name, hd()});
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  return *p;
}

TEST(Projects, CreateChecksProfileThenName) {
  DataRoot root;
  Editor e = root.editor();
  auto both = e.create(CreateProject{"  ", {1921, 1080, {30, 1}}});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().code, "invalid_profile");
  auto blank = e.create(CreateProject{" \t\xe3\x80\x80 ", hd()});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().code, "invalid_project");
  EXPECT_EQ(blank.error().message, "项目名称不能为空");

  Project p = create(e, "  Trip  ");
  EXPECT_EQ(p.name, "Trip");
  EXPECT_EQ(p.timeline.version, 0u);
  EXPECT_EQ(p.timeline.project_id, p.id);
  EXPECT_EQ(p.timeline.output, hd());
  EXPECT_EQ(p.id.size(), 36u);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(root.tasks() / p.id)) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"project.json"});
  EXPECT_TRUE(fs::is_directory(root.artifacts() / p.id));
  EXPECT_EQ(links(root), (Links{{"Trip", "../" + p.id}}));
  auto loaded = e.load(p.id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, p);
}

// A name past its bytes is refused by a create and a rename alike; one at the bound is kept.
TEST(Projects, ANamePastItsBytesIsRefused) {
  DataRoot root;
  Editor e = root.editor();
  const std::string at_bound(zo_editor::project::kMaxProjectNameBytes, 'n');
  const std::string past = at_bound + "n";
  Project p = create(e, " " + at_bound + " ");
  EXPECT_EQ(p.name, at_bound);
  auto created = e.create(CreateProject{past, hd()});
  auto renamed = e.rename(p.id, past);
  for (const auto* refused : {&created, &renamed}) {
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().code, "invalid_project");
    EXPECT_EQ(refused->error().message, "项目名称过长");
  }
  EXPECT_EQ(e.load(p.id)->name, at_bound);
}

TEST(Projects, LifecycleKeepsListAndLinksInStep) {
  DataRoot root;
  Editor e = root.editor();
  EXPECT_TRUE(e.list()->empty());  // no tasks folder yet

  Project trip = create(e, "Trip");
  Project lisbon = create(e, "Lisbon");
  EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Lisbon", "Trip"}));
  EXPECT_EQ(links(root), (Links{{"Lisbon", "../" + lisbon.id}, {"Trip", "../" + trip.id}}));

  // Two names equal ignoring case are both suffixed.
  Project trip2 = create(e, "trip");
  EXPECT_EQ(links(root), (Links{{"Lisbon", "../" + lisbon.id},
                                {"Trip-" + trip.id.substr(0, 8), "../" + trip.id},
                                {"trip-" + trip2.id.substr(0, 8), "../" + trip2.id}}));

  // Rename: the old link goes, the new one comes, version and id stay.
  auto renamed = e.rename(trip2.id, "  Porto ");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().to_string();
  EXPECT_EQ(renamed->name, "Porto");
  EXPECT_EQ(renamed->timeline.version, 0u);
  EXPECT_EQ(links(root), (Links{{"Lisbon", "../" + lisbon.id}, {"Porto", "../" + trip2.id}, {"Trip", "../" + trip.id}}));
  auto blank = e.rename(trip2.id, " ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().code, "invalid_project");

  // Removed from the list: hidden by list, kept by list_all, loadable, link kept.
  ASSERT_TRUE(e.remove_from_list(trip.id).has_value());
  EXPECT_TRUE(fs::exists(root.tasks() / trip.id / "removed.json"));
  EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Lisbon", "Porto"}));
  EXPECT_EQ(names(*e.list_all()), (std::vector<std::string>{"Lisbon", "Porto", "Trip"}));
  EXPECT_TRUE(e.load(trip.id).has_value());
  EXPECT_EQ(links(root).size(), 3u);
  auto gone = e.remove_from_list("no-such-project");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "not_found");
  EXPECT_EQ(gone.error().message, "项目不存在");

  // Reopened through its by-name link.
  auto reopened = e.reopen(root.by_name() / "Trip");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->id, trip.id);
  EXPECT_FALSE(fs::exists(root.tasks() / trip.id / "removed.json"));
  EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Lisbon", "Porto", "Trip"}));

  // Deleted for good: its folders, its runs and its link go; others stay.
  write_text(root.path / "data" / "runs" / "r1" / "run.json", R"({"id": "r1", "task_id": ")" + trip.id + R"("})");
  write_text(root.path / "data" / "runs" / "r2" / "run.json", R"({"id": "r2", "task_id": ")" + lisbon.id + R"("})");
  write_text(root.path / "data" / "runs" / "r3" / "run.json", "not json");
  // Entries that cannot be read as runs are passed over; the runs after them are still found.
  fs::create_directory_symlink(root.path / "nowhere", root.path / "data" / "runs" / "r4");
  fs::create_directories(root.path / "data" / "runs" / "r5" / "run.json");
  write_text(root.path / "data" / "runs" / "r6" / "run.json", R"({"id": "r6", "task_id": ")" + trip.id + R"("})");
  fs::create_directories(root.path / "data" / "inbox" / trip.id);
  fs::create_directories(root.artifacts() / trip.id / "thumbs");
  ASSERT_TRUE(e.remove_from_list(trip.id).has_value());
  ASSERT_TRUE(e.delete_permanently(trip.id).has_value());
  EXPECT_FALSE(fs::exists(root.tasks() / trip.id));
  EXPECT_FALSE(fs::exists(root.artifacts() / trip.id));
  EXPECT_FALSE(fs::exists(root.path / "data" / "inbox" / trip.id));
  EXPECT_FALSE(fs::exists(root.path / "data" / "runs" / "r1"));
  EXPECT_FALSE(fs::exists(root.path / "data" / "runs" / "r6"));
  EXPECT_TRUE(fs::exists(root.path / "data" / "runs" / "r2"));
  EXPECT_TRUE(fs::exists(root.path / "data" / "runs" / "r3"));
  auto load = e.load(trip.id);
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().code, "not_found");
  EXPECT_EQ(load.error().message, "记录不存在");
  EXPECT_EQ(links(root), (Links{{"Lisbon", "../" + lisbon.id}, {"Porto", "../" + trip2.id}}));
  auto again = e.delete_permanently(trip.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "项目不存在");
}

TEST(Projects, ReopenFindsTheProjectFromAnyOfItsFolders) {
  DataRoot root;
  Editor e = root.editor();
  Project p = create(e, "Trip");
  fs::create_directories(root.artifacts() / p.id / "bgm" / "deep");
  struct Row {
    const char* label;
    fs::path chosen;
    std::string code, message;
  } rows[] = {
      {"by-name link", root.by_name() / "Trip", "", ""},
      {"folder inside the artifacts", root.artifacts() / p.id / "bgm" / "deep", "", ""},
      {"project folder", root.tasks() / p.id, "", ""},
      {"the by-name folder itself", root.by_name(), "not_a_project", "所选文件夹不是本机的工程文件夹"},
      {"the artifacts folder", root.artifacts(), "not_a_project", "所选文件夹不是本机的工程文件夹"},
      {"outside the root", fs::temp_directory_path(), "not_a_project", "所选文件夹不是本机的工程文件夹"},
      {"missing", root.path / "nope", "not_found", "找不到所选文件夹"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(e.remove_from_list(p.id).has_value());
    auto got = e.reopen(r.chosen);
    if (r.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->id, p.id);
      EXPECT_EQ(e.list()->size(), 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, r.code);
      EXPECT_EQ(got.error().message, r.message);
      if (r.code == "not_a_project") {
        EXPECT_EQ(got.error().details, std::optional<std::string>("请在 data/artifacts/by-name 里选择以工程名命名的文件夹"));
      }
      EXPECT_TRUE(e.list()->empty());
    }
  }
}

TEST(Projects, ListSortsByteWiseAndSummarises) {
  DataRoot root;
  Editor e = root.editor();
  for (const char* n : {"b", "项目", "B", "a", "A"}) create(e, n);
  EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"A", "B", "a", "b", "项目"}));

  Project p = create(e, "C");
  p.assets.resize(3);
  for (int i = 0; i < 3; ++i) p.assets[i].id = "a" + std::to_string(i);
  p.timeline.version = 7;
  ASSERT_TRUE(e.write_json(*e.task_path(p.id), p).has_value());
  fs::create_directories(root.tasks() / "stray-folder");
  write_text(root.tasks() / "stray-file", "x");
  auto list = *e.list();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[2].name, "C");
  EXPECT_EQ(list[2].asset_count, 3u);
  EXPECT_EQ(list[2].timeline_version, 7u);
}

// The list keeps the summaries of records that have settled; whatever changes a record on disk
// afterwards shows in the next list: a rename, an edit in place with its modification time put
// back, a removal, a record replaced by a link that leads out of the data root.
TEST(Projects, KeptSummariesFollowEveryChangeOfTheRecords) {
  DataRoot root;
  zo_test::TempDir outside;
  Editor e = root.editor();
  Project a = create(e, "Alpha");
  Project b = create(e, "Bravo");
  Project c = create(e, "Carol");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the records settle
  EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Alpha", "Bravo", "Carol"}));
  EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Alpha", "Bravo", "Carol"}));

  ASSERT_TRUE(e.rename(a.id, "Adele").has_value());
  const fs::path bravo = root.tasks() / b.id / "project.json";
  struct stat before;
  ASSERT_EQ(::stat(bravo.c_str(), &before), 0);
  std::string text = read_text(bravo);
  text.replace(text.find("Bravo"), 5, "Brava");
  {
    std::ofstream out(bravo, std::ios::in | std::ios::out | std::ios::binary);  // the same inode
    out << text;
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, bravo.c_str(), times, 0), 0);
  ASSERT_TRUE(e.remove_from_list(c.id).has_value());
  EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Adele", "Brava"}));
  EXPECT_EQ(names(*e.list_all()), (std::vector<std::string>{"Adele", "Brava", "Carol"}));

  // The same bytes behind a link out of the root are a record of another file: left out.
  const fs::path adele = root.tasks() / a.id / "project.json";
  fs::copy_file(adele, outside.path / "project.json");
  fs::remove(adele);
  fs::create_symlink(outside.path / "project.json", adele);
  EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Brava"}));
}

// Whether or not the records can be watched, the kept summaries follow every change, whoever
// makes it: another process rewriting a record in place with its times put back, a rename, a
// removal from the list, a record removed or replaced by a link out of the root, a project added
// by another process.
TEST(Projects, KeptSummariesFollowChangesWatchedOrNot) {
  for (const bool inotify : {true, false}) {
    SCOPED_TRACE(inotify ? "watched" : "keyed by stat");
    zo_basics::FileWatch::ScopedShared watch(
        std::make_shared<zo_basics::FileWatch>(zo_basics::FileWatch::Options{.inotify = inotify}));
    DataRoot root;
    zo_test::TempDir outside;
    Editor e = root.editor();
    std::vector<Project> p;
    for (const char* name : {"Alpha", "Bravo", "Carol", "Delta", "Echo"}) p.push_back(create(e, name));
    if (!inotify) std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the records settle
    const std::vector<std::string> all = {"Alpha", "Bravo", "Carol", "Delta", "Echo"};
    EXPECT_EQ(names(*e.list()), all);
    EXPECT_EQ(names(*e.list()), all);

    const fs::path bravo = root.tasks() / p[1].id / "project.json";
    std::string text = read_text(bravo);
    text.replace(text.find("Bravo"), 5, "Brava");
    ASSERT_TRUE(zo_test::write_in_place_from_child(bravo, text));
    EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Alpha", "Brava", "Carol", "Delta", "Echo"}));

    ASSERT_TRUE(e.rename(p[0].id, "Adele").has_value());
    ASSERT_TRUE(e.remove_from_list(p[2].id).has_value());
    fs::remove(root.tasks() / p[3].id / "project.json");
    const fs::path echo = root.tasks() / p[4].id / "project.json";
    fs::copy_file(echo, outside.path / "project.json");
    fs::remove(echo);
    fs::create_symlink(outside.path / "project.json", echo);
    EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Adele", "Brava"}));
    EXPECT_EQ(names(*e.list_all()), (std::vector<std::string>{"Adele", "Brava", "Carol"}));

    // A project folder made by another process shows at the next list.
    text = read_text(root.tasks() / p[1].id / "project.json");
    text.replace(text.find("Brava"), 5, "Foxy!");
    for (std::size_t at; (at = text.find(p[1].id)) != std::string::npos;) text.replace(at, p[1].id.size(), "fresh");
    const fs::path fresh = root.tasks() / "fresh" / "project.json";
    write_text(fresh, std::string(text.size(), ' '));
    ASSERT_TRUE(zo_test::write_in_place_from_child(fresh, text));
    EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Adele", "Brava", "Foxy!"}));
  }
}

// A project folder renamed by hand is no longer the project its record names: the list shows only
// projects that open by the id it gives, before and after the folder moved, watched or not, and the
// folder does not open again as that project.
TEST(Projects, AFolderRenamedByHandLeavesTheList) {
  for (const bool inotify : {true, false}) {
    SCOPED_TRACE(inotify ? "watched" : "keyed by stat");
    zo_basics::FileWatch::ScopedShared watch(
        std::make_shared<zo_basics::FileWatch>(zo_basics::FileWatch::Options{.inotify = inotify}));
    DataRoot root;
    Editor e = root.editor();
    Project a = create(e, "Alpha");
    Project b = create(e, "Bravo");
    if (!inotify) std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the records settle
    EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Alpha", "Bravo"}));

    fs::rename(root.tasks() / b.id, root.tasks() / "bravo-old");
    for (int twice = 0; twice < 2; ++twice) {
      auto list = e.list();
      ASSERT_TRUE(list.has_value()) << list.error().to_string();
      EXPECT_EQ(names(*list), (std::vector<std::string>{"Alpha"}));
      for (const auto& summary : *list) EXPECT_TRUE(e.load(summary.id).has_value()) << summary.id;
      EXPECT_EQ(names(*e.list_all()), (std::vector<std::string>{"Alpha"}));
    }
    auto opened = e.load(b.id);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, "not_found");
    // Chosen as a folder to open again, it is none of this root's projects either.
    auto reopened = e.reopen(root.tasks() / "bravo-old");
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().code, "not_a_project");

    // Put back under its own name, it is that project again.
    fs::rename(root.tasks() / "bravo-old", root.tasks() / b.id);
    EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Alpha", "Bravo"}));
    EXPECT_TRUE(e.load(a.id).has_value());
  }
}

// One damaged project no longer makes the whole list fail: it is left out, and the links of the
// others are still made right (its own link is left in place).
TEST(Projects, DamagedProjectIsLeftOutOfTheList) {
  DataRoot root;
  Editor e = root.editor();
  Project good = create(e, "Good");
  Project bad = create(e, "Bad");
  write_text(root.tasks() / bad.id / "project.json", "{}");
  write_text(root.tasks() / "broken" / "project.json", "{\"id\": ");

  auto list = e.list();
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_EQ(names(*list), (std::vector<std::string>{"Good"}));
  EXPECT_EQ(names(*e.list_all()), (std::vector<std::string>{"Good"}));
  // Said once, not at every list again: a server's standard error that no one reads would fill.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(names(*e.list()), (std::vector<std::string>{"Good"}));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("leaving out project folder broken"), std::string::npos) << said;

  auto renamed = e.rename(good.id, "Better");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(links(root), (Links{{"Bad", "../" + bad.id}, {"Better", "../" + good.id}}));
  EXPECT_TRUE(e.sync_name_links().has_value());
}

TEST(Projects, LinkRefreshOnlyTouchesLinks) {
  DataRoot root;
  Editor e = root.editor();
  Project p = create(e, "a/b:c");
  Project dots = create(e, "...");
  fs::create_directory_symlink("../elsewhere", root.by_name() / "a_b_c-old");
  fs::create_directory_symlink("../" + dots.id, root.by_name() / "wrong-name");
  fs::create_directory_symlink("../" + p.id + "x", root.by_name() / "a_b_c2");
  fs::create_directories(root.by_name() / "user folder");
  write_text(root.by_name() / "user file", "keep me");
  fs::remove(root.by_name() / "项目");
  fs::create_directories(root.by_name() / "项目");  // a folder where a link belongs

  ASSERT_TRUE(e.sync_name_links().has_value());
  EXPECT_EQ(links(root), (Links{{"a_b_c", "../" + p.id}, {"user file", ""}, {"user folder", ""}, {"项目", ""}}));
  EXPECT_EQ(read_text(root.by_name() / "user file"), "keep me");

  auto folders = e.project_folders();
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(*folders, root.by_name());
}

// A by-name folder that is a link out of the data root is never listed, emptied or filled.
TEST(Projects, ByNameLinkedOutsideIsLeftAlone) {
  DataRoot root;
  zo_test::TempDir outside;
  fs::create_directory_symlink("../somewhere", outside.path / "Trip");
  fs::create_directory_symlink("/tmp", outside.path / "mine");
  write_text(outside.path / "notes", "keep me");
  fs::create_directories(root.artifacts());
  fs::create_directory_symlink(outside.path, root.by_name());
  const auto before = links(outside.path);

  Editor e = root.editor();
  Project p = create(e, "Trip");
  EXPECT_TRUE(fs::is_directory(root.tasks() / p.id));
  EXPECT_EQ(links(outside.path), before);
  EXPECT_EQ(read_text(outside.path / "notes"), "keep me");
  auto refused = e.sync_name_links();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "项目数据路径指向项目外部");
  EXPECT_FALSE(e.project_folders().has_value());
  EXPECT_EQ(links(outside.path), before);
}

TEST(Projects, ProjectFoldersOnAFreshRoot) {
  DataRoot root;
  Editor e = root.editor();
  auto folders = e.project_folders();
  ASSERT_TRUE(folders.has_value()) << folders.error().to_string();
  EXPECT_EQ(*folders, root.by_name());
  EXPECT_TRUE(fs::is_directory(root.by_name()));
}

TEST(Projects, LongNameIsCutForItsLink) {
  DataRoot root;
  Editor e = root.editor();
  Project p = create(e, std::string(70, 'n'));
  EXPECT_EQ(links(root), (Links{{std::string(60, 'n'), "../" + p.id}}));
}

zo_contracts::MediaAsset video_asset(std::string id) {
  zo_contracts::MediaAsset a;
  a.id = std::move(id);
  a.info.kind = zo_contracts::MediaKind::video;
  a.info.duration_us = 10'000'000;
  return a;
}

zo_contracts::Clip clip(std::string id, std::string asset, std::int64_t start) {
  zo_contracts::Clip c;
  c.id = std::move(id);
  c.asset_id = std::move(asset);
  c.source_out_us = 1'000'000;
  c.timeline_start_us = start;
  return c;
}

TEST(Projects, RemoveAssetChecksVersionThenAssetAndReflows) {
  DataRoot root;
  Editor e = root.editor();
  Project p = create(e, "Trip");
  p.assets = {video_asset("a"), video_asset("b")};
  p.timeline.clips = {clip("1", "a", 0), clip("2", "b", 1'000'000), clip("3", "a", 2'000'000), clip("4", "b", 3'000'000)};
  p.timeline.version = 5;
  p.person_groups = zo_contracts::analysis::AnalysisReference{};
  const fs::path file = *e.task_path(p.id);
  ASSERT_TRUE(e.write_json(file, p).has_value());
  const std::string before = read_text(file);

  auto stale = e.remove_asset(p.id, "zzz", 4);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "version_conflict");
  EXPECT_EQ(stale.error().message, "时间线已更新，请重新加载后再编辑");
  auto missing = e.remove_asset(p.id, "zzz", 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "asset_not_found");
  EXPECT_EQ(missing.error().message, "素材不存在");
  EXPECT_EQ(read_text(file), before);

  auto done = e.remove_asset(p.id, "a", 5);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(done->timeline.version, 6u);
  ASSERT_EQ(done->assets.size(), 1u);
  ASSERT_EQ(done->timeline.clips.size(), 2u);
  EXPECT_EQ(done->timeline.clips[0].id, "2");
  EXPECT_EQ(done->timeline.clips[0].timeline_start_us, 0);
  EXPECT_EQ(done->timeline.clips[1].timeline_start_us, 1'000'000);
  EXPECT_FALSE(done->person_groups.has_value());
  EXPECT_EQ(*e.load(p.id), *done);

  p = *done;
  p.timeline.version = UINT32_MAX;
  ASSERT_TRUE(e.write_json(file, p).has_value());
  const std::string at_max = read_text(file);
  auto overflow = e.remove_asset(p.id, "b", UINT32_MAX);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().code, "invalid_version");
  EXPECT_EQ(overflow.error().message, "版本溢出");
  EXPECT_EQ(read_text(file), at_max);
}

}  // namespace
}  // namespace zo_editor_test
