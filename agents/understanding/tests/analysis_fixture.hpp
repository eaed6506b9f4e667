/*
 * Gives each test a data root of its own with one project in it, and short ways to fill and read
 * it. Only the root path and the project id are kept in memory: the accessors open the editor, the
 * files or the project anew on each call and so see what is on disk. The usual path is
 * add_asset(), then document() to build an analysis, then store() to write it. The test itself
 * attaches the returned reference to its asset or project.
 */
#pragma once
// Test support: a temp data root with one project, assets added straight to "project.json", and
// stored analysis documents with their references.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "zo_basics/analysis_document_ext.hpp"
#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/analysis/summary.hpp"
#include "zo_contracts/project.hpp"
#include "zo_editor/project.hpp"
#include "zo_editor/project_update.hpp"
#include "zo_media/ffmpeg_backend.hpp"
#include "zo_media/files.hpp"
#include "zo_observability/files.hpp"
#include "zo_observability/run_log.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_understanding_agent/analysis_current.hpp"

namespace zo_understanding_agent_test {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::MediaAsset;
using zo_contracts::Project;
using zo_contracts::analysis::AnalysisData;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::SourceSignature;
using zo_test::read_text;
using zo_test::write_text;

// A parse failure is recorded without ending the test; the caller then goes on with a default
// value.
inline json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Extends the data root of the same name in zo_test, whose `path` is already set when `root`
// copies it.
struct DataRoot : zo_test::DataRoot {
  fs::path root = path;
  // Stays empty if the project could not be created; the methods below that take the project need
  // it set.
  std::string project_id;

  DataRoot() {
    auto project = editor().create(zo_contracts::CreateProject{"trip", {1920, 1080, {30, 1}}});
    EXPECT_TRUE(project) << project.error().to_string();
    if (project) project_id = project->id;
  }

  zo_editor::project::Editor editor() const {
    auto e = zo_editor::project::Editor::make(root);
    EXPECT_TRUE(e) << e.error().to_string();
    return *e;
  }
  zo_media::files::MediaFiles files() const {
    auto f = zo_media::files::MediaFiles::open(root);
    EXPECT_TRUE(f) << f.error().to_string();
    return *f;
  }
  // Returns a copy, so edits to it do not reach the file; change() is the way to save them.
  Project project() const {
    auto p = editor().load(project_id);
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? *p : Project{};
  }
  fs::path project_file() const { return *editor().task_path(project_id); }
  fs::path artifacts() const { return root / "data" / "artifacts" / project_id; }

  // ASSERT leaves only this function, so after a failed update the caller carries on. It also
  // needs the void return type.
  void change(const std::function<void(Project&)>& f) const {
    auto r = zo_editor::project::update_project(editor(), project_id, [&](Project& p) -> zo_contracts::Result<void> {
      f(p);
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // An asset of `file` with its current signature (probed when `probe`), appended to the project.
  MediaAsset add_asset(const std::string& id, const fs::path& file, bool probe = false) const {
    MediaAsset asset;
    asset.id = id;
    asset.name = file.filename().string();
    asset.source_path = file.string();
    // Taken with the same function that the tests examine, so a document stored for this asset
    // matches the file until one of them changes.
    auto sig = zo_understanding_agent::analysis::source_signature(file);
    EXPECT_TRUE(sig) << sig.error().to_string();
    if (sig) {
      asset.source_size = sig->size;
      asset.source_modified_ms = sig->modified_ms;
    }
    // Without a probe `info` keeps its defaults, which spares tests with a dummy text file from
    // failing in ffmpeg.
    if (probe) {
      zo_media::FfmpegBackend backend;
      auto info = backend.probe(file);
      EXPECT_TRUE(info) << info.error().to_string();
      if (info) asset.info = *info;
    }
    // The project gets its own copy. Analyses added later to the returned asset are not in
    // "project.json" unless the test saves them with change().
    change([&](Project& p) { p.assets.push_back(asset); });
    return asset;
  }

  // Stores `doc` as "<tool>/<asset>/<run>/result.json" and returns its reference, which carries the
  // document's source and parameters.
  AnalysisReference store(const AnalysisDocument& doc, const std::string& folder_asset = "project") const {
    // A document without an asset id goes under `folder_asset`, so run g1 of project-wide groups
    // ends in "project/g1".
    const fs::path folder = artifacts() / std::string(zo_contracts::analysis::tool_name(doc.tool)) /
                            doc.asset_id.value_or(folder_asset) / doc.run_id;
    auto w = zo_basics::write_analysis_document(folder, doc);
    EXPECT_TRUE(w) << w.error().to_string();
    // Turns the full path into one relative to the data root, the form that a reference holds and
    // that tests join to `root` again.
    auto ref = files().artifact_reference(folder / "result.json");
    EXPECT_TRUE(ref) << ref.error().to_string();
    return AnalysisReference{doc.tool, doc.run_id, ref.value_or(""), doc.source, doc.parameters};
  }

  // A running run of the project and its log.
  zo_observability::RunLog run(const std::string& run_id) const {
    auto files = zo_observability::files::RunFiles::open(root);
    EXPECT_TRUE(files) << files.error().to_string();
    zo_contracts::RunRecord record;
    record.id = run_id;
    record.task_id = project_id;
    record.operation = "analysis";
    record.status = zo_contracts::RunStatus::running;
    record.stage = "starting";
    // The record is saved before the log is handed out, so the log refers to a run that already
    // exists on disk.
    EXPECT_TRUE(files->save_run(record));
    return zo_observability::RunLog(*files, run_id);
  }
  // What a client polling the run reads once the run ends with `summary` as the studio ends it:
  // the record's "warnings" and its result's "warnings".
  std::pair<json::Value, json::Value> warnings_seen(const zo_observability::RunLog& log,
                                                    const zo_contracts::analysis::AnalysisSummary& summary) const {
    auto result = zo_contracts::to_json_value(summary);
    EXPECT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(log.finish(std::move(result)));
    // Opens the run files again and does not reuse the log, so the warnings come from what was
    // really written.
    auto record = zo_observability::files::RunFiles::open(root)->read_run(log.run_id());
    EXPECT_TRUE(record) << record.error().to_string();
    if (!record || !record->result) return {};
    auto warnings = zo_contracts::to_json_value(record->warnings);
    // find() gives a null pointer when the result has no such key; the caller then gets a default
    // value.
    const json::Value* in_result = record->result->find("warnings");
    return {warnings ? *warnings : json::Value(), in_result ? *in_result : json::Value()};
  }
  std::vector<json::Value> events(const std::string& run_id) const {
    std::vector<json::Value> out;
    std::istringstream in(read_text(root / "data" / "runs" / run_id / "events.jsonl"));
    // One JSON value per line, in file order. The final line break adds no empty entry, but a
    // blank line in between would be reported by parse().
    for (std::string line; std::getline(in, line);) out.push_back(parse(line));
    return out;
  }
};

// A document of `tool` for the asset with the given data; versions as a current local result of
// ffmpeg "ff-1" would carry.
inline AnalysisDocument document(AnalysisTool tool, const MediaAsset& asset, const std::string& run_id,
                                 json::Value parameters, AnalysisData data) {
  AnalysisDocument doc = zo_basics::make_analysis_document(tool, &asset, run_id, std::move(parameters), std::move(data));
  // A person result gets no ffmpeg version here; its tests add model versions instead.
  if (tool != AnalysisTool::person) doc.versions["ffmpeg"] = "ff-1";
  // These names must equal the ones that the program currently expects. If an algorithm gets a new
  // version, they have to follow, or rows that expect a current result find none.
  if (tool == AnalysisTool::temporal) doc.versions["algorithm"] = "cuts-v2";
  if (tool == AnalysisTool::quality) doc.versions["algorithm"] = "quality-v2";
  return doc;
}

}  // namespace zo_understanding_agent_test
