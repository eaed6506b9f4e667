// Plan files: loading a plan with its parts, the comments file, the song of a plan, the review's
// staleness, the timeline fingerprint and the plan-file writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>

#include "zo_test/plan_studio.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/project_update.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Project;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanReview;
using zo_contracts::creative::PlanStatus;
using zo_contracts::repair::ShotComment;
using zo_test::read_text;
using zo_test::write_text;
namespace plans = zo_workflows::plans;

// Runs the plan-file functions against real files in a scratch project and checks the values read
// back, the error codes and the directory contents. Most tests start with the fixture: `plan` puts
// a script and a fill on disk and returns a record, which reaches the project only through `add`.
// `load` then finds a plan by its run id in that project, so both the files and the stored record
// matter. Counting a folder's entries is how the tests notice a leftover temporary file.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  // The iterator throws when the directory does not exist, so a count of 0 also proves that the
  // directory was created. Subdirectories count as one entry and are not descended into.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

ShotComment comment(std::string id, std::string text) {
  // The slot is left unset and the beat is fixed, since the tests tell comments apart by id alone.
  ShotComment c;
  c.id = std::move(id);
  c.beat_id = "b1";
  c.text = std::move(text);
  return c;
}

// A project with plans whose files lie in "plans/<run>" of its artifacts.
struct PlanFiles : zo_test::workflows::PlanFolderStudio {
  // A plan with a script and a fill on disk.
  PlanRecord plan(const std::string& run) const {
    // The record is only built here, not stored: a test may still change its paths or status
    // before passing it to `add`. The folder of the run therefore starts with exactly two files,
    // which the later entry counts rely on.
    PlanRecord r;
    r.run_id = run;
    r.status = PlanStatus::draft;
    r.script_path = ref(run, "script.json");
    r.fill_path = ref(run, "fill.json");
    // EXPECT is used because this method returns a value; the ASSERT macros return without one and
    // compile only in void functions.
    EXPECT_TRUE(plans::write_script(root / *r.script_path, {}));
    EXPECT_TRUE(plans::write_fill(root / *r.fill_path, {}));
    return r;
  }
  void change(const std::function<void(Project&)>& f) const {
    // The edit goes through `update_project`, so the next `load` sees it in the stored project and
    // not just in a local copy. The callback returns an empty result to signal success; `f` itself
    // cannot refuse the change.
    auto done = zo_workflows::update_project(editor(), project_id, [&](Project& p) -> zo_contracts::Result<void> {
      f(p);
      return {};
    });
    // A failed ASSERT leaves only this method, and the calling test goes on with the old project.
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }
  void add(const PlanRecord& r) const {
    // Appending matters: the position in `plans` decides which plan counts as the last applied one
    // in the staleness test.
    change([&](Project& p) { p.plans.push_back(r); });
  }
  zo_contracts::Result<zo_contracts::creative::PlanDetails> load(const std::string& run) const {
    return plans::load_plan(editor(), project_id, run);
  }
};

// Loads one plan with every file part present and one with almost none, then a run that has a
// folder but no record. The song is absent in the second because its brief names none.
TEST(PlanFiles, LoadPlanParts) {
  PlanFiles s;
  PlanRecord full = s.plan("r1");
  full.review_path = s.ref("r1", "review.json");
  full.plan_path = s.ref("r1", "plan.json");
  PlanReview review;
  review.total_duration_us = 5;
  ASSERT_TRUE(plans::write_review(s.root / *full.review_path, review));
  // The blank after the colon is deliberate: the legacy value is compared after being parsed and
  // written again, which yields the compact `{"old":true}`.
  write_text(s.root / *full.plan_path, R"({"old": true})");
  ASSERT_TRUE(plans::write_comments(s.data(), s.project_id, full, {comment("c1", "太暗"), comment("c2", "换一个")}));
  s.add(full);

  PlanRecord bare;  // no script: no comments, the song only from the music folder
  bare.run_id = "r2";
  bare.plan_path = s.ref("r2", "plan.json");
  // A plan file holding JSON null is valid JSON but must read as no legacy plan, so `legacy` stays
  // empty without failing the load.
  write_text(s.root / *bare.plan_path, "null");
  s.add(bare);

  auto one = s.load("r1");
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->record, full);
  EXPECT_TRUE(one->script && one->fill);
  ASSERT_TRUE(one->review);
  EXPECT_EQ(one->review->total_duration_us, 5);
  ASSERT_TRUE(one->legacy);
  EXPECT_EQ(zo_contracts::to_json(*one->legacy).value(), R"({"old":true})");
  ASSERT_EQ(one->comments.size(), 2u);
  EXPECT_EQ(one->comments[1].id, "c2");
  // The review was written without a fingerprint and the plan was never confirmed, so there is
  // nothing to call stale.
  EXPECT_FALSE(one->review_stale);

  auto two = s.load("r2");
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_FALSE(two->script || two->fill || two->legacy || two->review || two->song);
  EXPECT_TRUE(two->comments.empty());

  // Listed only on disk: not a plan of the project.
  fs::create_directories(s.folder("r3"));
  auto missing = s.load("r3");
  ASSERT_FALSE(missing);
  // The folder made above does not help: the lookup goes by the project's records, and the code
  // and the message are both fixed here.
  EXPECT_EQ(missing.error().code, "plan_not_found");
  EXPECT_EQ(missing.error().message, "方案不存在");
}

// A path outside the media artifacts fails the load as a fill, and only leaves the review out.
TEST(PlanFiles, PathOutsideArtifacts) {
  PlanFiles s;
  // The file really exists and is valid JSON, so a refusal below comes from where it lies and not
  // from a failed read.
  write_text(s.root / "data" / "tasks" / "x.json", "{}");
  PlanRecord r = s.plan("r1");
  r.review_path = "data/tasks/x.json";
  s.add(r);
  auto loaded = s.load("r1");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_FALSE(loaded->review);

  // The same path moves from the review to the fill. The bad review path is still in place, so the
  // changed result is due to the fill alone.
  s.change([&](Project& p) { p.plans[0].fill_path = "data/tasks/x.json"; });
  auto refused = s.load("r1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_path");
  EXPECT_EQ(refused.error().message, "只能读取项目媒体产物");

  // The unary plus turns each captureless lambda into a plain function pointer; without it the two
  // lambdas have different types and the list has no common element type. One path names an
  // existing file elsewhere in the data folder, the other climbs out with `..`.
  for (auto* reader :
       {+[](const zo_workflows::DataRoot& d) { return plans::read_script(d, "p", "data/tasks/x.json").error(); },
        +[](const zo_workflows::DataRoot& d) { return plans::read_fill(d, "p", "../x").error(); }}) {
    EXPECT_EQ(reader(s.data()).message, "只能读取项目媒体产物");
  }
  auto broken = s.ref("r1", "script.json");
  // A lone brace is an allowed path with broken content, which gives `invalid_json`; a missing
  // file in the same folder gives `io_error`. Callers can tell the two apart by code.
  write_text(s.root / broken, "{");
  EXPECT_EQ(plans::read_script(s.data(), s.project_id, broken).error().code, "invalid_json");
  EXPECT_EQ(plans::read_script(s.data(), s.project_id, s.ref("r1", "none.json")).error().code, "io_error");
}

// Reading comments never reports an error in these cases: broken, oddly shaped or absent files
// give an empty list. Writing, by contrast, does refuse a plan without a script path.
TEST(PlanFiles, CommentsFile) {
  PlanFiles s;
  const PlanRecord r = s.plan("r1");
  const fs::path file = s.folder("r1") / "comments.json";
  const std::string one = R"({"id":"c1","beat_id":"b1","slot":null,"text":"x"})";
  // The array form `[[c]]` is the record written as an array whose first element is the comment
  // list, so it gives 1. In `[c]` that first element is a comment object instead of a list, so it
  // gives 0. Text after a complete object voids the whole file.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::size_t comments;
  } cases[] = {
      {"wrapped", R"({"comments":[)" + one + "]}", 1},
      {"empty object", "{}", 0},
      {"bare list of comments", "[" + one + "]", 0},
      {"array form", "[[" + one + "]]", 1},
      {"not json", "weiter", 0},
      {"trailing text", R"({"comments":[]} x)", 0},
      {"missing", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The file of the previous row must go first, or the row without content would read it. The
    // error code overload keeps the first pass quiet, when no file exists yet.
    fs::remove(file, ec);
    if (c.content) write_text(file, *c.content);
    EXPECT_EQ(plans::read_comments(s.data(), s.project_id, r).size(), c.comments);
  }

  // Written whole, read back in order, no temporary file left.
  ASSERT_TRUE(plans::write_comments(s.data(), s.project_id, r, {comment("a", "1"), comment("b", "2")}));
  auto back = plans::read_comments(s.data(), s.project_id, r);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id, "a");
  // The three are the script, the fill and the comments file; a fourth would be a temporary file
  // left by the writer.
  EXPECT_EQ(entries(s.folder("r1")), 3u);

  // With no script path there is no folder to keep comments beside. Reading then gives an empty
  // list, while writing fails with `plan_legacy` even for an empty list.
  PlanRecord legacy;
  legacy.run_id = "old";
  EXPECT_TRUE(plans::read_comments(s.data(), s.project_id, legacy).empty());
  auto refused = plans::write_comments(s.data(), s.project_id, legacy, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "plan_legacy");
  EXPECT_EQ(refused.error().message, "旧格式的方案不能评论");
}

TEST(PlanFiles, SiblingFile) {
  PlanRecord r;
  // A record without a script path has no sibling files, so the result is empty.
  EXPECT_FALSE(plans::sibling_file(r, "song.json"));
  // The byte 0xff is not valid UTF-8. It comes back as U+FFFD, the three bytes ef bf bd, so the
  // resulting path is valid text but no longer names the original folder.
  r.script_path = "data/artifacts/p/plans/r\xff/script.json";
  EXPECT_EQ(plans::sibling_file(r, "song.json"), "data/artifacts/p/plans/r\xef\xbf\xbd/song.json");
}

// A song's share link in its "meta.json" is kept only as an http or https address.
TEST(PlanFiles, ASongsShareLinkIsAWebAddress) {
  PlanFiles s;
  struct Row {
    const char* name;
    std::string share;  // the "shareUrl" member as JSON
    std::optional<std::string> url;
  };
  // The scheme is matched without regard to case, but the address is kept as written. The row with
  // a leading dash shows that the address must start with the scheme; finding it later in the text
  // is not enough.
  const Row rows[] = {
      {"https", R"("https://v.douyin.com/x")", "https://v.douyin.com/x"},
      {"http in capitals", R"("HTTP://v.douyin.com/x")", "HTTP://v.douyin.com/x"},
      {"a file", R"("file:///etc/passwd")", std::nullopt},
      {"a script", R"("javascript:void")", std::nullopt},
      {"another scheme", R"("ftp://example.com/x")", std::nullopt},
      {"an option", R"("-https://v.douyin.com/x")", std::nullopt},
      {"no scheme", R"("v.douyin.com/x")", std::nullopt},
  };
  const fs::path bgm = s.artifacts() / "bgm";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text(bgm / "song-01" / "audio.wav", std::string(288044, '\0'));
    // The share value is inserted as raw JSON, quotes included. Both files are rewritten for each
    // row, so no link carries over from the row before.
    write_text(bgm / "song-01" / "meta.json", std::string(R"({"shareUrl":)") + row.share + "}");
    PlanRecord r;
    r.run_id = "r";
    r.brief.bgm.emplace();
    r.brief.bgm->song_id = "song-01";
    auto song = plans::plan_song(s.data(), s.project_id, r);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->source_url, row.url);
    // The source follows from the link: a refused link also turns the song into a plain file, yet
    // the song itself is still found.
    EXPECT_EQ(song->source, row.url ? zo_contracts::bgm::BgmSource::douyin : zo_contracts::bgm::BgmSource::file);
  }
}

TEST(PlanFiles, SongOfAPlan) {
  PlanFiles s;
  // The record has no script path, so the lookup cannot use a saved `song.json` and must go to the
  // music folder. Only the id varies; the title comes from the brief.
  auto with_song = [&](std::string id) {
    PlanRecord r;
    r.run_id = "r";
    r.brief.bgm.emplace();
    r.brief.bgm->song_id = std::move(id);
    r.brief.bgm->title = "海";
    r.brief.bgm->topics = {"夏"};
    return r;
  };
  const fs::path bgm = s.artifacts() / "bgm";
  write_text(bgm / "song-01" / "audio.wav", std::string(288044, '\0'));
  write_text(bgm / "song-01" / "beats.json", "{}");
  // Three candidates compete for the original file. Sorted by name, `original-2.aac` would come
  // first, but its stem is not exactly `original`; of the other two, `original.m4a` is expected
  // over `original.mp3`, although the latter is created first.
  write_text(bgm / "song-01" / "original.mp3", "");
  write_text(bgm / "song-01" / "original.m4a", "");
  write_text(bgm / "song-01" / "original-2.aac", "");
  write_text(bgm / "song-01" / "meta.json", R"({"shareUrl":"https://v.douyin.com/x"})");
  write_text(bgm / "my_song" / "audio.wav", std::string(288044, '\0'));
  // The sizes sit on both sides of the shortest accepted song: 192044 bytes read as 1000000
  // microseconds, and one byte less is refused. The expected durations fit 192000 bytes a second
  // after the first 44: (288044 - 44) / 192000 is 1.5 seconds.
  write_text(bgm / "short" / "audio.wav", std::string(192043, '\0'));
  write_text(bgm / "second" / "audio.wav", std::string(192044, '\0'));
  write_text(bgm / "second" / "original", "");
  // A share link that is a number is ignored rather than failing the song, so this one is expected
  // with no address and the file source.
  write_text(bgm / "second" / "meta.json", R"({"shareUrl":5})");

  auto song = plans::plan_song(s.data(), s.project_id, with_song("song-01"));
  ASSERT_TRUE(song);
  const std::string base = "data/artifacts/" + s.project_id + "/bgm/song-01/";
  EXPECT_EQ(song->id, "song-01");
  EXPECT_EQ(song->title, "海");
  EXPECT_EQ(song->duration_us, 1'500'000);
  EXPECT_EQ(song->source, zo_contracts::bgm::BgmSource::douyin);
  EXPECT_EQ(song->source_url, "https://v.douyin.com/x");
  EXPECT_EQ(song->file, base + "audio.wav");
  EXPECT_EQ(song->analysis, base + "beats.json");
  EXPECT_EQ(song->original_file, base + "original.m4a");
  EXPECT_FALSE(song->lyrics);

  auto second = plans::plan_song(s.data(), s.project_id, with_song("second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->duration_us, 1'000'000);
  EXPECT_EQ(second->source, zo_contracts::bgm::BgmSource::file);
  EXPECT_FALSE(second->source_url || second->analysis);
  EXPECT_EQ(second->original_file, "data/artifacts/" + s.project_id + "/bgm/second/original");

  // `my_song` has as much audio as `song-01`, so its length is not what rules it out. The others
  // fail for too little audio, an empty id and a folder that does not exist.
  for (const char* id : {"my_song", "short", "", "absent"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(plans::plan_song(s.data(), s.project_id, with_song(id)));
  }

  // "song.json" beside the script comes first.
  PlanRecord saved = s.plan("r9");
  // The brief still names `song-01`, so the two ids show which place the song was taken from.
  saved.brief = with_song("song-01").brief;
  zo_contracts::bgm::BgmAsset kept;
  kept.id = "kept";
  ASSERT_TRUE(plans::write_song(s.folder("r9") / "song.json", kept));
  EXPECT_EQ(plans::plan_song(s.data(), s.project_id, saved)->id, "kept");
  // An unreadable `song.json` does not lose the song: the lookup falls back to the music folder
  // and the id in the brief.
  write_text(s.folder("r9") / "song.json", "[");
  EXPECT_EQ(plans::plan_song(s.data(), s.project_id, saved)->id, "song-01");
}

// A review is stale when its stored fingerprint differs from the current timeline's, but only for
// the last confirmed and applied plan in the list. The steps below change one condition at a time,
// so their order matters.
TEST(PlanFiles, ReviewStale) {
  PlanFiles s;
  zo_contracts::Clip clip;
  clip.id = "c1";
  clip.asset_id = "a1";
  clip.source_out_us = 1'000'000;
  s.change([&](Project& p) { p.timeline.clips = {clip}; });
  // Taken before the timeline is edited. Later reviews reuse this value on purpose, so after the
  // edit it stands for an outdated timeline.
  const std::string now = plans::timeline_fingerprint(s.project().timeline);

  auto reviewed = [&](const std::string& run, std::optional<std::string> fingerprint) {
    PlanRecord r = s.plan(run);
    r.status = PlanStatus::confirmed;
    r.applied_timeline_version = 1;
    r.review_path = s.ref(run, "review.json");
    PlanReview review;
    review.timeline_fingerprint = std::move(fingerprint);
    EXPECT_TRUE(plans::write_review(s.root / *r.review_path, review));
    s.add(r);
  };
  reviewed("r1", now);
  reviewed("r2", std::nullopt);
  EXPECT_FALSE(s.load("r1")->review_stale);

  // Moving the clip's in point from 0 to 100 is enough to change the fingerprint. At this point r2
  // is last in the list, so it is the plan under test.
  s.change([&](Project& p) { p.timeline.clips[0].source_in_us = 100; });
  EXPECT_FALSE(s.load("r2")->review_stale);  // no fingerprint: never stale
  // The swap gives the order r2, r1. Nothing in r1 or its review changes; it becomes stale merely
  // by being last.
  s.change([&](Project& p) { std::swap(p.plans[0], p.plans[1]); });
  EXPECT_TRUE(s.load("r1")->review_stale);   // the last confirmed and applied plan
  reviewed("r3", now);
  EXPECT_FALSE(s.load("r1")->review_stale);  // a later plan took over
  EXPECT_TRUE(s.load("r3")->review_stale);
}

TEST(PlanFiles, TimelineFingerprint) {
  // FNV-1a 64 of "[[],null,false]".
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The byte is mixed in before the multiplication, as FNV-1a requires, and is unsigned so that it
  // is never sign-extended. Overflow wraps modulo 2^64, which the hash depends on.
  for (unsigned char c : std::string("[[],null,false]")) h = (h ^ c) * 0x100000001b3ull;
  // Sixteen hex digits and the terminating zero; `%016llx` keeps leading zeros, so the text always
  // has the same length.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));

  zo_contracts::Timeline t;
  EXPECT_EQ(plans::timeline_fingerprint(t), hex);
  // The version, output size and project id may change without making a review stale, as they
  // leave the fingerprint alone. Muting the original audio does change it.
  t.version = 7;
  t.output.width = 640;
  t.project_id = "p";
  EXPECT_EQ(plans::timeline_fingerprint(t), hex);
  t.original_audio_muted = true;
  EXPECT_NE(plans::timeline_fingerprint(t), hex);
}

TEST(PlanFiles, Writer) {
  zo_test::TempDir d;
  // Neither parent directory exists, so the writer has to create both.
  const fs::path target = d.path / "new" / "deeper" / "brief.json";
  zo_contracts::creative::CreativeBrief brief;
  brief.intent = "海边";
  ASSERT_TRUE(plans::write_brief(target, brief));
  EXPECT_EQ(read_text(target), zo_contracts::to_json_pretty(brief).value());
  EXPECT_EQ(entries(target.parent_path()), 1u);

  // Not writable as JSON: refused before any temporary file exists.
  auto bad = plans::write_value(d.path / "report" / "effect-report.json", zo_contracts::json::Value(std::string("\xff")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_json");
  // The folder itself is there, since counting a missing one would throw; only the file is absent.
  EXPECT_EQ(entries(d.path / "report"), 0u);

  // The rename fails: the temporary file is gone, the target untouched.
  fs::create_directories(d.path / "busy" / "fill.json" / "inner");
  auto refused = plans::write_fill(d.path / "busy" / "fill.json", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "io_error");
  EXPECT_EQ(entries(d.path / "busy"), 1u);
}

// Comment writes of one plan at the same time never share a temporary file.
TEST(PlanFiles, ConcurrentCommentWrites) {
  PlanFiles s;
  const PlanRecord r = s.plan("r1");
  // The data root is taken once, before the threads start, and both only read it.
  const auto data = s.data();
  std::atomic<int> failures{0};
  // Everything but the id is captured by reference, so both threads must be joined before the
  // test's locals go away. The long text makes each write large enough for the two to overlap.
  auto writer = [&](std::string id) {
    for (int i = 0; i < 40; ++i)
      if (!plans::write_comments(data, s.project_id, r, {comment(id, std::string(20000, 'x'))})) ++failures;
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Each write replaces the whole list, so one comment remains, from whichever thread finished
  // last. Two comments would mean merging, and none a damaged file.
  EXPECT_EQ(plans::read_comments(data, s.project_id, r).size(), 1u);
  EXPECT_EQ(entries(s.folder("r1")), 3u);
}

}  // namespace
