/*
 * Test state here lives in real files under a temp root, and the code under test sees what a
 * helper has written there. DataRoot opens its editor and media files anew on each call and
 * replaces a project's assets by load, change and write. Earlier lays out one finished run below
 * that root in its constructor. Its public members are the master copy, so a changed document or
 * context reaches the disk only through save(). Helpers report trouble as gtest failures, and
 * those that return void stop at the first one while their caller goes on.
 */
#pragma once
// Test support for the visual understanding: a temp data root with its project store and media
// files, projects whose assets are written straight into "project.json", stored earlier
// understandings, and the understanding skill.

#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_contracts/visual/options.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"
#include "zo_test/data_root.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_understanding_agent {}

namespace zo_understanding_agent_visual_test {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using namespace zo_understanding_agent;
using zo_test::read_text;
using zo_test::write_text;

// The bracketed part appears only when the error carries details, so a test that compares the
// whole string also checks that there are none.
inline std::string error_text(const zo_contracts::ToolError& e) {
  return e.details ? fmt::format("{} {} [{}]", e.code, e.message, *e.details) : fmt::format("{} {}", e.code, e.message);
}

// A SKILL.md of "material-understanding" in `version`, with the fragment file "window.md".
inline void write_understanding_skill(const fs::path& skills, const std::string& window_md,
                                      const std::string& version = "v1") {
  // The version is both the folder name and the "version" field of the front matter below, so one
  // argument keeps the two in step.
  fs::path dir = skills / "material-understanding" / version;
  write_text(dir / "SKILL.md", fmt::format("---\nid: material-understanding\nversion: {}\ntier: core\n"
                                           "agent: understanding\nphases:\n  - name: describe\n    tools: [none]\n"
                                           "fragments: [window.md]\n---\nbody\n",
                                           version));
  // The name must stay equal to the entry in the "fragments" list above.
  write_text(dir / "window.md", window_md);
}

// A data root with "config/paths.json", its store and its media files.
struct DataRoot : zo_test::DataRoot {
  // Copied from the base, which is constructed before this member is initialised.
  fs::path root = path;

  zo_editor::project::Editor editor() const {
    auto e = zo_editor::project::Editor::make(root);
    EXPECT_TRUE(e.has_value()) << e.error().to_string();
    return *e;
  }
  zo_media::files::MediaFiles files() const {
    auto f = zo_media::files::MediaFiles::open(root);
    EXPECT_TRUE(f.has_value()) << f.error().to_string();
    return *f;
  }
  // A new project named `name` holding `assets`; returns its id.
  std::string project(const std::string& name, const std::vector<zo_contracts::MediaAsset>& assets) const {
    auto created = editor().create(zo_contracts::CreateProject{name, {1920, 1080, {30, 1}}});
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    // ASSERT macros need a function that returns void, so a failed create is reported by the
    // EXPECT above and ends here with an empty id.
    if (!created) return {};
    set_assets(created->id, assets);
    return created->id;
  }
  // Returns void so that ASSERT can leave early. A failure ends this function only: project()
  // still returns the id.
  void set_assets(const std::string& id, const std::vector<zo_contracts::MediaAsset>& assets) const {
    auto p = editor().load(id);
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    // The whole list is replaced, so assets the project already had are gone unless the caller
    // passes them again. Nothing here opens the assets' source files, so they need not exist.
    p->assets = assets;
    auto path = editor().task_path(id);
    ASSERT_TRUE(path.has_value());
    auto written = editor().write_json(*path, *p);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
  }
  // Builds the path only; no folder is created.
  fs::path artifacts(const std::string& project_id) const { return root / "data" / "artifacts" / project_id; }
};

// `text` as one gzip member.
inline std::string gzip(const std::string& text) {
  // Zeroed members make zlib use its default allocators.
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own: 16 +
  // 15 = 31.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the stream's settings, so it is asked for after the init. With that much
  // room a single deflate call can finish the stream.
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  // The cast is needed because zlib's input pointer is not const by default; deflate only reads
  // from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means that all input was consumed and the trailer written; Z_OK here would mean
  // an incomplete member.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused tail of the buffer. Left in place, its zero bytes would follow the gzip
  // trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The record is turned into text before the file is touched, so one that cannot be serialised
// fails the test and leaves an existing file as it was.
template <class T>
inline void write_record(const fs::path& path, const T& record) {
  auto text = zo_contracts::to_json_pretty(record);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  write_text(path, *text);
}

}  // namespace zo_understanding_agent_visual_test

namespace zo_understanding_agent_visual_test {

// A video asset of `duration_us` at 160x120 whose source is named `name`, of 100 bytes, modified at 5.
inline zo_contracts::MediaAsset video_asset(const std::string& id, const std::string& name = "clip.mp4",
                                            std::int64_t duration_us = 2'000'000) {
  zo_contracts::MediaAsset a;
  a.id = id;
  a.name = name;
  // Only a name: no file is created. Assets made with different ids and the same other arguments
  // share path, size and modification time, so they look like one source file.
  a.source_path = "/footage/" + name;
  a.source_size = 100;
  a.source_modified_ms = 5;
  a.info.kind = zo_contracts::MediaKind::video;
  a.info.duration_us = duration_us;
  a.info.width = 160;
  a.info.height = 120;
  return a;
}

// An earlier visual understanding of one asset as a run leaves it: "result.json", "context.json" and
// each window's "model-output.json" under artifacts/<task>/visual/<asset>/<run>, one window per
// second. Change the members and save again to damage it.
struct Earlier {
  // The same place is held in two forms: `folder` starts at the data root for file access, while
  // `result_reference` is relative to it, as references are stored.
  fs::path folder;
  std::string result_reference;
  zo_contracts::analysis::AnalysisDocument doc;
  std::vector<zo_contracts::visual::VisualContext> contexts;

  // Writes everything at once, so the understanding is on disk when the constructor returns. The
  // asset need not be in a project, and the project is not told: a test that wants the link stores
  // reference() itself.
  Earlier(const DataRoot& data, const std::string& task, const zo_contracts::MediaAsset& asset,
          const std::string& run_id = "r1", std::size_t windows = 2) {
    const std::string rel = fmt::format("data/artifacts/{}/visual/{}/{}", task, asset.id, run_id);
    folder = data.root / rel;
    result_reference = rel + "/result.json";
    zo_contracts::visual::VisualResult result;
    result.context_reference = rel + "/context.json";
    for (std::size_t i = 0; i < windows; ++i) {
      const std::string wid = fmt::format("window-{:06}", i);
      // Window 1 covers 1,000,000 to 2,000,000 us. The count is not held to the asset's duration:
      // three windows over the default two seconds end at 3,000,000.
      const auto start = static_cast<std::int64_t>(i) * 1'000'000;
      zo_contracts::visual::VisualContext c;
      c.asset_id = asset.id;
      c.source = {asset.source_size, asset.source_modified_ms};
      c.duration_us = asset.info.duration_us;
      c.window_id = wid;
      c.range = {start, start + 1'000'000};
      // The sample names a frame image that is not written; only the reference exists.
      zo_contracts::FrameSample sample{asset.id, start, start + 40'000, rel + fmt::format("/frames/{}.jpg", i), 160, 120};
      c.frames.push_back({fmt::format("frame-{:06}", i), sample});
      contexts.push_back(c);
      // The segment takes its id and range from the context, so the two lists agree entry by entry
      // until a test changes one.
      zo_contracts::visual::VisualSegment s;
      s.id = wid;
      s.range = c.range;
      s.output.title = fmt::format("title {}", i);
      result.segments.push_back(s);
      // Doubled braces are literal ones for fmt, giving {"title": "reply 1"} for window 1. The
      // segment says "title 1" instead, so a test can tell which of the two files a text came
      // from.
      write_text(folder / "windows" / wid / "model-output.json", fmt::format(R"({{"title": "reply {}"}})", i));
    }
    zo_contracts::visual::VisualOptions options;
    options.provider = "p";
    options.model = "m";
    doc.tool = zo_contracts::analysis::AnalysisTool::visual;
    doc.run_id = run_id;
    doc.asset_id = asset.id;
    doc.source = zo_contracts::analysis::SourceSignature{asset.source_size, asset.source_modified_ms};
    doc.parameters = *zo_contracts::to_json_value(options);
    doc.versions = {{"model", "m"}, {"provider", "p"}, {"tool", "0.2.0"}};
    // The document holds its own copy of the result from here on, so later changes have to go
    // through result().
    doc.data = zo_contracts::analysis::AnalysisData(result);
    save();
  }
  // Gives a reference into the document, so changes are written by the next save(). std::get
  // throws if a test has put another kind of result there.
  zo_contracts::visual::VisualResult& result() {
    return std::get<zo_contracts::visual::VisualResult>(doc.data.result);
  }
  // Rewrites both files in full. The windows' "model-output.json" files come from the constructor
  // and stay as they are.
  void save() const {
    write_record(folder / "result.json", doc);
    write_record(folder / "context.json", contexts);
  }
  // The reference an asset records for this understanding.
  zo_contracts::analysis::AnalysisReference reference() const {
    // Run id, source and parameters are read from the document as it is now, while the path stays
    // the one set at construction.
    return {zo_contracts::analysis::AnalysisTool::visual, doc.run_id, result_reference, doc.source, doc.parameters};
  }
};

// Replaces the file by its gzip form.
inline void keep_compressed(const fs::path& file) {
  // The suffix is added to the full name, "result.json" becoming "result.json.gz". The original is
  // removed last because it is read here.
  write_text(fs::path(file.string() + ".gz"), gzip(read_text(file)));
  fs::remove(file);
}

}  // namespace zo_understanding_agent_visual_test
