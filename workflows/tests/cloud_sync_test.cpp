#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../../basics/src/test_seams.hpp"
#include "../src/cloud/test_seams.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "zo_basics/atomic_write.hpp"
#include "zo_basics/caller.hpp"
#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/bgm/analysis.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/repair/comment.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_contracts/visual/result.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_test/eventually.hpp"
#include "zo_test/files.hpp"
#include "zo_test/large_project.hpp"
#include "zo_test/memory_peak.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_workflows/bgm/plan_song.hpp"
#include "zo_workflows/cloud/client.hpp"
#include "zo_workflows/cloud/merge.hpp"
#include "zo_workflows/cloud/scope.hpp"
#include "zo_workflows/creative/confirm.hpp"
#include "zo_workflows/plans.hpp"
#include "zo_workflows/repair/comments.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using zo_contracts::Project;
using zo_contracts::Result;
using zo_contracts::json::Value;
using zo_test::CloudReply;
using zo_test::CloudRequest;
using zo_workflows::cloud::client::CloudClient;

Value json(std::string_view text) {
  auto v = zo_contracts::json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A data root with one project "P" whose first asset's source exists outside the root and whose
// second asset's source is gone.
struct Fixture {
  zo_test::TempDir dir;
  fs::path root = dir.path / "root";
  fs::path source = dir.path / "media" / "clip.mp4";
  std::optional<zo_editor::project::Editor> store;
  std::string id;
  std::string project_path;  // relative to the root
  std::string art;           // "data/artifacts/{id}"

  Fixture() {
    zo_test::write_text(root / "config/paths.json", R"({"tasks": "data/tasks", "artifacts": "data/artifacts"})");
    zo_test::write_text(source, "video bytes");
    auto made = zo_editor::project::Editor::make(root);
    EXPECT_TRUE(made) << made.error().to_string();
    store = *made;
    auto project = store->create(zo_contracts::CreateProject{"trip", {1920, 1080, {30, 1}}});
    EXPECT_TRUE(project) << project.error().to_string();
    id = project->id;
    project_path = "data/tasks/" + id + "/project.json";
    art = "data/artifacts/" + id;
    auto added = zo_editor::project::update_project(*store, id, [&](Project& p) -> Result<void> {
      p.assets.push_back({.id = "a1", .name = "clip.mp4", .source_path = source.string()});
      p.assets.push_back({.id = "a2", .name = "gone.mp4", .source_path = (dir.path / "media/gone.mp4").string()});
      return {};
    });
    EXPECT_TRUE(added);
  }

  fs::path at(std::string_view rel) const { return root / rel; }
  std::string log_path() const { return "data/tasks/" + id + "/interactions.jsonl"; }
  void write(std::string_view rel, std::string_view text) const { zo_test::write_text(at(rel), text); }
  Project load() const { return *store->load(id); }
};

std::string sync_target(const Fixture& f) { return "/v1/tasks/" + f.id + "/sync"; }

using zo_workflows::cloud::client::SyncOutcome;

// Whether the sync says it kept the file at `path`.
bool kept(const SyncOutcome& outcome, std::string_view path) {
  return std::ranges::any_of(outcome.kept, [&](const auto& k) { return k.path == path && !k.reason.empty(); });
}

// Replies to sync rounds with `round(n, request)` (n from 0) and to the ack with {}.
zo_test::FakeCloud::Handler service(std::function<Value(int, const CloudRequest&)> round) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [round = std::move(round), count](const CloudRequest& r) {
    if (r.target == "/v1/sync/ack") return CloudReply::json(Value::object());
    if (r.target.ends_with("/sync")) return CloudReply::json(round((*count)++, r));
    return CloudReply::error(404, "not_found", "no such endpoint");
  };
}

// A sync round's reply under `sync_id` that writes each (path, text) of `files`.
Value reply_writing(std::string_view sync_id, const std::vector<std::pair<std::string, std::string>>& files) {
  Value write = Value::object();
  for (const auto& [path, text] : files) write.set(path, text);
  Value reply = Value::object();
  reply.set("sync_id", sync_id);
  reply.set("write", write);
  return reply;
}

// Runs the sync with standard error captured.
std::pair<Result<zo_workflows::cloud::client::SyncOutcome>, std::string> run_sync(const Fixture& f, const zo_test::FakeCloud& cloud) {
  const auto client = CloudClient::make(cloud.url(), "tok");
  testing::internal::CaptureStderr();
  auto result = client.sync(*f.store, f.id);
  return {std::move(result), testing::internal::GetCapturedStderr()};
}

TEST(CloudSync, FirstRoundWithSyncIdAppliesWritesAndDeletesThenAcks) {
  Fixture f;
  f.write(f.art + "/plans/r0/old.json", "{}");
  f.write(f.art + "/plans/keep/script.json", "{}");
  f.write(f.art + "/visual/s/r/result.json", "{}");
  f.write(f.art + "/frames/f.jpg", "jpeg");
  f.write("data/artifacts/Q/places/names.json", "{}");
  const std::string written = f.art + "/plans/r1/fill.json";
  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
    Value reply = reply_writing("s1", {{written, "{\"beats\":[]}"}});
    Value del = Value::array();
    del.push(f.art + "/plans/r0/old.json");
    del.push(f.art + "/visual/s/r/result.json");  // visual results are never deleted
    del.push("data/artifacts/Q/places/names.json");  // another project's file
    reply.set("delete", del);
    return reply;
  }));

  Value manifest = Value::object();
  for (const auto& path : {f.art + "/plans/keep/script.json", f.art + "/plans/r0/old.json",
                           f.art + "/visual/s/r/result.json", f.project_path})
    manifest.set(path, zo_workflows::cloud::sync::digest(zo_test::read_text(f.at(path))));

  auto [result, err] = run_sync(f, cloud);
  ASSERT_TRUE(result) << result.error().to_string();

  const auto rounds = cloud.requests_to(sync_target(f));
  ASSERT_EQ(rounds.size(), 1u);
  const Value body = rounds[0].json();
  EXPECT_EQ(body["contents"], Value::object());
  EXPECT_EQ(body["manifest"], manifest);
  EXPECT_EQ(body["sources"].as_object().size(), 2u);
  EXPECT_EQ(body["sources"][f.source.string()]["size"], Value(11));
  EXPECT_EQ(body["sources"][(f.dir.path / "media/gone.mp4").string()], Value(nullptr));

  EXPECT_EQ(zo_test::read_text(f.at(written)), "{\"beats\":[]}");
  EXPECT_FALSE(fs::exists(f.at(f.art + "/plans/r0")));
  EXPECT_TRUE(fs::exists(f.at(f.art + "/plans/keep/script.json")));
  EXPECT_TRUE(fs::exists(f.at(f.art + "/visual/s/r/result.json")));
  EXPECT_TRUE(fs::exists(f.at("data/artifacts/Q/places/names.json")));

  const auto acks = cloud.requests_to("/v1/sync/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].json(), json(R"({"sync_id":"s1"})"));
  EXPECT_NE(err.find("[perf] sync task=" + f.id + " ok=true "), std::string::npos) << err;
  EXPECT_NE(err.find(" files=4 rounds=1 "), std::string::npos) << err;
  EXPECT_NE(err.find(" sent_files=0 sent_bytes=0 wrote_files=1 wrote_bytes=12 deleted=1 "), std::string::npos) << err;
}

TEST(CloudSync, NeedIsAnsweredOnlyForFilesOfTheManifest) {
  Fixture f;
  const std::string asked = f.art + "/plans/r/script.json";
  const std::string vanished = f.art + "/plans/r/fill.json";
  const std::string package = f.art + "/visual/s/r/result.json";
  f.write(asked, R"({"v":1})");
  f.write(vanished, "{}");
  f.write(package, R"({"versions":{"search_package":"1"}})");
  f.write("data/tasks/Q/project.json", R"({"secret":true})");
  zo_test::FakeCloud cloud(service([&](int n, const CloudRequest&) {
    if (n == 0) {
      // The asked file changes and another one vanishes after the scan.
      f.write(asked, R"({"v":2})");
      fs::remove(f.at(vanished));
      Value need = Value::array();
      for (const auto& p : {asked, vanished, package, std::string("data/tasks/Q/project.json"),
                            f.art + "/plans/r/never.json", f.art + "/frames/x.json"})
        need.push(p);
      Value reply = Value::object();
      reply.set("need", need);
      reply.set("write", json(R"({"ignored/x.json":"{}"})"));
      return reply;
    }
    return json(R"({"sync_id":"s2"})");
  }));

  auto [result, err] = run_sync(f, cloud);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto rounds = cloud.requests_to(sync_target(f));
  ASSERT_EQ(rounds.size(), 2u);
  const Value first = rounds[0].json();
  EXPECT_EQ(first["manifest"].find(package), nullptr);  // a search package is never offered
  EXPECT_NE(first["manifest"].find(vanished), nullptr);

  const Value second = rounds[1].json();
  Value contents = Value::object();
  contents.set(asked, R"({"v":2})");
  EXPECT_EQ(second["contents"], contents);
  EXPECT_EQ(second["manifest"][asked].as_string(), zo_workflows::cloud::sync::digest(R"({"v":2})"));
  EXPECT_EQ(second["manifest"].find(vanished), nullptr);
  EXPECT_FALSE(fs::exists(f.at("ignored")));
  EXPECT_NE(err.find(" rounds=2 "), std::string::npos) << err;
  EXPECT_NE(err.find(" sent_files=1 sent_bytes=7 "), std::string::npos) << err;
}

TEST(CloudSync, FourRoundsWithoutSyncIdFailAndTouchNothing) {
  Fixture f;
  const auto before = zo_test::read_text(f.at(f.project_path));
  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
    Value reply = Value::object();
    reply.set("need", Value::array());
    reply.set("write", json(fmt::format(R"({{"{}/plans/r/a.json":"{{}}"}})", f.art)));
    return reply;
  }));

  auto [result, err] = run_sync(f, cloud);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "cloud_error");
  EXPECT_EQ(result.error().message, "与云端同步项目文件未能完成");
  EXPECT_EQ(cloud.requests_to(sync_target(f)).size(), 4u);
  EXPECT_TRUE(cloud.requests_to("/v1/sync/ack").empty());
  EXPECT_FALSE(fs::exists(f.at(f.art + "/plans")));
  EXPECT_EQ(zo_test::read_text(f.at(f.project_path)), before);
  EXPECT_NE(err.find("[perf] sync task=" + f.id + " ok=false "), std::string::npos) << err;
  EXPECT_NE(err.find(" rounds=4 "), std::string::npos) << err;
}

TEST(CloudSync, AFailedCallStillWritesThePerfLine) {
  Fixture f;
  zo_test::FakeCloud cloud([](const CloudRequest&) { return CloudReply::error(503, "busy", "稍后再试"); });
  auto [result, err] = run_sync(f, cloud);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "busy");
  EXPECT_NE(err.find("[perf] sync task=" + f.id + " ok=false "), std::string::npos) << err;
  EXPECT_NE(err.find(" rounds=1 "), std::string::npos) << err;
}

TEST(CloudSync, WritesOutsideTheProjectAreRefused) {
  struct Case {
    std::string name;
    std::string outside;  // relative to the root; {} is the project id
  };
  const Case cases[] = {
      {"another project's record", "data/tasks/Q/project.json"},
      {"another project's visual result", "data/artifacts/zz/visual/s/r/result.json"},
      {"a visual result climbing out", "data/artifacts/{}/visual/../../Q/result.json"},
      {"a hidden component", "data/artifacts/{}/visual/.s/r/result.json"},
      {"outside every folder", "elsewhere/x.json"},
      // The name the file system would see ends at the NUL: "evil.html".
      {"a NUL in a plan file's name", "data/artifacts/{}/plans/r/evil.html\0.json"s},
      {"a line feed in a plan file's name", "data/artifacts/{}/plans/r/evil\n.json"},
      {"a DEL in a folder's name", "data/artifacts/{}/plans/r/x\x7f/a.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string inside = f.art + "/plans/r/a.json";
    std::string outside = c.outside;
    if (auto at = outside.find("{}"); at != std::string::npos) outside.replace(at, 2, f.id);
    ASSERT_LT(inside, outside);  // the file inside is applied first
    f.write(f.art + "/plans/r/doomed.json", "{}");
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      Value reply = reply_writing("s3", {{inside, "{}"}, {outside, "{\"x\":1}"}});
      Value del = Value::array();
      del.push(f.art + "/plans/r/doomed.json");
      reply.set("delete", del);
      return reply;
    }));

    auto [result, err] = run_sync(f, cloud);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "cloud_error");
    EXPECT_EQ(result.error().message, "云端返回了不属于本项目的文件");
    EXPECT_EQ(result.error().details, outside);
    EXPECT_TRUE(fs::exists(f.at(inside)));
    EXPECT_TRUE(fs::exists(f.at(f.art + "/plans/r/doomed.json")));
    EXPECT_FALSE(fs::exists(f.at("data/tasks/Q")));
    EXPECT_FALSE(fs::exists(f.at("data/artifacts/zz")));
    EXPECT_FALSE(fs::exists(f.at("data/artifacts/Q")));
    EXPECT_FALSE(fs::exists(f.at(f.art + "/visual")));
    EXPECT_FALSE(fs::exists(f.at("elsewhere")));
    EXPECT_TRUE(cloud.requests_to("/v1/sync/ack").empty());
    std::set<std::string> plan_files;
    for (const auto& e : fs::directory_iterator(f.at(f.art + "/plans/r"))) plan_files.insert(e.path().filename().string());
    EXPECT_EQ(plan_files, (std::set<std::string>{"a.json", "doomed.json"}));
  }
}

// One reply writes at most 10,000 files: past that nothing is written, deleted or acknowledged.
TEST(CloudSync, AReplyWritingTooManyFilesIsRefusedWhole) {
  Fixture f;
  f.write(f.art + "/plans/r/doomed.json", "{}");
  // Written as text: 10,001 members.
  std::string reply = R"({"sync_id":"s10","write":{)";
  for (int i = 0; i <= 10000; ++i) reply += fmt::format(R"({}"{}/plans/r{}/a.json":"{{}}")", i ? "," : "", f.art, i);
  reply += fmt::format(R"(}},"delete":["{}/plans/r/doomed.json"]}})", f.art);
  zo_test::FakeCloud cloud([&](const CloudRequest& r) {
    if (r.target == "/v1/sync/ack") return CloudReply::json(Value::object());
    return CloudReply::text(reply);
  });
  auto [result, err] = run_sync(f, cloud);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "cloud_error");
  EXPECT_EQ(result.error().message, "云端一次同步返回的文件过多");
  EXPECT_TRUE(result.error().details.value_or("").starts_with("10001 files")) << result.error().to_string();
  EXPECT_FALSE(fs::exists(f.at(f.art + "/plans/r0")));
  EXPECT_TRUE(fs::exists(f.at(f.art + "/plans/r/doomed.json")));
  EXPECT_TRUE(cloud.requests_to("/v1/sync/ack").empty());
}

// The record of `f` names the songs s1 (under the timeline), s2 (staged) and s3 (a plan's), and
// the person grouping "person/groups/r1".
void hold_songs_and_groups(const Fixture& f) {
  auto song = [&](std::string id) {
    zo_contracts::bgm::BgmAsset s;
    s.id = id;
    s.title = "t";
    s.duration_us = 1'000'000;
    s.file = f.art + "/bgm/" + id + "/audio.wav";
    return s;
  };
  auto held = zo_editor::project::update_project(*f.store, f.id, [&](Project& p) -> Result<void> {
    p.bgm = song("s1");
    p.staged_bgm = song("s2");
    zo_contracts::creative::PlanRecord plan;
    plan.run_id = "r1";
    plan.brief.bgm = zo_contracts::bgm::BriefBgm{};
    plan.brief.bgm->song_id = "s3";
    p.plans.push_back(std::move(plan));
    zo_contracts::analysis::AnalysisReference groups;
    groups.tool = zo_contracts::analysis::AnalysisTool::person_groups;
    groups.run_id = "r1";
    groups.result_path = f.art + "/person/groups/r1/result.json";
    p.person_groups = std::move(groups);
    return {};
  });
  ASSERT_TRUE(held) << held.error().to_string();
}

// Marks files already here as brought by earlier syncs of the service, as those syncs record them
// (their bytes are read from the disk; no folder made).
void mark_brought(const Fixture& f, const std::vector<std::string>& paths) {
  std::string text = R"({"files":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) text += fmt::format(R"({}["{}",0,0])", i ? "," : "", paths[i]);
  f.write("data/tasks/" + f.id + "/cloud-brought.json", text + "]}");
}

// `bytes` of a text its reader takes: `record` padded with blanks.
std::string padded(std::string record, std::size_t bytes) {
  record.resize(bytes, ' ');
  return record;
}

// The plan folders hold at most 20,000 files from the service in all, however many replies bring
// them: past that a new plan file is refused and reported, and so is a new file of any other folder
// (a song's, an analysis result); one here may still change. A new file the sync keeps back takes
// no place.
TEST(CloudSync, PlanFilesAreBoundedAcrossReplies) {
  Fixture f;
  hold_songs_and_groups(f);
  std::vector<std::string> brought;
  for (int run = 0; run < 200; ++run)
    for (int i = 0; i < 100; ++i) {
      if (run * 100 + i >= 19995) break;
      brought.push_back(fmt::format("{}/plans/r{}/f{}.json", f.art, run, i));
      f.write(brought.back(), "{}");
    }
  mark_brought(f, brought);
  const std::string rewritten = f.art + "/plans/r0/f0.json";
  // Written first (in path order), and kept: not a script.
  const std::string unreadable = f.art + "/plans/a/script.json";
  const std::vector<std::string> other_folders = {f.art + "/bgm/s1/meta.json", f.art + "/quality/a1/r1/result.json",
                                                  f.art + "/visual/a2/r1/result.json"};
  auto reply = [&](int from, int to, bool with_unreadable = false, bool with_others = false) {
    return service([&, from, to, with_unreadable, with_others](int, const CloudRequest&) {
      Value write = Value::object();
      if (with_unreadable) write.set(unreadable, R"(["x"])");
      if (with_others)
        for (const auto& path : other_folders)
          write.set(path, path.ends_with("meta.json") ? "{}" : *zo_contracts::to_json(zo_contracts::analysis::AnalysisDocument{}));
      for (int i = from; i < to; ++i) write.set(fmt::format("{}/plans/new/n{}.json", f.art, i), "{}");
      write.set(rewritten, R"({"again":true})");
      Value r = Value::object();
      r.set("sync_id", "s-plans");
      r.set("write", write);
      return r;
    });
  };
  const std::string reason = "云端写入本项目的文件已达上限（20000 个），未采用";
  auto refused_paths = [&](const SyncOutcome& outcome) {
    std::set<std::string> out;
    for (const auto& r : outcome.refused) {
      EXPECT_EQ(r.reason, reason);
      out.insert(r.path);
    }
    return out;
  };

  // One reply of ten new files and one the sync keeps back: five fit.
  {
    zo_test::FakeCloud cloud(reply(0, 10, true));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    std::set<std::string> want;
    for (int i = 5; i < 10; ++i) want.insert(fmt::format("{}/plans/new/n{}.json", f.art, i));
    EXPECT_EQ(refused_paths(*result), want);
    EXPECT_TRUE(kept(*result, unreadable));
    EXPECT_FALSE(fs::exists(f.at(unreadable)));
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(fs::exists(f.at(fmt::format("{}/plans/new/n{}.json", f.art, i))), i < 5) << i;
    EXPECT_EQ(zo_test::read_text(f.at(rewritten)), R"({"again":true})");
    EXPECT_EQ(cloud.requests_to("/v1/sync/ack").size(), 1u);
  }
  // A later reply adds none, though it alone is far inside the bound of one reply, in no folder.
  {
    f.write(rewritten, "{}");
    zo_test::FakeCloud cloud(reply(10, 12, false, true));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    std::set<std::string> want{f.art + "/plans/new/n10.json", f.art + "/plans/new/n11.json"};
    want.insert(other_folders.begin(), other_folders.end());
    EXPECT_EQ(refused_paths(*result), want);
    EXPECT_FALSE(fs::exists(f.at(f.art + "/plans/new/n10.json")));
    for (const auto& path : other_folders) EXPECT_FALSE(fs::exists(f.at(path))) << path;
    EXPECT_EQ(zo_test::read_text(f.at(rewritten)), R"({"again":true})");
  }
}

// The record of what the service brought, when it cannot be read (here a link in its place, which
// its reader refuses), tells nothing of what it holds: the sync fails naming the file, writes and
// acknowledges nothing and leaves the file as it is, so nothing the service brought before is
// forgotten; read again once it is whole, it counts what it held.
TEST(CloudSync, ABroughtRecordThatCannotBeReadFailsTheSyncAndIsNotWrittenOver) {
  Fixture f;
  const std::string before = f.art + "/plans/r0/a.json";
  f.write(before, "{}");
  mark_brought(f, {before});
  const fs::path brought = f.at("data/tasks/" + f.id + "/cloud-brought.json");
  const fs::path aside = f.dir.path / "brought-aside.json";
  fs::rename(brought, aside);
  fs::create_symlink(aside, brought);
  const std::string written = f.art + "/plans/r1/b.json";
  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) { return reply_writing("s-b", {{written, "{}"}}); }));

  auto [failed, err] = run_sync(f, cloud);
  ASSERT_FALSE(failed) << err;
  EXPECT_EQ(failed.error().code, "io_error") << failed.error().to_string();
  EXPECT_NE(failed.error().details.value_or("").find("cloud-brought.json"), std::string::npos)
      << failed.error().to_string();
  EXPECT_TRUE(fs::is_symlink(brought));
  EXPECT_FALSE(fs::exists(f.at(written)));
  EXPECT_TRUE(cloud.requests_to("/v1/sync/ack").empty());

  fs::remove(brought);
  fs::rename(aside, brought);
  auto [synced, err2] = run_sync(f, cloud);
  ASSERT_TRUE(synced) << synced.error().to_string();
  const std::string counted = zo_test::read_text(brought);
  EXPECT_NE(counted.find(before), std::string::npos) << counted;
  EXPECT_NE(counted.find(written), std::string::npos) << counted;
}

// The bytes that read() calls of this process have returned so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Sparse files of NUL bytes (text as far as the scan goes) below A/P/plans/old, `bytes` in all,
// that earlier syncs brought.
void fill_plan_folders(const Fixture& f, std::size_t bytes) {
  namespace sync = zo_workflows::cloud::sync;
  const std::size_t whole = bytes / sync::kDataFileBytes;
  std::vector<std::string> brought;
  for (std::size_t i = 0; i < whole; ++i) {
    brought.push_back(fmt::format("{}/plans/old/f{}.json", f.art, i));
    f.write(brought.back(), "");
    fs::resize_file(f.at(brought.back()), sync::kDataFileBytes);
  }
  brought.push_back(f.art + "/plans/old/g.json");
  f.write(brought.back(), "");
  fs::resize_file(f.at(brought.back()), bytes - whole * sync::kDataFileBytes);
  mark_brought(f, brought);
}

// What a folder the service's path makes counts against the bytes.
constexpr std::size_t kFolder = 4096;

// The folders below A/P that writes at `paths` (below A/P) make.
std::size_t folders_made(const Fixture& f, const std::vector<std::string>& paths) {
  std::set<std::string> made;
  for (const auto& path : paths)
    for (fs::path folder = fs::path(path).parent_path(); !folder.empty(); folder = folder.parent_path())
      if (!fs::exists(f.at(f.art + "/" + folder.string()))) made.insert(folder.string());
  return made.size();
}

// The plan folders are bounded in bytes as in files: a file of no record kind within a record's
// bytes, all of them within 256 MiB; past either the service's copy is kept and named, and a scan
// never reads more than that.
TEST(CloudSync, PlanFolderBytesAreBoundedAcrossReplies) {
  namespace sync = zo_workflows::cloud::sync;
  constexpr std::size_t kPlanBytes = 256 * kMiB;
  const std::string per_file = "云端的文件超出记录的上限，未采用";
  const std::string in_all = fmt::format("云端写入本项目的文件已达总大小上限（{} 字节），未采用", kPlanBytes);
  struct Case {
    std::string name;
    std::function<void(const Fixture&)> before;               // files here before the sync
    std::vector<std::pair<std::string, std::size_t>> writes;  // below A/P/plans: bytes the service sends
    std::set<std::string> kept;                               // below A/P/plans, with why
    std::map<std::string, std::string> reasons;
  };
  // Room for the folder "new" the writes make.
  auto fill_folders = [](const Fixture& f) { fill_plan_folders(f, 254 * kMiB - kFolder); };
  const Case cases[] = {
      {"a data file past a record's bytes",
       [](const Fixture&) {},
       {{"r/big.json", sync::kDataFileBytes + 1}, {"r/small.json", 1000}, {"r/whole.json", sync::kDataFileBytes}},
       {"r/big.json"},
       {{"r/big.json", per_file}}},
      {"the plan folders at their bytes: only what fits, to the byte",
       fill_folders,
       {{"new/a.json", kMiB}, {"new/b.json", 2 * kMiB}, {"new/c.json", kMiB}, {"old/g.json", 1000}},
       {"new/b.json"},
       {{"new/b.json", in_all}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.before(f);
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      Value write = Value::object();
      for (const auto& [path, bytes] : c.writes) write.set(f.art + "/plans/" + path, std::string(bytes, 'a'));
      Value r = Value::object();
      r.set("sync_id", "s-bytes");
      r.set("write", write);
      return r;
    }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    for (const auto& [path, bytes] : c.writes) {
      SCOPED_TRACE(path);
      const std::string full = f.art + "/plans/" + path;
      if (c.kept.contains(path)) {
        EXPECT_TRUE(kept(*result, full));
        const auto it = std::ranges::find_if(result->kept, [&](const auto& k) { return k.path == full; });
        if (it != result->kept.end()) {
          EXPECT_EQ(it->reason, c.reasons.at(path));
        }
        EXPECT_TRUE(!fs::exists(f.at(full)) || fs::file_size(f.at(full)) != bytes);
      } else {
        EXPECT_FALSE(kept(*result, full));
        ASSERT_TRUE(fs::exists(f.at(full)));
        EXPECT_EQ(fs::file_size(f.at(full)), bytes);
      }
    }
  }
}

// The service's additions to every folder share the plan folders' 256 MiB, all syncs together: a
// song's meta and beats, an analysis result and a visual one count as a plan file does, and once
// they fill it no folder takes a write that grows it.
TEST(CloudSync, EveryFolderSharesThePlanFoldersBytesAcrossSyncs) {
  const std::string in_all = fmt::format("云端写入本项目的文件已达总大小上限（{} 字节），未采用", 256 * kMiB);
  const std::string doc = *zo_contracts::to_json(zo_contracts::analysis::AnalysisDocument{});
  const std::string beats = *zo_contracts::to_json(zo_contracts::bgm::BeatAnalysis{});
  struct Row {
    std::string name;
    std::string fits, past;  // below A/P: written by the first sync, by the second
    std::string record;      // the text its reader takes, padded to the bytes sent
  };
  const Row rows[] = {
      {"a plan file", "plans/new/a.json", "plans/new/b.json", ""},
      {"a song's meta", "bgm/s1/meta.json", "bgm/s2/meta.json", "{}"},
      {"a song's beats", "bgm/s2/beats.json", "bgm/s3/beats.json", beats},
      {"an analysis result", "quality/a1/r1/result.json", "quality/a1/r2/result.json", doc},
      {"a visual result", "visual/a2/r1/result.json", "visual/a2/r2/result.json", doc},
  };
  const std::size_t n_rows = std::size(rows);
  Fixture f;
  hold_songs_and_groups(f);
  // Room for one MiB a row and the folders the first sync makes: it fills the bytes to the byte.
  std::vector<std::string> firsts;
  for (const auto& row : rows) firsts.push_back(row.fits);
  fs::create_directories(f.at(f.art + "/plans/old"));
  fill_plan_folders(f, 256 * kMiB - n_rows * kMiB - kFolder * folders_made(f, firsts));
  auto text = [](const Row& row, std::size_t bytes) {
    return row.record.empty() ? std::string(bytes, 'a') : padded(row.record, bytes);
  };
  auto sync_writing = [&](auto pick, std::size_t bytes) {
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      Value write = Value::object();
      for (const auto& row : rows) write.set(f.art + "/" + pick(row), text(row, bytes));
      Value r = Value::object();
      r.set("sync_id", "s-all");
      r.set("write", write);
      return r;
    }));
    auto [result, err] = run_sync(f, cloud);
    EXPECT_EQ(cloud.requests_to("/v1/sync/ack").size(), 1u);
    return std::move(result);
  };

  const auto first = sync_writing([](const Row& row) { return row.fits; }, kMiB);
  ASSERT_TRUE(first) << first.error().to_string();
  const auto second = sync_writing([](const Row& row) { return row.past; }, 1024);
  ASSERT_TRUE(second) << second.error().to_string();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string fits = f.art + "/" + row.fits;
    EXPECT_FALSE(kept(*first, fits));
    ASSERT_TRUE(fs::exists(f.at(fits)));
    EXPECT_EQ(fs::file_size(f.at(fits)), kMiB);
    const std::string past = f.art + "/" + row.past;
    EXPECT_FALSE(fs::exists(f.at(past)));
    const auto it = std::ranges::find_if(second->kept, [&](const auto& k) { return k.path == past; });
    EXPECT_NE(it, second->kept.end());
    if (it != second->kept.end()) {
      EXPECT_EQ(it->reason, in_all);
    }
  }
}

// The folders a service's paths make are bounded: a path deeper than the studio's deepest file is
// refused before any folder is made, and each new folder counts a block against the bytes, so that
// tiny files in folders of their own stop where the budget does.
TEST(CloudSync, TheFoldersAServicesPathsMakeAreBounded) {
  const std::string too_deep = "云端给出的路径层级过深，未采用";
  const std::string in_all = fmt::format("云端写入本项目的文件已达总大小上限（{} 字节），未采用", 256 * kMiB);
  Fixture f;
  fs::create_directories(f.at(f.art + "/plans/old"));
  // Room for 40 folders of the service and the bytes of its files.
  fill_plan_folders(f, 256 * kMiB - 40 * kFolder - 100);
  std::vector<std::string> deep, shallow;
  for (int i = 0; i < 50; ++i) {
    std::string path = f.art + "/plans/deep" + std::to_string(i);
    for (int level = 0; level < 20; ++level) path += "/d";
    deep.push_back(path + "/f.json");
    shallow.push_back(fmt::format("{}/plans/s{:02}/f.json", f.art, i));
  }
  const std::string ordinary = f.art + "/plans/old/plan.json";
  const std::string nested = f.art + "/plans/old/x/f.json";  // as deep as the studio's own files go
  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
    Value write = Value::object();
    for (const auto& path : deep) write.set(path, "{}");
    for (const auto& path : shallow) write.set(path, "{}");
    write.set(ordinary, "{}");
    write.set(nested, "{}");
    Value r = Value::object();
    r.set("sync_id", "s-deep");
    r.set("write", write);
    return r;
  }));
  auto [result, err] = run_sync(f, cloud);
  ASSERT_TRUE(result) << result.error().to_string();
  for (const auto& path : deep) {
    SCOPED_TRACE(path);
    const auto it = std::ranges::find_if(result->refused, [&](const auto& r) { return r.path == path; });
    ASSERT_NE(it, result->refused.end());
    EXPECT_EQ(it->reason, too_deep);
  }
  EXPECT_FALSE(fs::exists(f.at(f.art + "/plans/deep0")));
  // The plain ones land; "x" is one folder, then each shallow file makes one until the bytes end.
  EXPECT_EQ(zo_test::read_text(f.at(ordinary)), "{}");
  EXPECT_EQ(zo_test::read_text(f.at(nested)), "{}");
  std::size_t landed = 0;
  for (const auto& path : shallow) {
    if (fs::exists(f.at(path))) {
      ++landed;
      continue;
    }
    EXPECT_FALSE(fs::exists(f.at(path).parent_path())) << path;
    const auto it = std::ranges::find_if(result->kept, [&](const auto& k) { return k.path == path; });
    ASSERT_NE(it, result->kept.end()) << path;
    EXPECT_EQ(it->reason, in_all);
  }
  EXPECT_EQ(landed, 39u);
  // What landed stays within the budget as the disk counts its folders.
  std::size_t folders = 0;
  std::uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(f.at(f.art)); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) ++folders;
    else if (it->is_regular_file()) bytes += it->file_size();
  }
  const std::size_t own_folders = 2;  // plans, plans/old: the fixture's
  EXPECT_LE(bytes + kFolder * (folders - own_folders), 256 * kMiB);
}

// The budget bounds what the service brought, not the studio's own files: a project whose own
// analysis results are past it still takes the service's new plan file, and what the service
// brought counts across syncs.
TEST(CloudSync, TheBudgetCountsWhatTheServiceBrought) {
  namespace sync = zo_workflows::cloud::sync;
  const std::string in_all = fmt::format("云端写入本项目的文件已达总大小上限（{} 字节），未采用", 256 * kMiB);
  Fixture f;
  // The studio's own results: past the whole budget.
  for (int i = 0; i < 33; ++i) {
    const std::string path = fmt::format("{}/quality/a1/r{}/result.json", f.art, i);
    f.write(path, "");
    fs::resize_file(f.at(path), sync::kDataFileBytes);
  }
  auto sync_writing = [&](const std::string& path, std::size_t bytes) {
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      Value write = Value::object();
      write.set(path, std::string(bytes, 'a'));
      Value r = Value::object();
      r.set("sync_id", "s-own");
      r.set("write", write);
      return r;
    }));
    auto [result, err] = run_sync(f, cloud);
    return std::move(result);
  };
  // And the service's own files: it brought all but what the next two writes take.
  fill_plan_folders(f, 256 * kMiB - kFolder - 1000 - 500);
  const std::string plan = f.art + "/plans/new/a.json";
  const auto first = sync_writing(plan, 1000);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(kept(*first, plan));
  EXPECT_EQ(fs::file_size(f.at(plan)), 1000u);
  // What it brought counts across syncs: this fills the budget to the byte, one more is kept aside.
  const std::string fits = f.art + "/plans/new/b.json";
  const auto second = sync_writing(fits, 500);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(fs::file_size(f.at(fits)), 500u);
  const std::string past = f.art + "/plans/new/c.json";
  const auto third = sync_writing(past, 1);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_FALSE(fs::exists(f.at(past)));
  const auto it = std::ranges::find_if(third->kept, [&](const auto& k) { return k.path == past; });
  ASSERT_NE(it, third->kept.end());
  EXPECT_EQ(it->reason, in_all);
}

// A song's files are taken only for a song the record names, an analysis result only for an asset
// it holds (or where it names the result); the record the reply brings counts as well.
TEST(CloudSync, SongsAndResultsOfIdsTheRecordDoesNotHoldAreRefused) {
  const std::string doc = *zo_contracts::to_json(zo_contracts::analysis::AnalysisDocument{});
  const std::string beats = *zo_contracts::to_json(zo_contracts::bgm::BeatAnalysis{});
  const std::string not_a_song = "云端的歌曲文件不属于本项目记录中的歌曲，未采用";
  const std::string not_an_asset = "云端的分析结果不属于本项目记录中的素材，未采用";
  struct Row {
    std::string name;
    std::string file;  // below A/P
    std::string text;
    std::string refused;  // why, or empty when it is written
    bool record_adds_asset = false;
  };
  const Row rows[] = {
      {"a song's meta, a song the record does not name", "bgm/zz/meta.json", "{}", not_a_song},
      {"a song's beats, a song the record does not name", "bgm/zz/beats.json", beats, not_a_song},
      {"an analysis result of an asset the record does not hold", "quality/zz/r1/result.json", doc, not_an_asset},
      {"a visual result of an asset the record does not hold", "visual/zz/r1/result.json", doc, not_an_asset},
      {"a person grouping the record does not name", "person/groups/r2/result.json", doc, not_an_asset},
      {"the meta of the song under the timeline", "bgm/s1/meta.json", "{}", ""},
      {"the beats of the staged song", "bgm/s2/beats.json", beats, ""},
      {"the meta of a plan's song", "bgm/s3/meta.json", "{}", ""},
      {"an analysis result of an asset the record holds", "quality/a1/r1/result.json", doc, ""},
      {"the person grouping the record names", "person/groups/r1/result.json", doc, ""},
      {"an analysis result of an asset the reply's record adds", "quality/a9/r1/result.json", doc, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    hold_songs_and_groups(f);
    const std::string path = f.art + "/" + row.file;
    std::vector<std::pair<std::string, std::string>> files{{path, row.text}};
    if (row.record_adds_asset) {
      Project theirs = f.load();
      theirs.assets.push_back({.id = "a9", .name = "new.mp4"});
      files.emplace_back(f.project_path, *zo_contracts::to_json_pretty(theirs));
    }
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) { return reply_writing("s-ids", files); }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(cloud.requests_to("/v1/sync/ack").size(), 1u);
    if (row.refused.empty()) {
      EXPECT_TRUE(result->refused.empty());
      EXPECT_EQ(zo_test::read_text(f.at(path)), row.text);
    } else {
      EXPECT_FALSE(fs::exists(f.at(path)));
      EXPECT_EQ(result->refused.size(), 1u);
      if (!result->refused.empty()) {
        EXPECT_EQ(result->refused[0].path, path);
        EXPECT_EQ(result->refused[0].reason, row.refused);
      }
    }
    if (row.record_adds_asset) {
      EXPECT_TRUE(f.load().find_asset("a9"));
    }
  }
}

// A file of no record kind that is larger than a record, as an earlier sync could plant one, is
// never read by the scan.
TEST(CloudSync, TheScanDoesNotReadADataFilePastARecordsBytes) {
  Fixture f;
  const std::string planted = f.art + "/plans/r/planted.json";
  f.write(planted, "");
  fs::resize_file(f.at(planted), std::size_t{64} << 20);
  f.write(f.art + "/plans/r/script.json", "{}");
  auto scope = zo_workflows::cloud::sync::Scope::open(f.root);
  ASSERT_TRUE(scope) << scope.error().to_string();
  const auto before = bytes_read_so_far();
  const auto manifest = scope->scan(f.id);
  const auto read = bytes_read_so_far() - before;
  EXPECT_FALSE(manifest.contains(planted));
  EXPECT_TRUE(manifest.contains(f.art + "/plans/r/script.json"));
  EXPECT_LT(read, std::uint64_t{1} << 20) << read << " bytes read";
}

TEST(CloudSync, VisualResultsOfTheProjectAreWritten) {
  Fixture f;
  const std::string visual = f.art + "/visual/a1/r/result.json";
  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
    return reply_writing("s4", {{visual, *zo_contracts::to_json(zo_contracts::analysis::AnalysisDocument{})}});
  }));
  auto [result, err] = run_sync(f, cloud);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(zo_test::read_text(f.at(visual)), *zo_contracts::to_json(zo_contracts::analysis::AnalysisDocument{}));
}

// A file the studio saves while the sync holds it between its read and its write: the studio's
// save waits for the sync's write and is not lost, a row per kind of file both rewrite.
TEST(CloudSync, SavesMadeHereDuringARewriteAreKept) {
  struct Case {
    const char* name;
    std::string path;  // under the project's folders; "{id}" and "{art}" replaced
    std::string local, service;
    bool deleted;  // the service deletes the file instead of writing it
    std::function<Result<void>(const Fixture&, const fs::path&)> save;
    std::string expected_line;  // the log: a line the saved file must hold; else the saved text
  };
  const std::string doc = *zo_contracts::to_json(zo_contracts::analysis::AnalysisDocument{});
  const std::string timeline = *zo_contracts::to_json(zo_contracts::Timeline{});
  const std::string saved_text = " \n";  // appended to the row's text by the studio's save
  auto plan_save = [&](const std::string& text) {
    return [text, saved_text](const Fixture&, const fs::path& file) {
      return zo_workflows::plans::write_plan_bytes(file, text + saved_text);
    };
  };
  auto atomic_save = [&](const std::string& text) {
    return [text, saved_text](const Fixture&, const fs::path& file) {
      return zo_basics::write_atomic(file, text + saved_text, zo_basics::Sync::data);
    };
  };
  const Case cases[] = {
      {"the interaction log", "data/tasks/{id}/interactions.jsonl", "{\"at_ms\":1,\"kind\":\"synced\"}\n",
       "{\"at_ms\":1,\"kind\":\"synced\"}\n{\"at_ms\":2,\"kind\":\"there\"}\n", false,
       [](const Fixture& f, const fs::path&) -> Result<void> {
         auto memory = zo_memory::Interactions::open(f.root, f.id);
         if (!memory) return std::unexpected(memory.error());
         return memory->append(zo_contracts::memory::InteractionKind::comment_added, std::nullopt, "recorded here",
                               Value());
       },
       "\"summary\":\"recorded here\""},
      {"a plan's comments", "{art}/plans/r/comments.json", "{\"comments\":[]}", "{\"comments\":[] }", false,
       plan_save("{\"comments\":[]}"), ""},
      {"a plan's timeline", "{art}/plans/r/current-timeline.json", timeline, timeline + " ", false,
       plan_save(timeline), ""},
      {"an analysis result", "{art}/visual/a1/r/result.json", doc, doc + " ", false, atomic_save(doc), ""},
      {"a song's details", "{art}/bgm/s1/meta.json", "{}", "{} ", false, atomic_save("{}"), ""},
      {"a plan file the service deletes", "{art}/plans/r/current-timeline.json", timeline, "", true,
       plan_save(timeline), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    hold_songs_and_groups(f);
    std::string path = c.path;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, f.id);
    if (auto at = path.find("{art}"); at != std::string::npos) path.replace(at, 5, f.art);
    f.write(path, c.local);
    const fs::path file = f.at(path);

    // The studio saves from another thread while the sync holds the file; the hook goes on once the
    // save has ended or waits for the sync's hold.
    std::thread saver;
    std::atomic<bool> saved{false};
    Result<void> save_result;
    zo_workflows::cloud::client::ScopedRewriteHook hook([&](const std::string& held) {
      if (held != path || saver.joinable()) return;
      saver = std::thread([&] {
        save_result = c.save(f, file);
        saved = true;
      });
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!saved && zo_basics::file_holders(file) < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      if (!c.deleted) return reply_writing("s", {{path, c.service}});
      Value reply = reply_writing("s", {});
      Value remove = Value::array();
      remove.push(path);
      reply.set("delete", remove);
      return reply;
    }));
    auto [result, err] = run_sync(f, cloud);
    if (saver.joinable()) saver.join();
    ASSERT_TRUE(result) << result.error().to_string() << err;
    ASSERT_TRUE(saved) << "the sync never held the file";
    ASSERT_TRUE(save_result) << save_result.error().to_string();
    const std::string now = zo_test::read_text(file);
    if (!c.expected_line.empty()) {
      EXPECT_NE(now.find(c.expected_line), std::string::npos) << now;
      EXPECT_NE(now.find("\"kind\":\"there\""), std::string::npos) << now;
    } else {
      EXPECT_TRUE(now.ends_with(saved_text)) << now;
    }
  }
}

TEST(CloudSync, ProjectRecordAndLogChangedOnBothSidesAreMerged) {
  Fixture f;
  const std::string log = "data/tasks/" + f.id + "/interactions.jsonl";
  f.write(log, "{\"at_ms\":1,\"kind\":\"a\"}\n");
  const Project scanned = f.load();

  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
    // Here, after the scan: the timeline gets clip speed and the log a line.
    EXPECT_TRUE(zo_editor::project::update_project(*f.store, f.id, [](Project& p) -> Result<void> {
      p.clip_speed = true;
      return {};
    }));
    f.write(log, "{\"at_ms\":1,\"kind\":\"a\"}\n{\"at_ms\":3,\"kind\":\"here\"}\n");
    // There: a new name and another source path for the first asset.
    Project theirs = scanned;
    theirs.name = "cloud trip";
    theirs.assets[0].source_path = "/elsewhere/clip.mp4";
    return reply_writing("s5", {{f.project_path, *zo_contracts::to_json(theirs)},
                                {log, "{\"at_ms\":2,\"kind\":\"there\"}\n{\"at_ms\":1,\"kind\":\"a\"}\n"}});
  }));
  auto [result, err] = run_sync(f, cloud);
  ASSERT_TRUE(result) << result.error().to_string();

  const Project merged = f.load();
  EXPECT_EQ(merged.name, "cloud trip");
  EXPECT_TRUE(merged.clip_speed);
  EXPECT_EQ(merged.assets[0].source_path, f.source.string());  // machine-local: ours stays
  EXPECT_EQ(zo_test::read_text(f.at(log)),
            "{\"at_ms\":1,\"kind\":\"a\"}\n{\"at_ms\":2,\"kind\":\"there\"}\n{\"at_ms\":3,\"kind\":\"here\"}\n");
}

// The service's copy of the log merged into the local one: whatever the local log holds, none of
// its lines is lost.
TEST(CloudSync, EveryLocalLogLineSurvivesTheMerge) {
  const std::string first = "{\"at_ms\":1,\"kind\":\"a\"}\n";
  // A write cut inside "中", the next event appended after it.
  const std::string cut = "{\"at_ms\":2,\"summary\":\"\xe4\xb8\n";
  const std::string last = "{\"at_ms\":3,\"kind\":\"c\"}\n";
  const std::string theirs = "{\"at_ms\":9,\"kind\":\"there\"}\n";
  struct Case {
    std::string name;
    std::function<void(const Fixture&)> make;
    std::function<void(const Fixture&, const SyncOutcome&)> check;
  };
  const Case cases[] = {
      {"a line cut inside a character", [&](const Fixture& f) { f.write(f.log_path(), first + cut + last); },
       [&](const Fixture& f, const SyncOutcome& outcome) {
         // The cut line stays where it was.
         EXPECT_EQ(zo_test::read_text(f.at(f.log_path())), first + cut + last + theirs);
         EXPECT_FALSE(kept(outcome, f.log_path()));
       }},
      {"a log over the read bound",
       [&](const Fixture& f) {
         f.write(f.log_path(), first + last);
         // Sparse: the lines, then a hole up to one byte past the bound.
         fs::resize_file(f.at(f.log_path()), zo_workflows::cloud::sync::kProjectRecordBytes + 1);
       },
       [&](const Fixture& f, const SyncOutcome& outcome) {
         EXPECT_EQ(fs::file_size(f.at(f.log_path())), zo_workflows::cloud::sync::kProjectRecordBytes + 1);
         std::ifstream in(f.at(f.log_path()), std::ios::binary);
         std::string head((first + last).size(), '\0');
         in.read(head.data(), static_cast<std::streamsize>(head.size()));
         EXPECT_EQ(head, first + last);
         ASSERT_TRUE(kept(outcome, f.log_path()));
         EXPECT_EQ(outcome.kept[0].reason, "本机的交互记录读不出，未按云端合并");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f);
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      return reply_writing("s-log", {{f.log_path(), theirs}});
    }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    c.check(f, *result);
  }
}

// A service that brings a full merge of new lines at every sync grows the log only to the bound of
// the whole log; the local lines all stay.
TEST(CloudSync, TheServiceGrowsTheLogOnlyToItsBound) {
  namespace sync = zo_workflows::cloud::sync;
  Fixture f;
  const std::string pad(1000, 'x');
  auto line = [&](std::size_t at, std::string_view who) {
    return fmt::format("{{\"at_ms\":{},\"who\":\"{}\",\"p\":\"{}\"}}\n", at, who, pad);
  };
  // The local log a merge and a half short of the bound: the first sync takes a whole merge, the
  // second what is left, the third nothing.
  std::string local;
  for (std::size_t i = 0; local.size() + 3 * sync::kMergedLogBytes / 2 < sync::kLogBytesWithService; ++i)
    local += line(i, "here");
  f.write(f.log_path(), local);
  std::size_t next = 1'000'000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string theirs;
    while (theirs.size() + 2000 < sync::kMergedLogBytes) theirs += line(next++, "there");
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      return reply_writing("s-grow", {{f.log_path(), theirs}});
    }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    const std::string merged = zo_test::read_text(f.at(f.log_path()));
    EXPECT_LE(merged.size(), sync::kLogBytesWithService);
    ASSERT_TRUE(merged.starts_with(local));
  }
  // The bound is reached, not only approached.
  EXPECT_GT(fs::file_size(f.at(f.log_path())), sync::kLogBytesWithService - 2 * line(0, "there").size());
}

namespace texts {

// The text at `field` of a generic value ("plans[0].brief.intent", "comments[1].text"), the member
// made when its object lacks it.
void set(Value& doc, std::string_view field, std::string text) {
  Value* at = &doc;
  for (std::size_t i = 0; i < field.size();) {
    if (field[i] == '.') {
      ++i;
    } else if (field[i] == '[') {
      const auto close = field.find(']', i);
      at = &at->as_array().at(std::stoul(std::string(field.substr(i + 1, close - i - 1))));
      i = close + 1;
    } else {
      const auto end = std::min(field.find_first_of(".[", i), field.size());
      const std::string key(field.substr(i, end - i));
      if (!at->find(key)) at->set(key, Value());
      at = at->find(key);
      i = end;
    }
  }
  *at = Value(std::move(text));
}

// Project "P" of the fixture holding one of every text the studio saves in a project record: a
// plan with its brief (feedback, a clarification, a requirement) and questions, a clip, a song
// with lyrics, an export.
Project rich(const Fixture& f) {
  using namespace zo_contracts::creative;
  Project p = f.load();
  PlanRecord plan;
  plan.run_id = "r";
  plan.brief.intent = "trip";
  plan.brief.feedback = "shorter";
  plan.brief.clarifications = {{"which day?", "the first"}};
  PlanRequirement requirement;
  requirement.id = "q1";
  requirement.text = "sea";
  requirement.edit_plan = "open on it";
  plan.brief.requirements = std::vector<PlanRequirement>{std::move(requirement)};
  plan.questions = {"how long?"};
  p.plans.push_back(std::move(plan));
  p.timeline.clips.push_back({.id = "c1", .asset_id = "a1", .source_out_us = 1'000'000});
  zo_contracts::bgm::BgmAsset song;
  song.id = "s1";
  song.title = "song";
  song.lyrics = zo_contracts::bgm::Lyrics{zo_contracts::bgm::LyricsFormat::plain, {{0, 0, "la"}}};
  p.bgm = std::move(song);
  p.exports.push_back({.run_id = "e1", .clips = {{.clip_id = "c1", .asset_id = "a1"}}});
  return p;
}

}  // namespace texts

// A line of the service's log holding a text longer than a save here writes of one, whatever its
// field, is not taken and is named by line and field; the other lines are.
TEST(CloudSync, TheServicesLogLinesAreHeldToWhatASaveWritesOfEachText) {
  using zo_contracts::json::kApiBodyBytes;
  Fixture f;
  const std::string local = "{\"at_ms\":1,\"summary\":\"here\"}\n";
  f.write(f.log_path(), local);
  auto line = [](std::uint64_t at, std::string_view field, std::string text) {
    Value event = Value::object();
    event.set("at_ms", at);
    texts::set(event, field, std::move(text));
    return *zo_contracts::json::write_value(event) + "\n";
  };
  const std::string at_bound = line(2, "summary", std::string(kApiBodyBytes, 's'));
  const std::string plain = line(5, "summary", "there");
  const std::string theirs = at_bound + line(3, "summary", std::string(kApiBodyBytes + 1, 's')) +
                             line(4, "data.zz_unknown", std::string(kApiBodyBytes + 1, 'd')) + plain;
  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
    return reply_writing("s-lines", {{f.log_path(), theirs}});
  }));
  cloud.keep_bodies(false);
  auto [result, err] = run_sync(f, cloud);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(zo_test::read_text(f.at(f.log_path())) == local + at_bound + plain);
  ASSERT_EQ(result->kept.size(), 2u);
  for (const auto& k : result->kept) {
    EXPECT_EQ(k.path, f.log_path());
    EXPECT_EQ(k.reason, "云端的文件超出记录的上限，未采用");
  }
  EXPECT_TRUE(result->kept[0].details.starts_with("line 2: summary: ")) << result->kept[0].details;
  EXPECT_TRUE(result->kept[1].details.starts_with("line 3: data.zz_unknown: ")) << result->kept[1].details;
  EXPECT_LT(err.size(), std::size_t{64} << 10);
}

TEST(CloudSync, UnchangedProjectRecordTakesTheReceivedTextButKeepsLocalPaths) {
  Fixture f;
  Project theirs = f.load();
  theirs.name = "renamed";
  theirs.assets[0].source_path = "/elsewhere/clip.mp4";
  theirs.assets[0].live_photo = zo_contracts::LivePhoto{"/elsewhere/still.heic"};
  theirs.assets[1].name = "renamed.mp4";
  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
    return reply_writing("s6", {{f.project_path, *zo_contracts::to_json(theirs)}});  // compact: another layout
  }));
  auto [result, err] = run_sync(f, cloud);
  ASSERT_TRUE(result) << result.error().to_string();
  const Project stored = f.load();
  EXPECT_EQ(stored.name, "renamed");
  EXPECT_EQ(stored.assets[1].name, "renamed.mp4");
  EXPECT_EQ(stored.assets[0].source_path, f.source.string());
  EXPECT_EQ(stored.assets[0].live_photo, std::nullopt);
}

// A timeline as the service writes it into a plan's folder.
std::string cloud_timeline() {
  zo_contracts::Timeline t;
  t.project_id = "cloud";
  return *zo_contracts::to_json(t);
}

// What the service cannot take over: the project's id, the paths of this machine, and a log begun
// here while the sync ran.
TEST(CloudSync, TheServiceIsAPeerNotTheOwnerOfThisMachine) {
  struct Case {
    std::string name;
    // Called while the service answers: changes the service's copy of the record, its writes and
    // its deletes.
    std::function<void(const Fixture&, Project& theirs, Value& write, Value& remove)> answer;
    std::function<void(const Fixture&, const zo_test::FakeCloud&, const SyncOutcome&)> check;
    std::function<void(const Fixture&)> before = {};  // before the scan
  };
  const Case cases[] = {
      {"a foreign project id",
       [](const Fixture&, Project& theirs, Value&, Value&) {
         theirs.id = "foreign";
         theirs.timeline.project_id = "foreign";
         theirs.name = "cloud trip";
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome&) {
         const Project stored = f.load();
         EXPECT_EQ(stored.name, "cloud trip");
         EXPECT_EQ(stored.id, f.id);
         EXPECT_EQ(stored.timeline.project_id, f.id);
         auto listed = f.store->list();
         ASSERT_TRUE(listed);
         ASSERT_EQ(listed->size(), 1u);
         EXPECT_EQ((*listed)[0].id, f.id);
       }},
      {"an asset the service adds, with a source path of this machine",
       [](const Fixture& f, Project& theirs, Value&, Value&) {
         theirs.assets.push_back({.id = "a3",
                                  .name = "paths.json",
                                  .source_path = f.at("config/paths.json").string(),
                                  .live_photo = zo_contracts::LivePhoto{f.at("config/paths.json").string()}});
       },
       [](const Fixture& f, const zo_test::FakeCloud& cloud, const SyncOutcome&) {
         const Project stored = f.load();
         ASSERT_EQ(stored.assets.size(), 3u);
         EXPECT_EQ(stored.assets[2].id, "a3");
         EXPECT_EQ(stored.assets[2].source_path, "");
         EXPECT_EQ(stored.assets[2].live_photo, std::nullopt);
         EXPECT_EQ(stored.assets[0].source_path, f.source.string());
         // The next sync reports nothing about the path the service named.
         auto [again, err] = run_sync(f, cloud);
         ASSERT_TRUE(again) << again.error().to_string();
         const auto rounds = cloud.requests_to(sync_target(f));
         ASSERT_EQ(rounds.size(), 2u);
         EXPECT_EQ(rounds[1].json()["sources"].find(f.at("config/paths.json").string()), nullptr);
         EXPECT_EQ(rounds[1].json()["sources"].as_object().size(), 2u);
       }},
      {"a log begun here during the sync, without a base",
       [](const Fixture& f, Project&, Value& write, Value&) {
         const std::string log = "data/tasks/" + f.id + "/interactions.jsonl";
         f.write(log, "{\"at_ms\":3,\"kind\":\"here\"}\n");
         write.set(log, "{\"at_ms\":2,\"kind\":\"there\"}\n");
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome&) {
         EXPECT_EQ(zo_test::read_text(f.at("data/tasks/" + f.id + "/interactions.jsonl")),
                   "{\"at_ms\":2,\"kind\":\"there\"}\n{\"at_ms\":3,\"kind\":\"here\"}\n");
       }},
      {"a delete of the project record",
       [](const Fixture& f, Project&, Value&, Value& remove) { remove.push(f.project_path); },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_TRUE(fs::exists(f.at(f.project_path)));
         auto listed = f.store->list();
         ASSERT_TRUE(listed);
         ASSERT_EQ(listed->size(), 1u);
         EXPECT_EQ((*listed)[0].id, f.id);
         EXPECT_TRUE(kept(outcome, f.project_path));
       }},
      {"a delete of the interaction log with lines written here since the last sync",
       [](const Fixture& f, Project&, Value&, Value& remove) {
         f.write(f.log_path(), "{\"at_ms\":1,\"kind\":\"synced\"}\n{\"at_ms\":5,\"kind\":\"new here\"}\n");
         remove.push(f.log_path());
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_EQ(zo_test::read_text(f.at(f.log_path())),
                   "{\"at_ms\":1,\"kind\":\"synced\"}\n{\"at_ms\":5,\"kind\":\"new here\"}\n");
         EXPECT_TRUE(kept(outcome, f.log_path()));
       },
       [](const Fixture& f) { f.write(f.log_path(), "{\"at_ms\":1,\"kind\":\"synced\"}\n"); }},
      {"a delete of a file changed here since the scan",
       [](const Fixture& f, Project&, Value&, Value& remove) {
         f.write(f.art + "/plans/r1/notes.json", R"({"changed":"here"})");
         remove.push(f.art + "/plans/r1/notes.json");
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_EQ(zo_test::read_text(f.at(f.art + "/plans/r1/notes.json")), R"({"changed":"here"})");
         EXPECT_TRUE(kept(outcome, f.art + "/plans/r1/notes.json"));
       },
       [](const Fixture& f) { f.write(f.art + "/plans/r1/notes.json", "{}"); }},
      {"a delete of a file made here after the scan",
       [](const Fixture& f, Project&, Value&, Value& remove) {
         f.write(f.art + "/plans/r2/notes.json", "{}");
         remove.push(f.art + "/plans/r2/notes.json");
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_EQ(zo_test::read_text(f.at(f.art + "/plans/r2/notes.json")), "{}");
         EXPECT_TRUE(kept(outcome, f.art + "/plans/r2/notes.json"));
       }},
      {"a write of a timeline saved here between the offer and the write",
       [](const Fixture& f, Project&, Value& write, Value&) {
         f.write(f.art + "/plans/r1/current-timeline.json", R"({"saved":"here"})");
         write.set(f.art + "/plans/r1/current-timeline.json", R"({"stale":"cloud"})");
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_EQ(zo_test::read_text(f.at(f.art + "/plans/r1/current-timeline.json")), R"({"saved":"here"})");
         EXPECT_TRUE(kept(outcome, f.art + "/plans/r1/current-timeline.json"));
       },
       [](const Fixture& f) { f.write(f.art + "/plans/r1/current-timeline.json", R"({"offered":1})"); }},
      {"a write of a file made here after the scan",
       [](const Fixture& f, Project&, Value& write, Value&) {
         f.write(f.art + "/plans/r2/script.json", R"({"made":"here"})");
         write.set(f.art + "/plans/r2/script.json", R"({"from":"cloud"})");
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_EQ(zo_test::read_text(f.at(f.art + "/plans/r2/script.json")), R"({"made":"here"})");
         EXPECT_TRUE(kept(outcome, f.art + "/plans/r2/script.json"));
       }},
      {"a write of a file unchanged since the offer",
       [](const Fixture& f, Project&, Value& write, Value&) {
         write.set(f.art + "/plans/r1/current-timeline.json", cloud_timeline());
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_EQ(zo_test::read_text(f.at(f.art + "/plans/r1/current-timeline.json")), cloud_timeline());
         EXPECT_TRUE(outcome.kept.empty());
       },
       [](const Fixture& f) { f.write(f.art + "/plans/r1/current-timeline.json", R"({"offered":1})"); }},
      {"a delete whose path holds a NUL",
       [](const Fixture& f, Project&, Value&, Value& remove) { remove.push(f.art + "/plans/r1/notes.json\0.json"s); },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_EQ(zo_test::read_text(f.at(f.art + "/plans/r1/notes.json")), "{}");
         ASSERT_EQ(outcome.refused.size(), 1u);
         EXPECT_EQ(outcome.refused[0].path, f.art + "/plans/r1/notes.json\0.json"s);
         EXPECT_FALSE(outcome.refused[0].reason.empty());
         EXPECT_TRUE(outcome.kept.empty());
       },
       [](const Fixture& f) { f.write(f.art + "/plans/r1/notes.json", "{}"); }},
      {"a plan's copy of its song naming another project's files",
       [](const Fixture& f, Project&, Value& write, Value&) {
         write.set(f.art + "/plans/r1/song.json",
                   R"({"id":"s1","source":"file","title":"t","duration_us":1,"file":"data/artifacts/Q/bgm/s1/audio.wav"})");
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_FALSE(fs::exists(f.at(f.art + "/plans/r1/song.json")));
         ASSERT_EQ(outcome.kept.size(), 1u);
         EXPECT_EQ(outcome.kept[0].details, "data/artifacts/Q/bgm/s1/audio.wav");
       }},
      {"an analysis result whose faces lie in another project",
       [](const Fixture& f, Project&, Value& write, Value&) {
         zo_contracts::analysis::FaceObservation face;
         face.id = "o1";
         face.asset_id = "a1";
         face.image_path = "data/artifacts/Q/frames/f.jpg";
         zo_contracts::analysis::PersonResult person;
         person.observations.push_back(std::move(face));
         zo_contracts::analysis::AnalysisDocument d;
         d.tool = zo_contracts::analysis::AnalysisTool::person;
         d.run_id = "r1";
         d.asset_id = "a1";
         d.data = std::move(person);
         write.set(f.art + "/person/a1/r1/result.json", *zo_contracts::to_json(d));
       },
       [](const Fixture& f, const zo_test::FakeCloud&, const SyncOutcome& outcome) {
         EXPECT_FALSE(fs::exists(f.at(f.art + "/person")));
         ASSERT_EQ(outcome.kept.size(), 1u);
         EXPECT_EQ(outcome.kept[0].path, f.art + "/person/a1/r1/result.json");
         EXPECT_EQ(outcome.kept[0].reason, "云端的文件指向本项目以外的文件，未采用");
         EXPECT_EQ(outcome.kept[0].details, "data/artifacts/Q/frames/f.jpg");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.before) c.before(f);
    const Project scanned = f.load();
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      Project theirs = scanned;
      Value write = Value::object();
      Value remove = Value::array();
      c.answer(f, theirs, write, remove);
      write.set(f.project_path, *zo_contracts::to_json(theirs));
      Value reply = Value::object();
      reply.set("sync_id", "s8");
      reply.set("write", write);
      reply.set("delete", remove);
      return reply;
    }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    c.check(f, cloud, *result);
  }
}

// Every path of a project record the service writes must lie in that project's own artifacts: a
// plan or an asset that names another project's files is refused whole, and a later save of this
// project leaves the other project's files as they were.
TEST(CloudSync, RecordsNamingFilesOutsideTheProjectAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const Fixture&, Project& theirs)> answer;
    std::string foreign;  // the path the sync names; empty when the record is taken
  };
  auto plan = [](std::string script) {
    zo_contracts::creative::PlanRecord record;
    record.run_id = "X1";
    record.status = zo_contracts::creative::PlanStatus::confirmed;
    record.applied_timeline_version = 0;
    record.script_path = std::move(script);
    return record;
  };
  auto song = [](std::string file, std::optional<std::string> original, std::optional<std::string> analysis) {
    zo_contracts::bgm::BgmAsset s;
    s.id = "s1";
    s.file = std::move(file);
    s.original_file = std::move(original);
    s.analysis = std::move(analysis);
    return s;
  };
  auto reference = [](zo_contracts::analysis::AnalysisTool tool, std::string result) {
    zo_contracts::analysis::AnalysisReference r;
    r.tool = tool;
    r.run_id = "r1";
    r.result_path = std::move(result);
    return r;
  };
  const Case cases[] = {
      {"a plan whose script lies in another project",
       [&](const Fixture&, Project& theirs) { theirs.plans.push_back(plan("data/artifacts/Q/plans/X1/script.json")); },
       "data/artifacts/Q/plans/X1/script.json"},
      {"a plan that climbs out of its project",
       [&](const Fixture& f, Project& theirs) { theirs.plans.push_back(plan(f.art + "/../Q/plans/X1/script.json")); },
       "/../Q/plans/X1/script.json"},
      // A file read as a record lies where the sync reads that record, never among data.
      {"a plan whose script is a data file of its own project",
       [&](const Fixture& f, Project& theirs) { theirs.plans.push_back(plan(f.art + "/plans/X1/notes.json")); },
       "/plans/X1/notes.json"},
      {"a plan whose script lies below its plan folder, beside a song nothing checks",
       [&](const Fixture& f, Project& theirs) { theirs.plans.push_back(plan(f.art + "/plans/X1/sub/script.json")); },
       "/plans/X1/sub/script.json"},
      {"an analysis whose result is a plan file of its own project",
       [&](const Fixture& f, Project& theirs) {
         theirs.assets[0].analyses.push_back(
             reference(zo_contracts::analysis::AnalysisTool::quality, f.art + "/plans/X1/song.json"));
       },
       "/plans/X1/song.json"},
      {"an asset whose thumbnail is another project's file",
       [&](const Fixture&, Project& theirs) { theirs.assets[0].thumbnail_path = "data/artifacts/Q/thumbs/a1.jpg"; },
       "data/artifacts/Q/thumbs/a1.jpg"},
      {"an asset whose proxy is another project's file",
       [&](const Fixture&, Project& theirs) {
         theirs.assets[1].proxy = zo_contracts::ProxyReference{"data/artifacts/Q/proxies/a2.mp4", 0, 1};
       },
       "data/artifacts/Q/proxies/a2.mp4"},
      {"a song whose file is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.bgm = song("data/artifacts/Q/bgm/s1/audio.wav", std::nullopt, std::nullopt);
       },
       "data/artifacts/Q/bgm/s1/audio.wav"},
      {"a staged song whose analysis is another project's beats",
       [&](const Fixture& f, Project& theirs) {
         theirs.staged_bgm = song(f.art + "/bgm/s1/audio.wav", std::nullopt, "data/artifacts/Q/bgm/s1/beats.json");
       },
       "data/artifacts/Q/bgm/s1/beats.json"},
      {"a song whose original file is another project's",
       [&](const Fixture& f, Project& theirs) {
         theirs.bgm = song(f.art + "/bgm/s1/audio.wav", "data/artifacts/Q/bgm/s1/song.mp3", std::nullopt);
       },
       "data/artifacts/Q/bgm/s1/song.mp3"},
      {"a sample whose picture is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.assets[0].samples.push_back({.asset_id = "a1", .image_path = "data/artifacts/Q/frames/f.jpg"});
       },
       "data/artifacts/Q/frames/f.jpg"},
      {"an analysis whose result is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.assets[0].analyses.push_back(
             reference(zo_contracts::analysis::AnalysisTool::quality, "data/artifacts/Q/quality/a1/r1/result.json"));
       },
       "data/artifacts/Q/quality/a1/r1/result.json"},
      {"person groups whose result is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.person_groups = reference(zo_contracts::analysis::AnalysisTool::person_groups,
                                          "data/artifacts/Q/person_groups/x/r1/result.json");
       },
       "data/artifacts/Q/person_groups/x/r1/result.json"},
      {"an export whose video is another project's",
       [&](const Fixture& f, Project& theirs) {
         theirs.exports.push_back({.run_id = "e1", .timeline_snapshot_path = f.art + "/exports/e1/timeline.json",
                                   .video_path = "data/artifacts/Q/exports/e1/video.mp4"});
       },
       "data/artifacts/Q/exports/e1/video.mp4"},
      {"an export whose timeline snapshot is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.exports.push_back({.run_id = "e1", .timeline_snapshot_path = "data/artifacts/Q/exports/e1/timeline.json"});
       },
       "data/artifacts/Q/exports/e1/timeline.json"},
      {"an export whose cut clip is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.exports.push_back({.run_id = "e1", .clips = {{.clip_id = "c1", .path = "data/artifacts/Q/cuts/c1.mp4"}}});
       },
       "data/artifacts/Q/cuts/c1.mp4"},
      {"a hand-off whose folder is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.handoffs.push_back({.run_id = "h1", .directory = "data/artifacts/Q/handoff/h1"});
       },
       "data/artifacts/Q/handoff/h1"},
      {"a hand-off whose XML is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.handoffs.push_back({.run_id = "h1", .xml_path = "data/artifacts/Q/handoff/h1/a.xml"});
       },
       "data/artifacts/Q/handoff/h1/a.xml"},
      {"a hand-off whose Premiere folder is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.handoffs.push_back({.run_id = "h1", .premiere_dir = "data/artifacts/Q/handoff/h1/p"});
       },
       "data/artifacts/Q/handoff/h1/p"},
      {"a hand-off whose CapCut folder is another project's",
       [&](const Fixture&, Project& theirs) {
         theirs.handoffs.push_back({.run_id = "h1", .capcut_dir = "data/artifacts/Q/handoff/h1/c"});
       },
       "data/artifacts/Q/handoff/h1/c"},
      {"a plan and a thumbnail in the project's own artifacts",
       [&](const Fixture& f, Project& theirs) {
         theirs.plans.push_back(plan(f.art + "/plans/X1/script.json"));
         theirs.assets[0].thumbnail_path = f.art + "/thumbs/a1.jpg";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write("config/paths.json", R"({"tasks": "data/tasks", "artifacts": "data/artifacts", "inbox": "data/inbox"})");
    const std::vector<std::string> others{"data/artifacts/Q/plans/X1/current-timeline.json",
                                          "data/artifacts/Q/plans/X1/script.json", "data/artifacts/Q/thumbs/a1.jpg",
                                          "data/artifacts/Q/proxies/a2.mp4"};
    for (const auto& other : others) f.write(other, "Q's own bytes");
    const Project scanned = f.load();
    Project theirs = scanned;
    theirs.name = "cloud trip";
    c.answer(f, theirs);
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      return reply_writing("s9", {{f.project_path, *zo_contracts::to_json(theirs)}});
    }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    const Project stored = f.load();
    if (c.foreign.empty()) {
      EXPECT_EQ(stored, theirs);
      EXPECT_TRUE(result->kept.empty());
    } else {
      EXPECT_EQ(stored, scanned);
      EXPECT_EQ(result->kept.size(), 1u);
      for (const auto& k : result->kept) {
        EXPECT_EQ(k.path, f.project_path);
        EXPECT_TRUE(k.details.ends_with(c.foreign)) << k.details;
      }
      EXPECT_NE(err.find("[sync] kept \"" + f.project_path + "\""), std::string::npos) << err;
    }
    // A save of this project's timeline goes to its current plan's folder, never another project's.
    auto root = zo_workflows::DataRoot::open(f.root);
    ASSERT_TRUE(root) << root.error().to_string();
    (void)zo_workflows::creative::mirror_active_timeline(*root, stored);
    for (const auto& other : others) EXPECT_EQ(zo_test::read_text(f.at(other)), "Q's own bytes") << other;
  }
}

// A project record the size of one the studio grows itself is taken; one past the bound of a
// record stays the service's copy and is named, and the project loads as it was.
TEST(CloudSync, AProjectRecordPastTheBoundIsKeptAsTheServicesCopy) {
  struct Case {
    std::string name;
    std::size_t assets;
    bool taken;
  };
  const Case cases[] = {
      {"10,000 analysed assets", 10000, true},
      {"past the bound", 24000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Project scanned = f.load();
    Project theirs = scanned;
    zo_test::add_analysed_assets(theirs, c.assets);
    for (auto& asset : theirs.assets)
      if (!scanned.find_asset(asset.id)) asset.source_path.clear();  // the service's assets have none here
    const std::string text = *zo_contracts::to_json(theirs);
    EXPECT_EQ(text.size() > (std::size_t{64} << 20), !c.taken) << text.size();
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      return reply_writing("s10", {{f.project_path, text}});
    }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    const Project stored = f.load();
    if (c.taken) {
      EXPECT_EQ(stored.assets.size(), theirs.assets.size());
      EXPECT_TRUE(result->kept.empty());
    } else {
      EXPECT_EQ(stored.assets.size(), scanned.assets.size());
      EXPECT_TRUE(stored == scanned);
      ASSERT_EQ(result->kept.size(), 1u);
      EXPECT_EQ(result->kept[0].path, f.project_path);
      EXPECT_EQ(result->kept[0].reason, "云端的项目记录过大，未采用");
      EXPECT_NE(err.find("[sync] kept \"" + f.project_path + "\""), std::string::npos) << err;
    }
  }
}

// Every text of a record the sync would take, whatever its field (one no reader knows too), is held
// to what a save here writes of it: a project's name to its bytes, a comment to its characters,
// every other text to the API's body; and a record holding a text past it stays this machine's
// copy, named by file and field, the project as small as it was. A text at its bound is taken.
TEST(CloudSync, ATextPastTheBoundOfItsSaveIsKeptAsThisMachinesCopy) {
  using zo_contracts::json::kApiBodyBytes;
  using zo_contracts::repair::PlanComments;
  using zo_contracts::repair::ShotComment;
  enum class File { project, comments, brief };
  struct Field {
    File file;
    std::string field;
    std::string at_bound;  // the longest text a save here writes there
  };
  std::string at_chars;
  for (std::size_t i = 0; i < zo_workflows::repair::kMaxCommentChars; ++i) at_chars += "评";
  const std::string body(kApiBodyBytes, 'x');
  std::vector<Field> fields = {
      {File::project, "name", std::string(zo_editor::project::kMaxProjectNameBytes, 'n')},
      {File::comments, "comments[1].text", at_chars},
      {File::brief, "intent", body},
      // A member no reader here knows, written as the service sends it.
      {File::brief, "zz_unknown", body},
      {File::project, "zz_unknown", body},
  };
  for (const auto* field :
       {"plans[0].brief.intent", "plans[0].brief.feedback", "plans[0].brief.clarifications[0].question",
        "plans[0].brief.clarifications[0].answer", "plans[0].brief.requirements[0].text",
        "plans[0].brief.requirements[0].edit_plan", "plans[0].questions[0]", "timeline.clips[0].id", "assets[0].name",
        "bgm.title", "bgm.lyrics.lines[0].text", "exports[0].run_id", "exports[0].clips[0].clip_id"})
    fields.push_back({File::project, field, body});
  struct Case {
    std::string name;
    const Field* at;
    std::function<std::string(const Field&)> text;
    bool taken;
  };
  std::vector<Case> cases;
  for (const auto& field : fields) {
    cases.push_back({"at the bound", &field, [](const Field& at) { return at.at_bound; }, true});
    cases.push_back({"one past it", &field, [](const Field& at) { return at.at_bound + "y"; }, false});
    cases.push_back(
        {"of 50 MiB", &field, [](const Field&) { return std::string(std::size_t{50} << 20, 'z'); }, false});
  }
  // A text is measured as read: escapes count as the bytes they stand for.
  cases.push_back({"written escaped, at the bound", &fields.back(),
                   [](const Field&) { return std::string(kApiBodyBytes, '\x01'); }, true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.at->field + ": " + c.name);
    Fixture f;
    const std::string comments_path = f.art + "/plans/r/comments.json";
    const std::string brief_path = f.art + "/plans/r/brief.json";
    ASSERT_TRUE(zo_editor::project::update_project(*f.store, f.id, [&](Project& p) -> Result<void> {
      p = texts::rich(f);
      return {};
    }));
    const Project scanned = f.load();
    auto comment = [](std::string id, std::string text) {
      ShotComment made;
      made.id = std::move(id);
      made.beat_id = "b1";
      made.text = std::move(text);
      return made;
    };
    const std::string local_comments = *zo_contracts::to_json(PlanComments{{comment("c0", "here")}});
    const std::string local_brief = *zo_contracts::to_json(scanned.plans[0].brief);
    f.write(comments_path, local_comments);
    f.write(brief_path, local_brief);
    const auto [path, local_text] = [&]() -> std::pair<std::string, std::string> {
      switch (c.at->file) {
        case File::project:
          return {f.project_path, zo_test::read_text(f.at(f.project_path))};
        case File::comments:
          return {comments_path, local_comments};
        case File::brief:
          return {brief_path, local_brief};
      }
      return {};
    }();
    Value theirs = json(local_text);
    if (c.at->file == File::comments)
      theirs.find("comments")->push(*zo_contracts::to_json_value(comment("c1", "there")));
    texts::set(theirs, c.at->field, c.text(*c.at));
    const std::string text = *zo_contracts::json::write_value(theirs);
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) { return reply_writing("s11", {{path, text}}); }));
    cloud.keep_bodies(false);
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    auto listed = f.store->list();
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u);
    const std::string stored = zo_test::read_text(f.at(path));
    if (c.taken) {
      for (const auto& k : result->kept) ADD_FAILURE() << k.reason << " " << k.details;
      if (c.at->file == File::project) {
        EXPECT_TRUE(f.load() == *zo_contracts::from_json<Project>(text));
      } else {
        EXPECT_TRUE(stored == text) << stored.size();
      }
      continue;
    }
    EXPECT_TRUE(f.load() == scanned);
    EXPECT_EQ(listed->front().name, scanned.name);
    EXPECT_TRUE(stored == local_text) << stored.size();
    // What an open of the project answers, and its file.
    EXPECT_LT((*f.store->load_text(f.id))->size(), std::size_t{64} << 10);
    EXPECT_LT(fs::file_size(f.at(f.project_path)), std::size_t{64} << 10);
    EXPECT_EQ(result->kept.size(), 1u);
    if (result->kept.size() != 1) continue;
    EXPECT_EQ(result->kept[0].path, path);
    EXPECT_EQ(result->kept[0].reason, "云端的文件超出记录的上限，未采用");
    // A plan's file past the bytes of a record is named by its size before its texts are looked at.
    const bool past_record = c.at->file != File::project && text.size() > zo_contracts::json::kRecordBytes;
    const std::string named = past_record ? fmt::format("{} bytes", text.size()) : c.at->field + ": ";
    EXPECT_TRUE(result->kept[0].details.starts_with(named)) << result->kept[0].details;
    EXPECT_NE(err.find("[sync] kept \"" + path + "\""), std::string::npos) << err;
    EXPECT_LT(err.size(), std::size_t{64} << 10);
  }
}

TEST(CloudSync, ALocalEditHoldingTheWriteLockIsNotLost) {
  Fixture f;
  Project theirs = f.load();
  theirs.name = "cloud trip";
  std::thread local_edit;
  zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
    // A local edit takes the project write lock before the reply arrives and keeps it a while.
    std::promise<void> locked;
    local_edit = std::thread([&] {
      EXPECT_TRUE(zo_editor::project::update_project(*f.store, f.id, [&](Project& p) -> Result<void> {
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.exports.push_back({.run_id = "e1"});
        return {};
      }));
    });
    locked.get_future().wait();
    return reply_writing("s7", {{f.project_path, *zo_contracts::to_json(theirs)}});
  }));
  auto [result, err] = run_sync(f, cloud);
  local_edit.join();
  ASSERT_TRUE(result) << result.error().to_string();
  const Project stored = f.load();
  EXPECT_EQ(stored.name, "cloud trip");
  ASSERT_EQ(stored.exports.size(), 1u);
  EXPECT_EQ(stored.exports[0].run_id, "e1");
}

namespace gate {

// The object `doc` with one more member, an unknown one: `extra` as JSON text.
std::string with_member(std::string_view doc, std::string_view extra) {
  std::string out(doc);
  const auto open = out.find('{');
  const bool empty = out.find_first_not_of(" \n", open + 1) == out.find('}', open);
  out.insert(open + 1, "\"zz_unknown\":" + std::string(extra) + (empty ? "" : ","));
  return out;
}

std::string nested(int depth, std::string_view inner) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  out += inner;
  for (int i = 0; i < depth; ++i) out += '}';
  return out;
}

// A plan's song in the array form every record reader takes: its fields in order.
std::string song_array(std::string_view file) {
  return R"(["s1","file","t",null,[],1000000,")" + std::string(file) + R"(",null,null,null])";
}

template <class T>
std::string object_of(const T& record) {
  return *zo_contracts::to_json(record);
}

}  // namespace gate

TEST(CloudSync, EveryFileIsReadAsItsRecordBeforeItIsWritten) {
  const std::string q_song = "data/artifacts/Q/bgm/s1/audio.wav";
  auto song = [](std::string file) {
    zo_contracts::bgm::BgmAsset s;
    s.id = "s1";
    s.title = "t";
    s.duration_us = 1'000'000;
    s.file = std::move(file);
    return gate::object_of(s);
  };
  std::string many = "[0";
  for (int i = 0; i < 500'001; ++i) many += ",0";
  many += "]";
  const std::string deep = gate::nested(200, "0");

  struct Kind {
    std::string file;  // below the project's artifacts, or "project.json"
    std::string object;
  };
  const Kind kinds[] = {
      {"plans/r1/song.json", ""},  // filled in below with a song of the project
      {"plans/r1/brief.json", gate::object_of(zo_contracts::creative::CreativeBrief{})},
      {"plans/r1/script.json", gate::object_of(zo_contracts::creative::CreativeScript{})},
      {"plans/r1/fill.json", gate::object_of(zo_contracts::creative::ScriptFill{})},
      {"plans/r1/review.json", gate::object_of(zo_contracts::creative::PlanReview{})},
      {"plans/r1/comments.json", gate::object_of(zo_contracts::repair::PlanComments{})},
      {"plans/r1/applied-timeline.json", gate::object_of(zo_contracts::Timeline{})},
      {"plans/r1/current-timeline.json", gate::object_of(zo_contracts::Timeline{})},
      {"plans/r1/effect-report.json", R"({"effects":[]})"},
      {"quality/a1/r1/result.json", gate::object_of(zo_contracts::analysis::AnalysisDocument{})},
      {"bgm/s1/beats.json", gate::object_of(zo_contracts::bgm::BeatAnalysis{})},
      {"bgm/s1/meta.json", R"({"shareUrl":"https://example.com/x"})"},
  };
  struct Row {
    std::string name;
    std::string file;
    std::string text;
    bool written;
  };
  std::vector<Row> rows;
  for (const auto& k : kinds) {
    const std::string object = k.object.empty() ? song("@art/bgm/s1/audio.wav") : k.object;
    rows.push_back({"object", k.file, object, true});
    rows.push_back({"deep unknown member", k.file, gate::with_member(object, deep), false});
    rows.push_back({"over the value bound", k.file, gate::with_member(object, many), false});
    rows.push_back({"not its record", k.file, "[\"x\", 1, true, null, {}]",
                    k.file.ends_with("meta.json") || k.file.ends_with("effect-report.json")});
  }
  // The song names files: its own paths are checked in every form it reads in.
  rows.push_back({"song: a path inside the project, array form", "plans/r1/song.json",
                  gate::song_array("@art/bgm/s1/audio.wav"), true});
  rows.push_back({"song: a path outside the project", "plans/r1/song.json", song(q_song), false});
  rows.push_back(
      {"song: a path outside the project, array form", "plans/r1/song.json", gate::song_array(q_song), false});
  rows.push_back({"song: a path outside the project, deep unknown member", "plans/r1/song.json",
                  gate::with_member(song(q_song), gate::nested(130, "{\"file\":\"" + q_song + "\"}")), false});
  // A review's findings cite still frames, a visual result its context file: files of the project.
  auto review = [](std::string frame) {
    zo_contracts::creative::ReviewIssue issue;
    issue.detail = "d";
    issue.frames = {"@art/plans/r1/review-frames/cut-0.jpg", std::move(frame)};
    zo_contracts::creative::PlanReview r;
    r.issues.push_back(std::move(issue));
    return gate::object_of(r);
  };
  auto visual = [](std::string context) {
    zo_contracts::analysis::AnalysisDocument d;
    d.tool = zo_contracts::analysis::AnalysisTool::visual;
    zo_contracts::visual::VisualResult r;
    r.context_reference = std::move(context);
    d.data = std::move(r);
    return gate::object_of(d);
  };
  rows.push_back({"review: its frames inside the project", "plans/r1/review.json",
                  review("@art/plans/r1/review-frames/cut-1.jpg"), true});
  rows.push_back({"review: a frame outside the project", "plans/r1/review.json",
                  review("data/artifacts/Q/plans/r1/review-frames/cut-1.jpg"), false});
  rows.push_back({"visual result: its context inside the project", "visual/a1/r1/result.json",
                  visual("@art/visual/a1/r1/context.json"), true});
  rows.push_back({"visual result: its context outside the project", "visual/a1/r1/result.json",
                  visual("data/artifacts/Q/visual/a1/r1/context.json"), false});
  // Data nothing reads as a record passes as it is.
  rows.push_back({"data: deep", "plans/r1/notes.json", deep, true});

  for (const auto& r : rows) {
    SCOPED_TRACE(r.file + ": " + r.name);
    Fixture f;
    hold_songs_and_groups(f);
    std::string text = r.text;
    for (auto at = text.find("@art"); at != std::string::npos; at = text.find("@art")) text.replace(at, 4, f.art);
    const std::string path = f.art + "/" + r.file;
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) { return reply_writing("s7", {{path, text}}); }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    if (r.written) {
      EXPECT_EQ(zo_test::read_text(f.at(path)), text);
      for (const auto& k : result->kept) ADD_FAILURE() << k.reason << " " << k.details;
    } else {
      EXPECT_FALSE(fs::exists(f.at(path)));
      ASSERT_EQ(result->kept.size(), 1u);
      EXPECT_EQ(result->kept[0].path, path);
      EXPECT_FALSE(result->kept[0].reason.empty());
      EXPECT_NE(err.find("[sync] kept \"" + path + "\""), std::string::npos) << err;
    }
  }
}

TEST(CloudSync, APlanSongNamingAnotherProjectInAnyFormIsKeptAndNeverStaged) {
  const std::string q_song = "data/artifacts/Q/bgm/s1/audio.wav";
  zo_contracts::bgm::BgmAsset theirs_song;
  theirs_song.id = "s1";
  theirs_song.title = "Q's song";
  theirs_song.duration_us = 1'000'000;
  theirs_song.file = q_song;
  const std::string object = *zo_contracts::to_json(theirs_song);
  const std::pair<std::string, std::string> forms[] = {
      {"array form", gate::song_array(q_song)},
      {"deep unknown member", gate::with_member(object, gate::nested(130, "{\"file\":\"" + q_song + "\"}"))},
  };
  for (const auto& [name, text] : forms) {
    SCOPED_TRACE(name);
    Fixture f;
    f.write(q_song, "Q's own bytes");
    Project theirs = f.load();
    zo_contracts::creative::PlanRecord plan;
    plan.run_id = "r1";
    plan.status = zo_contracts::creative::PlanStatus::draft;
    plan.script_path = f.art + "/plans/r1/script.json";
    theirs.plans.push_back(plan);
    const std::string song_path = f.art + "/plans/r1/song.json";
    zo_test::FakeCloud cloud(service([&](int, const CloudRequest&) {
      return reply_writing(
          "s6", {{f.project_path, *zo_contracts::to_json(theirs)},
                 {f.art + "/plans/r1/script.json", gate::object_of(zo_contracts::creative::CreativeScript{})},
                 {song_path, text}});
    }));
    auto [result, err] = run_sync(f, cloud);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(fs::exists(f.at(song_path)));
    EXPECT_TRUE(kept(*result, song_path));
    auto staged = zo_workflows::bgm::use_original_song(*f.store, f.id, "r1");
    if (staged) {
      ASSERT_TRUE(staged->staged_bgm);
      EXPECT_FALSE(staged->staged_bgm->file.starts_with("data/artifacts/Q/"));
    }
    const Project stored = f.load();
    EXPECT_FALSE(stored.staged_bgm && stored.staged_bgm->file.starts_with("data/artifacts/Q/"));
    EXPECT_EQ(zo_test::read_text(f.at(q_song)), "Q's own bytes");
  }
}

}  // namespace

// What one sync sends: a service that asks for every file in every round gets each file once (a
// file changed since it went goes again), and a sync past the bounds of a round or of the whole
// sync ends before that round is sent.
TEST(CloudSync, EachFileGoesOnceAndWhatASyncSendsIsBounded) {
  using zo_workflows::cloud::client::ScopedSendBounds;
  constexpr std::size_t kFiles = 3, kFileBytes = 100000;
  struct Case {
    std::string name;
    std::size_t round_bound, sync_bound;
    bool one_file_a_round;  // the service asks for one new file a round (else all, every round)
    bool change_after_sent;
    std::string failure;  // "" when the sync succeeds; else the part of the details expected
    std::size_t rounds;   // rounds the service sees
  };
  const std::size_t large = std::size_t{1} << 30;
  const Case cases[] = {
      {"every file asked every round", large, large, false, false, "", 4},
      {"a file changed after it went", large, large, false, true, "", 4},
      {"one round past its bound", kFileBytes * 2, large, false, false, "in one round; at most 200000 bytes", 1},
      {"the rounds past the sync's bound", large, kFileBytes * 5 / 2, true, false,
       "in one sync; at most 250000 bytes", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < kFiles; ++i) {
      paths.push_back(fmt::format("{}/plans/r{}/script.json", f.art, i));
      f.write(paths.back(), fmt::format(R"({{"n":{},"pad":"{}"}})", i, std::string(kFileBytes, 'a')));
    }
    const std::string changed = fmt::format(R"({{"n":"changed","pad":"{}"}})", std::string(kFileBytes, 'b'));
    ScopedSendBounds bounds({c.round_bound, c.sync_bound});
    zo_test::FakeCloud cloud(service([&](int n, const CloudRequest&) {
      if (n == 3) return json(R"({"sync_id":"s"})");
      if (n == 1 && c.change_after_sent) f.write(paths[0], changed);
      Value need = Value::array();
      for (std::size_t i = 0; i < kFiles; ++i)
        if (!c.one_file_a_round || i == static_cast<std::size_t>(n)) need.push(paths[i]);
      Value reply = Value::object();
      reply.set("need", need);
      return reply;
    }));

    auto [result, err] = run_sync(f, cloud);
    const auto rounds = cloud.requests_to(sync_target(f));
    EXPECT_EQ(rounds.size(), c.rounds);
    if (!c.failure.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, "cloud_error");
      EXPECT_EQ(result.error().message, "一次同步要发送给云端的文件过多");
      EXPECT_NE(result.error().details.value_or("").find(c.failure), std::string::npos)
          << result.error().details.value_or("");
      for (const auto& r : rounds) EXPECT_LE(r.body.size(), std::min(c.round_bound, c.sync_bound));
      EXPECT_TRUE(cloud.requests_to("/v1/sync/ack").empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    // Which files each round carried, and with what text.
    std::vector<Value> contents;
    for (const auto& r : rounds) contents.push_back(r.json()["contents"]);
    EXPECT_EQ(contents[0], Value::object());
    ASSERT_EQ(contents[1].as_object().size(), kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) EXPECT_NE(contents[1].find(paths[i]), nullptr) << paths[i];
    Value again = Value::object();
    if (c.change_after_sent) again.set(paths[0], changed);
    EXPECT_EQ(contents[2], again);
    EXPECT_EQ(contents[3], Value::object());
    EXPECT_EQ(rounds[3].json()["manifest"][paths[0]].as_string(),
              zo_workflows::cloud::sync::digest(zo_test::read_text(f.at(paths[0]))));
    EXPECT_NE(err.find(fmt::format(" sent_files={} ", kFiles + (c.change_after_sent ? 1 : 0))), std::string::npos)
        << err;
  }
}

// A service that asks for every file in every round: the sync holds about what it sends once, not
// a copy of every file per round (the fake service's own copy of each body included).
TEST(CloudSync, ASyncHoldsWithinThreeTimesWhatItSends) {
  constexpr std::size_t kFiles = 16, kFileBytes = std::size_t{4} << 20;
  Fixture f;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kFiles; ++i) {
    paths.push_back(fmt::format("{}/plans/r{}/script.json", f.art, i));
    f.write(paths.back(), fmt::format(R"({{"n":{},"pad":"{}"}})", i, std::string(kFileBytes, 'a')));
  }
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  zo_test::FakeCloud cloud(service([&, sent](int n, const CloudRequest& r) {
    *sent += r.body.size();
    if (n == 3) return json(R"({"sync_id":"s"})");
    Value need = Value::array();
    for (const auto& path : paths) need.push(path);
    Value reply = Value::object();
    reply.set("need", need);
    return reply;
  }));
  cloud.keep_bodies(false);
  const auto client = CloudClient::make(cloud.url(), "tok");
  Result<SyncOutcome> result = SyncOutcome{};
  testing::internal::CaptureStderr();
  const auto growth = zo_test::peak_growth_kib([&] { result = client.sync(*f.store, f.id); });
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().to_string();
  if (!growth) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  EXPECT_GE(sent->load(), kFiles * kFileBytes);
  EXPECT_LT(sent->load(), kFiles * kFileBytes * 5 / 4);  // each file once
  EXPECT_LE(static_cast<std::size_t>(*growth) * 1024, 3 * sent->load())
      << *growth << " KiB for " << sent->load() << " bytes sent";
}

namespace {

// The first sync round of a project held by the service until the test lets it go (or a minute
// passes); every later one answered at once.
struct HeldFirstSync {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> rounds{0};
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  zo_test::FakeCloud::Handler handler() {
    return [this](const CloudRequest& r) {
      if (r.target == "/v1/sync/ack") return CloudReply::json(Value::object());
      if (r.target.ends_with("/sync")) {
        if (rounds++ == 0) {
          std::unique_lock lock(mutex);
          cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
        }
        return CloudReply::json(json(R"({"sync_id":"s1"})"));
      }
      return CloudReply::error(404, "not_found", "no such endpoint");
    };
  }
};

}  // namespace

// Callers that find the project's sync held by the service wait for it no longer than their bounds:
// one past the count is answered at once, one past the time when it passes, one whose client has
// gone as it goes; the others still share the next sync once the held one ends.
TEST(CloudSync, AWaitForTheSyncInProgressEndsAtItsBoundsAndWhenItsClientHasGone) {
  using zo_workflows::cloud::client::ScopedWaitBounds;
  using zo_workflows::cloud::client::WaitBounds;
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    WaitBounds bounds;
    std::size_t waiters;
    bool gone;  // each waiter's client goes once it has asked
    std::string code;  // of the one that ends while the sync is held
  };
  const Case cases[] = {
      {"one more than the count", {10min, 1}, 2, false, "cloud_unavailable"},
      {"past the time", {200ms, 16}, 1, false, "cloud_unavailable"},
      {"its client gone", {10min, 16}, 1, true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    HeldFirstSync held;
    zo_test::FakeCloud cloud(held.handler());
    const ScopedWaitBounds bounds(c.bounds);
    const auto client = CloudClient::make(cloud.url(), "tok");
    struct Waiter {
      std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
      std::future<Result<SyncOutcome>> result;
    };
    auto first = std::async(std::launch::async, [&] { return client.sync(*f.store, f.id); });
    ASSERT_TRUE(zo_test::eventually([&] { return held.rounds.load() >= 1; }, 30));
    std::vector<Waiter> waiters(c.waiters);
    for (auto& w : waiters)
      w.result = std::async(std::launch::async, [&client, &f, gone = w.gone] {
        const zo_basics::ScopedCaller caller(gone);
        return client.sync(*f.store, f.id);
      });
    if (c.gone)
      for (auto& w : waiters) w.gone->store(true);
    // One waiter ends while the service still holds the sync; the others wait on.
    const auto ready = [](const Waiter& w) { return w.result.wait_for(0s) == std::future_status::ready; };
    const bool ended = zo_test::eventually([&] { return std::ranges::any_of(waiters, ready); }, 20);
    const auto early = std::ranges::count_if(waiters, ready);
    const int rounds_while_held = held.rounds.load();
    held.release();
    ASSERT_TRUE(first.get().has_value());
    EXPECT_TRUE(ended);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(rounds_while_held, 1);
    // The one that ended early with its error, every other one with the next sync.
    std::size_t refused = 0;
    for (auto& w : waiters) {
      auto r = w.result.get();
      if (r) continue;
      ++refused;
      EXPECT_EQ(r.error().code, c.code) << r.error().to_string();
      if (c.code == "cloud_unavailable") {
        EXPECT_EQ(r.error().message, "这个项目的云端同步正忙，请稍后再试");
      }
    }
    EXPECT_EQ(refused, 1u);
    // Nothing is left waiting or due: the next caller runs a sync of its own.
    const int before = held.rounds.load();
    EXPECT_TRUE(client.sync(*f.store, f.id).has_value());
    EXPECT_EQ(held.rounds.load(), before + 1);
  }
}
