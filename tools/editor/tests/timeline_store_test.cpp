// Saving and restoring timelines under the write lock.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fixtures.hpp"

namespace zo_editor_test {
namespace {
using zo_contracts::Project;
using zo_contracts::Timeline;
using zo_contracts::bgm::BgmAsset;
using zo_contracts::bgm::BgmClip;
using zo_editor::project::Editor;

// Each test builds its own Fixture: a fresh data root, an editor over it, and a stored project
// holding one 10 s video asset, "a". `project` is the test's own copy of the record. Saves through
// `editor` do not change it, and changes to it reach the disk only through store(). `root` is
// declared before `editor`, which is made from it.
struct Fixture {
  DataRoot root;
  Editor editor = root.editor();
  Project project;
  fs::path file;

  // The asset is added to the copy and written straight to the record, so no media has to be
  // imported. `file` must be set before store(), which writes to it.
  Fixture() {
    project = *editor.create(zo_contracts::CreateProject{"Trip", hd()});
    zo_contracts::MediaAsset a;
    a.id = "a";
    a.info.kind = zo_contracts::MediaKind::video;
    a.info.duration_us = 10'000'000;
    project.assets.push_back(a);
    file = *editor.task_path(project.id);
    store();
  }
  // Overwrites the record with the test's copy, whatever version is stored, which is how tests
  // reach states such as version UINT32_MAX without saving that often. It is a void function of
  // its own because gtest's ASSERT macros cannot be used in a constructor.
  void store() { ASSERT_TRUE(editor.write_json(file, project).has_value()); }

  // Starts from the copy's timeline, so the result carries the project's id and the version held
  // in `project`: 0 for a new Fixture, even after saves through the editor. The single clip shows
  // the first 2 s of asset "a" and starts at 0.
  Timeline edit() const {
    Timeline t = project.timeline;
    zo_contracts::Clip c;
    c.id = "c1";
    c.asset_id = "a";
    c.source_out_us = 2'000'000;
    t.clips = {c};
    return t;
  }

  // The place on disk of what a song's `file` names relative to the root; song() relies on both
  // leading to the same folder.
  fs::path song_folder(const std::string& song_id) const { return root.artifacts() / project.id / "bgm" / song_id; }

  // A song imported into this project, its audio on disk.
  BgmAsset song(const std::string& song_id) const {
    BgmAsset s;
    s.id = song_id;
    s.title = "Song";
    s.duration_us = 30'000'000;
    // Restoring accepts a song by the form of this path, so the project id and song id in it must
    // match the project and `s.id`.
    s.file = "data/artifacts/" + project.id + "/bgm/" + song_id + "/audio.wav";
    // Four bytes are enough: restoring looks for the file and does not need playable audio.
    write_text(song_folder(song_id) / "audio.wav", "RIFF");
    return s;
  }
};

TEST(SaveTimeline, StoresWithTheVersionRaisedAndRefusesAStaleRepeat) {
  Fixture f;
  Timeline t = f.edit();
  auto saved = f.editor.save_timeline(f.project.id, t);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ(saved->timeline.version, 1u);
  EXPECT_EQ(saved->timeline.clips, t.clips);
  // The returned project equals what a later load reads, raised version included.
  EXPECT_EQ(*f.editor.load(f.project.id), *saved);

  // `t` still says version 0 while the record is now at 1, so the repeat is stale. Comparing the
  // file's text shows that the refusal wrote nothing at all.
  const std::string before = read_text(f.file);
  auto again = f.editor.save_timeline(f.project.id, t);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "version_conflict");
  EXPECT_EQ(again.error().message, "时间线已更新，请重新加载后再编辑");
  EXPECT_EQ(read_text(f.file), before);
}

// Rows with two faults fix the order of the checks: owning project, then version, then the
// timeline's rules, and last the raising of the version. A caller with a stale timeline is thus
// told to reload before hearing about its clips.
TEST(SaveTimeline, ChecksInOrderAndWritesNothingOnFailure) {
  struct Row {
    const char* label;
    std::function<void(Fixture&, Timeline&)> change;
    std::string code, message;
  } rows[] = {
      {"other project, version matches", [](Fixture&, Timeline& t) { t.project_id = "other"; }, "invalid_timeline",
       "时间线属于其他项目"},
      {"other project before a version conflict",
       [](Fixture&, Timeline& t) {
         // Both the project and the version are wrong here, and the project is the one reported.
         t.project_id = "other";
         t.version = 9;
       },
       "invalid_timeline", "时间线属于其他项目"},
      {"version conflict before a timeline rule",
       [](Fixture&, Timeline& t) {
         t.version = 9;
         t.clips[0].asset_id = "gone";
       },
       "version_conflict", "时间线已更新，请重新加载后再编辑"},
      {"asset the project lacks", [](Fixture&, Timeline& t) { t.clips[0].asset_id = "gone"; }, "asset_not_found",
       "镜头引用的素材不存在"},
      {"bad profile", [](Fixture&, Timeline& t) { t.output.width = 0; }, "invalid_profile",
       "H.264 输出宽高必须为正偶数，帧率必须为正有理数"},
      {"music clip without a song", [](Fixture&, Timeline& t) { t.bgm = BgmClip{"s", 0, 1'000'000, 0.0, 0, 0}; },
       "invalid_bgm", "时间线引用了背景音乐，但工程里没有这首音频"},
      {"music clip past the current song",
       [](Fixture& f, Timeline& t) {
         // The clip is checked against the song in the stored project, so the song has to be on
         // disk before the save. It lasts 30 s and the clip ends at 31 s.
         f.project.bgm = f.song("s1");
         f.store();
         t.bgm = BgmClip{"s1", 0, 31'000'000, 0.0, 0, 0};
       },
       "invalid_bgm", "音频起止点必须在音频范围内，且终点晚于起点"},
      {"version at the largest value",
       [](Fixture& f, Timeline& t) {
         // Record and timeline hold the same version, so the version check passes and the failure
         // comes from adding 1 to the largest 32-bit value.
         f.project.timeline.version = UINT32_MAX;
         f.store();
         t.version = UINT32_MAX;
       },
       "invalid_version", "版本溢出"},
      {"rule before the overflow",
       [](Fixture& f, Timeline& t) {
         f.project.timeline.version = UINT32_MAX;
         f.store();
         t.version = UINT32_MAX;
         // The only clip must start at 0; a start of 1 us breaks the timeline rule, which is
         // reported although the version could not be raised either.
         t.clips[0].timeline_start_us = 1;
       },
       "invalid_timeline", "基础粗剪的镜头必须按播放顺序连续排列"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A new Fixture per row, since some rows rewrite the stored project.
    Fixture f;
    Timeline t = f.edit();
    r.change(f, t);
    // Read after the change, because a row may call store() itself; only the save must leave the
    // text alone.
    const std::string before = read_text(f.file);
    auto got = f.editor.save_timeline(f.project.id, t);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, r.code);
    EXPECT_EQ(got.error().message, r.message);
    EXPECT_EQ(read_text(f.file), before);
  }
}

// An id of valid form without a record is not_found. "../x" has no record either but gives
// invalid_id, so the form of an id is judged before the record is looked for.
TEST(SaveTimeline, MissingProjectAndBadId) {
  Fixture f;
  auto missing = f.editor.save_timeline("nobody", f.edit());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "记录不存在");
  auto bad = f.editor.save_timeline("../x", f.edit());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "invalid_id");
}

// Copies of one store share its lock: of many saves made from the same version exactly one wins,
// and no save is lost between readers and writers.
TEST(SaveTimeline, ConcurrentSavesFromOneVersionLetOneWin) {
  Fixture f;
  std::atomic<int> won{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The copy is made here on the main thread, one for each thread. `f` is shared by reference
    // but only read: edit() builds its timeline from `project`, which stays at version 0, so all
    // eight saves claim the same version.
    threads.emplace_back([&, copy = f.editor] {
      auto r = copy.save_timeline(f.project.id, f.edit());
      if (r) ++won;
      else if (r.error().code == "version_conflict") ++conflicts;
    });
  }
  for (auto& t : threads) t.join();
  // The first save to take the lock raises 0 to 1; the other seven then compare their 0 with 1 and
  // conflict.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
  EXPECT_EQ(f.editor.load(f.project.id)->timeline.version, 1u);

  // Serialised save chains from many threads: every one lands.
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, copy = f.editor] {
      // `n` counts saves that landed, not attempts. When another thread saves between this load
      // and this save, the version no longer matches, and the loop loads again and retries.
      for (int n = 0; n < 10;) {
        auto current = copy.load(f.project.id);
        ASSERT_TRUE(current.has_value());
        if (copy.save_timeline(f.project.id, current->timeline)) ++n;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 1 from the first round plus 4 threads times 10 saves gives 41; a lost update would leave the
  // version lower.
  EXPECT_EQ(f.editor.load(f.project.id)->timeline.version, 41u);
}

TEST(RestoreTimeline, TakesTheSongAlong) {
  Fixture f;
  BgmAsset s = f.song("song-1");
  Timeline t = f.edit();
  // The clip plays all 30 s of the song, so the restore passes only if it is checked against the
  // song handed in: the project has none yet.
  t.bgm = BgmClip{"song-1", 0, 30'000'000, -3.0, 500'000, 500'000};
  auto restored = f.editor.restore_timeline(f.project.id, t, s);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(restored->timeline.version, 1u);
  EXPECT_EQ(restored->bgm, std::optional<BgmAsset>(s));

  // The current song needs no file on disk.
  fs::remove_all(f.song_folder("song-1"));
  // The first restore raised the record to 1, and a restore must name the current version just as
  // a save must.
  t.version = 1;
  auto same = f.editor.restore_timeline(f.project.id, t, s);
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_EQ(same->timeline.version, 2u);

  // Without a song: a timeline with a music clip fails, one without leaves no current song.
  t.version = 2;
  // The project still has song-1 as its current song, but a restore does not fall back on it: no
  // song given means none to check the clip against.
  auto no_song = f.editor.restore_timeline(f.project.id, t, std::nullopt);
  ASSERT_FALSE(no_song.has_value());
  EXPECT_EQ(no_song.error().message, "时间线引用了背景音乐，但工程里没有这首音频");
  // The failed restore did not raise the version, so 2 still matches and only the clip has to go.
  t.bgm.reset();
  auto plain = f.editor.restore_timeline(f.project.id, t, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->bgm.has_value());
  EXPECT_FALSE(f.editor.load(f.project.id)->bgm.has_value());
}

TEST(RestoreTimeline, RefusesAForeignOrForgedSong) {
  const std::string foreign = "这首音乐不是本工程导入过的，无法恢复";
  struct Row {
    const char* label;
    std::function<void(Fixture&, BgmAsset&)> change;
    std::string code, message;  // empty: accepted
  } rows[] = {
      {"imported by this project", [](Fixture&, BgmAsset&) {}, "", ""},
      {"with its original and analysis", [](Fixture& f, BgmAsset& s) {
         s.original_file = "data/artifacts/" + f.project.id + "/bgm/" + s.id + "/original.mp3";
         s.analysis = "data/artifacts/" + f.project.id + "/bgm/" + s.id + "/beats.json";
       }, "", ""},
      {"audio file missing", [](Fixture& f, BgmAsset& s) { fs::remove(f.song_folder(s.id) / "audio.wav"); },
       "invalid_bgm", foreign},
      {"audio is a folder", [](Fixture& f, BgmAsset& s) {
         // The path exists but is a folder, so existence alone is not enough.
         fs::remove(f.song_folder(s.id) / "audio.wav");
         fs::create_directories(f.song_folder(s.id) / "audio.wav");
       }, "invalid_bgm", foreign},
      {"id with an underscore", [](Fixture& f, BgmAsset& s) {
         // song() writes the audio and builds a matching path for this id, which leaves the
         // underscore as the only fault.
         s = f.song("song_1");
       }, "invalid_bgm", foreign},
      {"empty id", [](Fixture&, BgmAsset& s) { s.id.clear(); }, "invalid_bgm", foreign},
      {"file of another project", [](Fixture& f, BgmAsset& s) {
         s.file = "data/artifacts/other-project/bgm/" + s.id + "/audio.wav";
         // The file is really there, so the refusal comes from the project named in the path and
         // not from a missing file.
         write_text(f.root.path / s.file, "RIFF");
       }, "invalid_bgm", foreign},
      {"file of another song", [](Fixture& f, BgmAsset& s) {
         // Both songs belong to this project and both files exist; what fails is that the path
         // names song-2 while the id says song-1.
         BgmAsset other = f.song("song-2");
         s.file = other.file;
       }, "invalid_bgm", foreign},
      {"file with dot dot", [](Fixture& f, BgmAsset& s) {
         // Resolved, this is the song's own audio file, yet it is refused: the path must have the
         // expected form as written.
         s.file = "data/artifacts/" + f.project.id + "/bgm/" + s.id + "/../" + s.id + "/audio.wav";
       }, "invalid_bgm", foreign},
      {"song folder linked outside the root", [](Fixture& f, BgmAsset& s) {
         fs::path outside = f.root.path.parent_path() / ("zo-outside-" + f.project.id);
         write_text(outside / "audio.wav", "RIFF");
         // The real folder has to go before a link can take its name. The path's text is then
         // correct, and only following the link shows that it leaves the root, hence the different
         // error code.
         fs::remove_all(f.song_folder(s.id));
         fs::create_directory_symlink(outside, f.song_folder(s.id));
       }, "invalid_path", "项目数据路径指向项目外部"},
      {"original file elsewhere", [](Fixture&, BgmAsset& s) { s.original_file = "/etc/passwd"; }, "invalid_bgm", foreign},
      {"original file climbing out", [](Fixture& f, BgmAsset& s) {
         // The five steps up undo data, artifacts, project, bgm and song, so this ends at "x"
         // directly under the root.
         s.original_file = "data/artifacts/" + f.project.id + "/bgm/" + s.id + "/../../../../../x";
       }, "invalid_bgm", foreign},
      {"analysis of another project", [](Fixture&, BgmAsset& s) {
         s.analysis = "data/artifacts/other-project/bgm/" + s.id + "/beats.json";
       }, "invalid_bgm", foreign},
      {"analysis in a sub-folder", [](Fixture& f, BgmAsset& s) {
         s.analysis = "data/artifacts/" + f.project.id + "/bgm/" + s.id + "/x/beats.json";
       }, "invalid_bgm", foreign},
      {"analysis named dot dot", [](Fixture& f, BgmAsset& s) {
         // A single name with no further slash, so looking for sub-folders alone would let it
         // through.
         s.analysis = "data/artifacts/" + f.project.id + "/bgm/" + s.id + "/..";
       }, "invalid_bgm", foreign},
      {"current song changed in one field", [](Fixture& f, BgmAsset& s) {
         // The current song is accepted without its files, so this shows that the match covers the
         // whole song and not just its id.
         f.project.bgm = s;
         f.store();
         s.analysis = "data/tasks/" + f.project.id + "/project.json";
       }, "invalid_bgm", foreign},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Fixture f;
    BgmAsset s = f.song("song-1");
    r.change(f, s);
    const std::string before = read_text(f.file);
    // edit() has no music clip, so the song is checked even when the timeline does not use it.
    auto got = f.editor.restore_timeline(f.project.id, f.edit(), s);
    if (r.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->bgm, std::optional<BgmAsset>(s));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, r.code);
    EXPECT_EQ(got.error().message, r.message);
    EXPECT_EQ(read_text(f.file), before);
    std::error_code ec;
    fs::remove_all(f.root.path.parent_path() / ("zo-outside-" + f.project.id), ec);
  }
}

// The forged song stays the same while the timeline's fault changes, which places the song check
// after project and version but before the timeline's rules.
TEST(RestoreTimeline, ChecksInOrder) {
  Fixture f;
  BgmAsset forged = f.song("song-1");
  forged.file = "elsewhere/audio.wav";
  Timeline t = f.edit();
  t.project_id = "other";
  EXPECT_EQ(f.editor.restore_timeline(f.project.id, t, forged).error().code, "invalid_timeline");
  t = f.edit();
  t.version = 3;
  EXPECT_EQ(f.editor.restore_timeline(f.project.id, t, forged).error().code, "version_conflict");
  t = f.edit();
  t.clips[0].asset_id = "gone";
  EXPECT_EQ(f.editor.restore_timeline(f.project.id, t, forged).error().code, "invalid_bgm");  // song before rules

  f.project.timeline.version = UINT32_MAX;
  f.store();
  // edit() copies UINT32_MAX from the stored project, so the versions match; with a genuine song
  // the overflow is the one fault left.
  t = f.edit();
  auto overflow = f.editor.restore_timeline(f.project.id, t, f.song("song-1"));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().code, "invalid_version");
}

}  // namespace
}  // namespace zo_editor_test
