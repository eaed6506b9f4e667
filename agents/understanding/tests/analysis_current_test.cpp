/*
 * Checks which stored analysis results still count as current and which status each tool then gets
 * in a visual context. Each test loops over a table of rows: a row describes one situation, and
 * the loop makes the call and compares the outcome. Documents are written to disk, while their
 * references sit on a local MediaAsset handed to the code under test, so a row can spoil the
 * reference, the document or a file beside it on its own. The last test moves a stored run into a
 * second project's folder and expects every reader listed there to turn it away.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "analysis_fixture.hpp"
#include "zo_test/fifo.hpp"
#include "zo_understanding_agent/analysis_current.hpp"
#include "zo_understanding_agent/analysis_local.hpp"

namespace {

using namespace zo_understanding_agent_test;
using namespace zo_understanding_agent::analysis;
using zo_contracts::analysis::AnalysisRequest;
using zo_contracts::analysis::PersonGroupsResult;
using zo_contracts::analysis::PersonResult;
using zo_contracts::analysis::QualityResult;
using zo_contracts::analysis::ShakeResult;
using zo_contracts::analysis::TemporalResult;
using zo_contracts::visual::VisualDependencyStatus;

TEST(SourceSignature, SizeAndMillisecondsOrTheRefusal) {
  zo_test::TempDir dir;
  const fs::path file = dir.path / "clip.mp4";
  write_text(file, "12345");
  // One nanosecond short of 124 ms: the expected 1'700'000'000'123 proves that the fraction is cut
  // off, since rounding would give 124. utimensat takes the access time first and the modification
  // time second.
  const struct timespec times[2] = {{1'700'000'000, 123'999'999}, {1'700'000'000, 123'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  fs::create_symlink(file, dir.path / "link.mp4");
  const fs::path before = dir.path / "old.mp4";
  write_text(before, "x");
  // Five seconds before the epoch. The row expects a modification time of 0 instead of an error,
  // while the size of 1 byte is still reported.
  const struct timespec old[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, before.c_str(), old, 0), 0);

  struct Row {
    std::string label;
    fs::path path;
    // Empty means that the call must be refused with `code`; otherwise `code` is not looked at.
    std::optional<SourceSignature> signature;
    std::string code;
  };
  const Row rows[] = {
      {"file", file, SourceSignature{5, 1'700'000'000'123}, ""},
      {"link followed", dir.path / "link.mp4", SourceSignature{5, 1'700'000'000'123}, ""},
      {"missing", dir.path / "gone.mp4", std::nullopt, "source_missing"},
      // Unknown, as the import records it: the clip stays usable.
      {"before 1970", before, SourceSignature{1, 0}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto sig = source_signature(row.path);
    // The two branches keep the accesses valid: the value is read only after success is asserted,
    // the error only after failure is.
    if (row.signature) {
      ASSERT_TRUE(sig) << sig.error().to_string();
      EXPECT_EQ(*sig, *row.signature);
    } else {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error().code, row.code);
      EXPECT_TRUE(sig.error().details);
    }
  }
  EXPECT_EQ(source_signature(dir.path / "gone.mp4").error().message, "分析所引用原片不存在");
}

// The models of the person documents below, as config/models.json lists them.
constexpr const char* kMatchingManifest =
    R"({"models":[{"name":"yunet","file":"yunet.onnx","sha256":"aa"},{"name":"sface","file":"sface.onnx","sha256":"bb"}]})";

// One asset with stored documents; each row changes the references or documents and says whether a
// current temporal (or person) result is found, and from which run.
TEST(CurrentResult, OnlyTheFirstMatchingReferenceWithAFullyCurrentDocument) {
  const AnalysisRequest request;
  const json::Value params = *expected_parameters(AnalysisTool::temporal, request);
  // Pins the written form with its decimal point. The rows that swap in the integer 10 mean
  // something only as long as the expected value is written as 10.0.
  EXPECT_EQ(json::write(params).value_or(""), R"({"scene_threshold":10.0})");
  const json::Value integer_params = parse(R"({"scene_threshold":10})");

  struct Row {
    std::string label;
    AnalysisTool tool = AnalysisTool::temporal;
    // Fills the asset's references from a fresh data root; returns the expected run, or "".
    std::function<std::string(DataRoot&, MediaAsset&)> setup;
  };
  // Stores a temporal document that is current unless `edit` spoils it. The edit runs before the
  // document is written, and the reference then gets the asset's source and the expected
  // parameters again. A row that edits only the document therefore has a reference that still
  // matches, so the refusal must come from checking the document itself.
  auto temporal = [&](DataRoot& d, MediaAsset& a, const std::string& run,
                      const std::function<void(AnalysisDocument&)>& edit = {}) {
    AnalysisDocument doc = document(AnalysisTool::temporal, a, run, params, TemporalResult{true, {}, {}});
    if (edit) edit(doc);
    AnalysisReference ref = d.store(doc);
    ref.source = SourceSignature{a.source_size, a.source_modified_ms};
    ref.parameters = params;
    return ref;
  };
  // Stores a person document and, unlike `temporal`, attaches the reference itself. An empty
  // `manifest` writes no file at all, which differs from a manifest with an empty model list.
  auto person = [&](DataRoot& d, MediaAsset& a, const std::string& manifest) {
    AnalysisDocument doc =
        document(AnalysisTool::person, a, "p1", *expected_parameters(AnalysisTool::person, request), PersonResult{});
    // A model version is the file name and the digest joined by a colon, to be compared with the
    // "file" and "sha256" of the manifest entry of that name.
    doc.versions["yunet"] = "yunet.onnx:aa";
    doc.versions["sface"] = "sface.onnx:bb";
    a.analyses.push_back(d.store(doc));
    if (!manifest.empty()) write_text(d.root / "config" / "models.json", manifest);
  };
  const Row rows[] = {
      {"current", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         a.analyses.push_back(temporal(d, a, "t1"));
         return std::string("t1");
       }},
      {"parameters 10 where 10.0 is expected", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         a.analyses.push_back(temporal(d, a, "t1", [&](AnalysisDocument& doc) { doc.parameters = integer_params; }));
         // The reference has to be changed as well, because the helper put the expected 10.0 back
         // into it. Here the search already fails at the reference.
         a.analyses.back().parameters = integer_params;
         return std::string();
       }},
      {"document parameters differ as JSON", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         // Only the document holds 10 while the reference holds 10.0, so the reference matches and
         // the document is what rules the result out.
         a.analyses.push_back(temporal(d, a, "t1", [&](AnalysisDocument& doc) { doc.parameters = integer_params; }));
         return std::string();
       }},
      {"source changed since", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         a.analyses.push_back(temporal(d, a, "t1"));
         // Changed after storing, so reference and document both describe a source 1 ms older than
         // the asset does now.
         a.source_modified_ms += 1;
         return std::string();
       }},
      {"second reference matches", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         AnalysisReference other = temporal(d, a, "t0");
         // Parameters that do not match make the search pass over this reference and go on to t1.
         other.parameters = integer_params;
         a.analyses.push_back(other);
         a.analyses.push_back(temporal(d, a, "t1"));
         return std::string("t1");
       }},
      {"first match names another run", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         AnalysisReference stale = temporal(d, a, "t9");
         // The reference matches by source and parameters but names t0, while the file it points
         // to says t9. The first matching reference settles the search: the valid t1 behind it
         // must not be used as a fallback.
         stale.run_id = "t0";
         a.analyses.push_back(stale);
         a.analyses.push_back(temporal(d, a, "t1"));
         return std::string();
       }},
      {"another algorithm", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         // The fixture records "cuts-v2" for a current result, so any other algorithm name makes
         // the document outdated.
         a.analyses.push_back(temporal(d, a, "t1", [](AnalysisDocument& doc) { doc.versions["algorithm"] = "cuts-v1"; }));
         return std::string();
       }},
      {"another ffmpeg", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         // The search below asks for "ff-1", the version that the fixture records.
         a.analyses.push_back(temporal(d, a, "t1", [](AnalysisDocument& doc) { doc.versions["ffmpeg"] = "ff-2"; }));
         return std::string();
       }},
      {"document of another asset", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         // The asset id also picks the storage folder, so this file lies under "other", still
         // inside the project. The asset's reference leads to it, and the id in the document gives
         // it away.
         a.analyses.push_back(temporal(d, a, "t1", [](AnalysisDocument& doc) { doc.asset_id = "other"; }));
         return std::string();
       }},
      {"stored by an earlier build, without its time-axis revision", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         a.analyses.push_back(temporal(d, a, "t1"));
         // The revision lies in a file of its own beside result.json. Without it the document
         // cannot show which time axis it was made with, so it does not count as current.
         fs::remove((d.root / a.analyses.back().result_path).parent_path() / zo_basics::kTimeAxisFile);
         return std::string();
       }},
      {"another time-axis revision", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         a.analyses.push_back(temporal(d, a, "t1"));
         write_text((d.root / a.analyses.back().result_path).parent_path() / zo_basics::kTimeAxisFile, "frame-time-1");
         return std::string();
       }},
      {"person stored by an earlier build", AnalysisTool::person,
       [&](DataRoot& d, MediaAsset& a) {
         // With an empty model list the person result would be current, as a later row shows, so
         // the removed revision file is the only cause of the refusal.
         person(d, a, R"({"models":[]})");
         fs::remove((d.root / a.analyses.back().result_path).parent_path() / zo_basics::kTimeAxisFile);
         return std::string();
       }},
      {"result file gone", AnalysisTool::temporal,
       [&](DataRoot& d, MediaAsset& a) {
         a.analyses.push_back(temporal(d, a, "t1"));
         // The reference is still complete, so this checks that a document that cannot be read
         // gives no result and does not stop the search with an error.
         fs::remove(d.root / a.analyses.back().result_path);
         return std::string();
       }},
      {"person, models as in the manifest", AnalysisTool::person,
       [&](DataRoot& d, MediaAsset& a) {
         person(d, a,
                kMatchingManifest);
         return std::string("p1");
       }},
      {"person, manifest with another digest", AnalysisTool::person,
       [&](DataRoot& d, MediaAsset& a) {
         // One differing digest is enough: "cc" here against the "bb" stored for sface. That yunet
         // is not listed does not matter, since a manifest listing no models at all is accepted
         // below.
         person(d, a, R"({"models":[{"name":"sface","file":"sface.onnx","sha256":"cc"}]})");
         return std::string();
       }},
      {"person, empty manifest", AnalysisTool::person,
       [&](DataRoot& d, MediaAsset& a) {
         // Models that the manifest does not list are not compared, so the stored versions stand.
         person(d, a, R"({"models":[]})");
         return std::string("p1");
       }},
      {"person, manifest entry without a digest", AnalysisTool::person,
       [&](DataRoot& d, MediaAsset& a) {
         // A listed model without a digest cannot be confirmed, which counts as a mismatch and not
         // as a model left out.
         person(d, a, R"({"models":[{"name":"sface","file":"sface.onnx"}]})");
         return std::string();
       }},
      {"person, no manifest", AnalysisTool::person,
       [&](DataRoot& d, MediaAsset& a) {
         // A manifest that is absent is not treated like an empty one: the result is refused.
         person(d, a, "");
         return std::string();
       }},
      {"person, a FIFO where the manifest belongs", AnalysisTool::person,
       [&](DataRoot& d, MediaAsset& a) {
         person(d, a, "");
         // The empty text keeps the helper from writing a regular file at this path, which would
         // be in the way of the FIFO.
         EXPECT_TRUE(zo_test::make_fifo(d.root / "config" / "models.json"));
         return std::string();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row gets its own data root, so files removed or rewritten by one setup cannot affect
    // the next.
    DataRoot d;
    write_text(d.root / "clip.mp4", "video");
    MediaAsset asset = d.add_asset("a1", d.root / "clip.mp4");
    const std::string run = row.setup(d, asset);
    // Wrapped in a lambda so that the same call can be made directly or run beside a FIFO. It must
    // come after the setup, which fills the asset's references.
    auto find = [&] { return current_result(asset, row.tool, request, d.files(), d.project_id, "ff-1", d.root); };
    const fs::path manifest = d.root / "config" / "models.json";
    // A reader that waited on a FIFO manifest would be handed one that matches the document.
    auto found = fs::is_fifo(manifest) ? zo_test::beside_fifo(manifest, find, kMatchingManifest) : find();
    if (run.empty()) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->reference.run_id, run);
      EXPECT_EQ(found->document.run_id, run);
    }
  }
}

// Stores one current result per tool and project-wide groups once, then varies only what failed in
// this run. A failure outranks a stored result that is still current, and a failed person analysis
// takes the groups down with it.
TEST(VisualDependencies, StatusPerToolFromCurrentResultsAndThisRunsFailures) {
  DataRoot d;
  write_text(d.root / "clip.mp4", "video");
  write_text(d.root / "config" / "models.json", R"({"models":[]})");
  MediaAsset asset = d.add_asset("a1", d.root / "clip.mp4");
  const AnalysisRequest request;
  // Attaches results to the local asset only; the project loaded further down does not contain
  // them. The order of the calls matters: temporal must be first and person last, because front()
  // and back() pick them out below.
  auto add = [&](AnalysisTool tool, AnalysisData data) {
    asset.analyses.push_back(d.store(document(tool, asset, "r-" + std::string(zo_contracts::analysis::tool_name(tool)),
                                              *expected_parameters(tool, request), std::move(data))));
  };
  add(AnalysisTool::temporal, TemporalResult{true, {}, {}});
  add(AnalysisTool::quality, QualityResult{});
  add(AnalysisTool::shake, ShakeResult{});  // not applicable
  add(AnalysisTool::person, PersonResult{});
  json::Value input = json::Value::object();
  input.set("asset_id", "a1");
  // back() is the person reference just added. The groups count for this asset because their
  // inputs name exactly this analysis.
  input.set("reference", *zo_contracts::to_json_value(asset.analyses.back()));
  json::Value groups_params = json::Value::object();
  groups_params.set("inputs", json::Array{input});
  groups_params.set("similarity_threshold", 0.5);
  // Groups belong to the project and not to one asset, hence the null asset.
  AnalysisDocument groups_doc =
      zo_basics::make_analysis_document(AnalysisTool::person_groups, nullptr, "g1", groups_params, PersonGroupsResult{});
  Project project = d.project();
  project.person_groups = d.store(groups_doc);

  using S = VisualDependencyStatus;
  struct Row {
    std::string label;
    std::vector<AnalysisTool> failed;
    bool grouping_failed;
    std::vector<S> statuses;  // temporal, quality, shake, person, person_groups
  };
  const Row rows[] = {
      {"nothing failed", {}, false, {S::available, S::available, S::not_applicable, S::available, S::available}},
      {"quality failed in this run", {AnalysisTool::quality}, false,
       {S::available, S::failed, S::not_applicable, S::available, S::available}},
      {"person failed: groups too", {AnalysisTool::person}, false,
       {S::available, S::available, S::not_applicable, S::failed, S::failed}},
      {"grouping failed", {}, true, {S::available, S::available, S::not_applicable, S::available, S::failed}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Dependencies deps = visual_dependencies(asset, request, d.files(), "ff-1", project, row.failed, row.grouping_failed);
    // Each tool has an entry whatever its status, so the fixed positions used here and below hold.
    ASSERT_EQ(deps.dependencies.size(), 5u);
    std::vector<S> statuses;
    for (const auto& dep : deps.dependencies) {
      statuses.push_back(dep.status);
      // Not applicable is a finding too: such a result is kept and referenced like an available
      // one, while a failed or unrun tool carries no reference.
      const bool used = dep.status == S::available || dep.status == S::not_applicable;
      EXPECT_EQ(dep.references.size(), used ? 1u : 0u);
    }
    EXPECT_EQ(statuses, row.statuses);
    std::size_t used = 0;
    // Adds 1 for each usable status. With person failed, that is temporal, quality and shake, so
    // `current` must hold 3 results.
    for (S s : statuses) used += s == S::available || s == S::not_applicable;
    ASSERT_EQ(deps.current.size(), used);
    // Temporal fails in no row, so the first current result is the first one stored.
    EXPECT_EQ(deps.current.front().reference, asset.analyses.front());
  }

  // Groups made without this asset's current person analysis are not used.
  json::Value no_inputs = groups_params;
  // The groups stay valid as a document; they only no longer name the person analysis of this
  // asset.
  no_inputs.set("inputs", json::Array{});
  Project other = project;
  other.person_groups = d.store(zo_basics::make_analysis_document(AnalysisTool::person_groups, nullptr, "g2", no_inputs,
                                                                  PersonGroupsResult{}));
  // Index 4 is person_groups, in the order noted at Row::statuses.
  EXPECT_EQ(visual_dependencies(asset, request, d.files(), "ff-1", other, {}, false).dependencies[4].status,
            S::not_run);

  // Without recorded groups: not run, or failed when person failed.
  project.person_groups.reset();
  EXPECT_EQ(visual_dependencies(asset, request, d.files(), "ff-1", project, {}, false).dependencies[4].status,
            S::not_run);
  EXPECT_EQ(visual_dependencies(asset, request, d.files(), "ff-1", project, {AnalysisTool::person}, false)
                .dependencies[4]
                .status,
            S::failed);
}

// An available tool turns into not detected only if its evidence holds its own list key and that
// list is empty. A missing key or a value of another type proves nothing and leaves the status
// alone.
TEST(MarkNotDetected, AnEmptyListUnderTheToolsKey) {
  using S = VisualDependencyStatus;
  struct Row {
    std::string label;
    AnalysisTool tool;
    std::string values;
    S before;
    S after;
  };
  const Row rows[] = {
      {"no cuts in this window", AnalysisTool::temporal, R"({"cuts_us":[],"max_scene_score":null})", S::available,
       S::not_detected},
      {"cuts", AnalysisTool::temporal, R"({"cuts_us":[1000000]})", S::available, S::available},
      {"no issues", AnalysisTool::quality, R"({"issues":[]})", S::available, S::not_detected},
      {"key missing", AnalysisTool::quality, R"({"other":[]})", S::available, S::available},
      {"not a list", AnalysisTool::shake, R"({"segments":{}})", S::available, S::available},
      {"no groups", AnalysisTool::person_groups, R"({"groups":[]})", S::available, S::not_detected},
      {"only available ones change", AnalysisTool::temporal, R"({"cuts_us":[]})", S::failed, S::failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    zo_contracts::visual::VisualContext context;
    // Dependency and evidence share tool, run and result path, so the evidence clearly belongs to
    // this dependency.
    AnalysisReference ref{row.tool, "r1", "data/artifacts/p/x/result.json", std::nullopt, json::Value::object()};
    context.dependencies.push_back({row.tool, row.before, {ref}});
    context.local_evidence.push_back({"w:local-x", row.tool, "r1", ref.result_path, {0, 1}, parse(row.values)});
    // Works on the context in place, so the checks below read the same object.
    mark_not_detected(context);
    EXPECT_EQ(context.dependencies[0].status, row.after);
    // The reference stays even when nothing was detected, since the analysis did run.
    EXPECT_EQ(context.dependencies[0].references.size(), 1u);
  }
}

// A result that a project's record names in another project's folder, whoever wrote the record:
// every reader refuses it or takes it as no current result, and the other project's files stay.
TEST(AnalysisOfAnotherProject, RefusedOrNotCurrentWhereverRead) {
  const AnalysisRequest request;
  const json::Value params = *expected_parameters(AnalysisTool::temporal, request);
  struct Row {
    const char* label;
    // Runs after the move, with a reference that already names the other project's folder. The
    // DataRoot still stands for the first project.
    std::function<void(const DataRoot&, const MediaAsset&, const AnalysisReference&)> check;
  };
  const Row rows[] = {
      {"the stored document",
       [](const DataRoot& d, const MediaAsset&, const AnalysisReference& ref) {
         auto doc = load_document(d.files(), d.project_id, ref);
         ASSERT_FALSE(doc);
         EXPECT_EQ(doc.error().code, "invalid_path");
         EXPECT_EQ(doc.error().message, "产物不在项目内");
       }},
      {"the time-axis revision beside it",
       [](const DataRoot& d, const MediaAsset&, const AnalysisReference& ref) {
         EXPECT_FALSE(on_current_axis(d.files(), d.project_id, ref));
       }},
      {"the current result of the tool",
       [&](const DataRoot& d, const MediaAsset& a, const AnalysisReference&) {
         // Asset, parameters and ffmpeg version all match, so only the location of the file can
         // rule the result out.
         EXPECT_FALSE(current_result(a, AnalysisTool::temporal, request, d.files(), d.project_id, "ff-1", d.root));
       }},
      {"the scene cuts a local run reuses",
       [&](const DataRoot& d, const MediaAsset& a, const AnalysisReference&) {
         EXPECT_FALSE(reusable_temporal(d.files(), d.project_id, a, request.temporal));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    DataRoot d;
    // A second project in the same data root; d.project_id keeps naming the first, which is the
    // one that the readers are asked about.
    auto q = d.editor().create(zo_contracts::CreateProject{"other", {1920, 1080, {30, 1}}});
    ASSERT_TRUE(q);
    write_text(d.root / "clip.mp4", "video");
    MediaAsset a = d.add_asset("a1", d.root / "clip.mp4");
    AnalysisReference ref = d.store(document(AnalysisTool::temporal, a, "t1", params, TemporalResult{true, {}, {}}));
    ref.source = SourceSignature{a.source_size, a.source_modified_ms};
    // The run folder lies in the other project's folder, and the reference names it there.
    const fs::path own = (d.root / ref.result_path).parent_path();
    const std::string moved = "data/artifacts/" + q->id + "/temporal/a1/t1";
    // A rename does not create missing parent folders, so the one above the run folder is made
    // first.
    fs::create_directories((d.root / moved).parent_path());
    // Moves the whole folder, including the time-axis revision, so the revision check cannot fail
    // merely because its file is missing.
    fs::rename(own, d.root / moved);
    ref.result_path = moved + "/result.json";
    a.analyses = {ref};
    const std::string before = read_text(d.root / ref.result_path);
    row.check(d, a, ref);
    // The same text as before the call shows that the reader neither rewrote nor removed the other
    // project's file.
    EXPECT_EQ(read_text(d.root / ref.result_path), before);
  }
}

}  // namespace
