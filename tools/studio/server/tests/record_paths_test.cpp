// Files that a project record names in another project's folder, whoever wrote the record: what
// the studio's own routes read of them is nothing (left out, as a file that cannot be read is),
// and the other project's files stay as they were.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "zo_basics/digest.hpp"
#include "zo_memory/interactions.hpp"
#include "zo_studio/edits_after_plan.hpp"
#include "zo_studio/search.hpp"
#include "zo_test/data_root.hpp"

namespace {

namespace fs = std::filesystem;
using zo_contracts::Project;

// Two projects in one data root: "mine" is the record under test, and the other is known just by
// its id and folder.
struct TwoProjects {
  zo_test::TempDir root;
  // Built from root, so it has to be declared after it.
  zo_studio::AppState state = make(root);
  // A copy of the created record. Changes to it reach the disk only through save.
  Project mine;
  std::string other_id;

  static zo_studio::AppState make(const zo_test::TempDir& root) {
    zo_test::write_paths(root.path);
    return *zo_studio::AppState::make(root.path);
  }

  TwoProjects() {
    auto p = state.editor.create(zo_contracts::CreateProject{"mine", {1920, 1080, {30, 1}}});
    auto q = state.editor.create(zo_contracts::CreateProject{"other", {1920, 1080, {30, 1}}});
    EXPECT_TRUE(p && q);
    mine = *p;
    other_id = q->id;
  }

  // Relative to the data root, the form in which the tests put a path into a record.
  std::string theirs(const std::string& name) const { return "data/artifacts/" + other_id + "/" + name; }
  void write_theirs(const std::string& name, const std::string& text) const {
    zo_test::write_text(root.path / theirs(name), text);
  }
  // A failed ASSERT leaves only this function; the calling test runs on and is marked as failed.
  void save(const Project& p) const { ASSERT_TRUE(state.editor.write_json(*state.editor.task_path(p.id), p)); }

  // Maps each file's path to its SHA-256, so a file added, removed or changed makes two snapshots
  // differ. The folder must exist, or the iterator throws; the caller writes a file there first.
  std::map<std::string, std::string> their_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path / "data" / "artifacts" / other_id))
      if (e.is_regular_file()) out[e.path().string()] = zo_basics::file_sha256_hex(e.path()).value();
    return out;
  }
};

TEST(FilesOfAnotherProject, LeftOutByTheStudiosReaders) {
  struct Row {
    const char* name;
    std::function<void(TwoProjects&)> check;
  };
  const std::vector<Row> rows = {
      {"the applied timeline a timeline save compares with",
       [](TwoProjects& t) {
         zo_contracts::Timeline applied;
         applied.project_id = t.other_id;
         zo_contracts::Clip clip;
         clip.id = "their-clip";
         clip.asset_id = "their-asset";
         clip.source_out_us = 1'000'000;
         applied.clips.push_back(clip);
         // Only the applied timeline is written; the script.json that the plan names beside it
         // does not exist. The timeline holds a clip that "mine" does not have, so a comparison
         // with it would find a difference.
         t.write_theirs("plans/theirs/applied-timeline.json", *zo_contracts::to_json(applied));
         zo_contracts::creative::PlanRecord plan;
         plan.run_id = "mine";
         plan.status = zo_contracts::creative::PlanStatus::confirmed;
         plan.script_path = t.theirs("plans/theirs/script.json");
         // The plan is confirmed and has an applied version, so it looks like one with edits to
         // compare.
         plan.applied_timeline_version = 1;
         t.mine.plans.push_back(plan);
         t.save(t.mine);
         // Taken after the setup has written its file, so a later difference can come only from
         // the call under test.
         const auto before = t.their_files();
         zo_studio::record_edits_after_plan(t.state, t.mine);
         auto memory = zo_memory::Interactions::open(t.root.path, t.mine.id);
         ASSERT_TRUE(memory);
         // No recorded interaction means that the foreign timeline was not used for a comparison.
         EXPECT_TRUE(memory->read().empty());
         EXPECT_EQ(t.their_files(), before);
       }},
      {"the visual result a search's fingerprint reads",
       [](TwoProjects& t) {
         t.write_theirs("understanding/a1/v1/result.json", "{}");
         // The asset's own source is a real file in the data root; only the analysis result points
         // into the other project.
         zo_test::write_text(t.root.path / "footage" / "a.mov", "bytes");
         zo_contracts::MediaAsset a;
         a.id = "a1";
         a.name = "a.mov";
         a.source_path = (t.root.path / "footage" / "a.mov").string();
         a.analyses.push_back({zo_contracts::analysis::AnalysisTool::visual, "v1",
                               t.theirs("understanding/a1/v1/result.json"), std::nullopt,
                               zo_contracts::json::Value::object()});
         t.mine.assets.push_back(a);
         auto before = zo_studio::search::fingerprint(t.state, t.mine);
         // The foreign path does not make the fingerprint fail as a whole: there is still a value
         // to compare.
         ASSERT_TRUE(before);
         // The other project's file changes: this project's results stay as they were.
         t.write_theirs("understanding/a1/v1/result.json", R"({"changed": "by the other project"})");
         // Equal values although the named file has new content, so that content does not enter
         // the fingerprint.
         EXPECT_EQ(zo_studio::search::fingerprint(t.state, t.mine), before);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // New projects for each row, so the plan or asset one row adds does not reach the next.
    TwoProjects t;
    row.check(t);
  }
}

}  // namespace
