// The gate of every file the sync takes from the service: within the bounds of a record and of its
// texts, read as the record its place says it is, and naming no file outside the project.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sync.hpp"
#include "sync_bounds.hpp"
#include "zo_contracts/analysis/document.hpp"
#include "zo_contracts/bgm/analysis.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/repair/comment.hpp"
#include "zo_contracts/text.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/capture.hpp"
#include "zo_media/places.hpp"
#include "zo_workflows/repair/comments.hpp"
#include "zo_workflows/resume.hpp"

namespace zo_workflows::cloud::client::file_sync {

// The first path of a record written for `project_id` that does not lie in that project's own
// artifacts: every file a record names (an empty path names none); a file read as a record must
// also lie where the scope reads that record, so that no file taken as data is read as one. The
// assets' sources and Live Photo stills are this machine's, never the service's.
std::optional<std::string> foreign_path(const sync::Scope& scope, std::string_view project_id, const Project& p) {
  using sync::RecordKind;
  std::optional<std::string> found;
  auto check = [&](const std::string& path, std::optional<RecordKind> kind = std::nullopt) {
    if (found || path.empty()) return;
    if (!scope.in_artifacts(project_id, path) || (kind && scope.kind(path) != *kind)) found = path;
  };
  auto check_opt = [&](const std::optional<std::string>& path, std::optional<RecordKind> kind = std::nullopt) {
    if (path) check(*path, kind);
  };
  for (const auto& plan : p.plans) {
    check_opt(plan.plan_path, RecordKind::plan_legacy);
    check_opt(plan.script_path, RecordKind::plan_script);
    check_opt(plan.fill_path, RecordKind::plan_fill);
    check_opt(plan.review_path, RecordKind::plan_review);
  }
  for (const auto& asset : p.assets) {
    check_opt(asset.thumbnail_path);
    if (asset.proxy) check(asset.proxy->path);
    for (const auto& sample : asset.samples) check(sample.image_path);
    for (const auto& analysis : asset.analyses) check(analysis.result_path, RecordKind::analysis);
  }
  if (p.person_groups) check(p.person_groups->result_path, RecordKind::analysis);
  for (const auto& e : p.exports) {
    check(e.timeline_snapshot_path);
    check(e.video_path);
    for (const auto& clip : e.clips) check(clip.path);
  }
  for (const auto& h : p.handoffs) {
    for (const auto* path : {&h.directory, &h.premiere_dir, &h.xml_path, &h.capcut_dir}) check(*path);
  }
  for (const auto* song : {&p.bgm, &p.staged_bgm}) {
    if (!*song) continue;
    check((*song)->file);
    check_opt((*song)->original_file);
    check_opt((*song)->analysis, RecordKind::song_beats);
  }
  return found;
}

namespace {

// The members that name a file of the project, record by record (a key names a file in one record
// and not in another: "frames" is a review's still pictures, elsewhere a list of objects). A member
// under one of these keys is checked as text or as a list of texts.
// A plan's copy of its song ("song.json"): the song's three files.
constexpr std::string_view kSongFiles[] = {"file", "original_file", "analysis"};
// A plan's review: the still frames its findings cite.
constexpr std::string_view kReviewFiles[] = {"frames"};
// An analysis result: the sampled pictures and faces, the results its evidence and grouping cite,
// and the context file of a visual understanding.
constexpr std::string_view kAnalysisFiles[] = {"image_path", "aligned_path", "annotated_path", "result_path",
                                               "context_reference"};
// A record read as a generic value: every path key of the project record and of the analyses.
constexpr std::string_view kAnyRecordFiles[] = {"image_path",
                                                "aligned_path",
                                                "annotated_path",
                                                "result_path",
                                                "thumbnail_path",
                                                "video_path",
                                                "timeline_snapshot_path",
                                                "xml_path",
                                                "premiere_dir",
                                                "capcut_dir",
                                                "directory",
                                                "script_path",
                                                "fill_path",
                                                "review_path",
                                                "plan_path"};
// The records that name no file.
constexpr std::span<const std::string_view> kNoFiles;

constexpr std::string_view kForeignFile = "云端的文件指向本项目以外的文件，未采用";
constexpr std::string_view kNotItsRecord = "云端的文件读不成它的记录，未采用";

}  // namespace

// What the reader said of a text it could not read.
std::string reader_failure(const ToolError& e) { return e.details.value_or(e.message); }

namespace {

// The first path a record's canonical value names (a member under one of `keys`, at any depth, as
// text or a list of texts) that does not lie in the project's own artifacts.
std::optional<std::string> foreign_value_path(const sync::Scope& scope, std::string_view project_id, const Value& doc,
                                              std::span<const std::string_view> keys) {
  auto is_path_key = [&](std::string_view key) { return std::ranges::find(keys, key) != keys.end(); };
  // Walked without recursion; `named` when the value is (within) a path member.
  struct At {
    const Value* value;
    bool named;
  };
  std::vector<At> pending{{&doc, false}};
  while (!pending.empty()) {
    const auto [v, named] = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      const auto& path = v->as_string();
      if (named && !path.empty() && !scope.in_artifacts(project_id, path)) return path;
    } else if (v->is_array()) {
      for (const auto& item : v->as_array()) pending.push_back({&item, named});
    } else if (v->is_object()) {
      for (const auto& [key, member] : v->as_object()) pending.push_back({&member, is_path_key(key)});
    }
  }
  return std::nullopt;
}

// The record a save here keeps in every case: no refusal.
struct AnySaved {
  template <class T>
  std::optional<Refusal> operator()(const T&) const {
    return std::nullopt;
  }
};

// The text read by the reader that reads it later, then held to what a save here keeps of such a
// record (`saved`), then the paths of what it read checked.
template <class T, class Saved = AnySaved>
std::optional<Refusal> read_as(const sync::Scope& scope, std::string_view project_id, std::string_view text,
                               std::span<const std::string_view> files, Saved saved = {}) {
  auto record = zo_contracts::from_json<T>(text);
  if (!record) return Refusal{std::string(kNotItsRecord), reader_failure(record.error())};
  if (auto refused = saved(*record)) return refused;
  auto canonical = zo_contracts::to_json_value(*record);
  if (!canonical) return Refusal{std::string(kNotItsRecord), reader_failure(canonical.error())};
  if (auto foreign = foreign_value_path(scope, project_id, *canonical, files))
    return Refusal{std::string(kForeignFile), std::move(*foreign)};
  return std::nullopt;
}

// Each comment's text as a save of a comment here keeps it.
std::optional<Refusal> comments_saved(const zo_contracts::repair::PlanComments& record) {
  for (std::size_t i = 0; i < record.comments.size(); ++i) {
    const auto trimmed = zo_contracts::text::trim_white_space(record.comments[i].text);
    if (auto refused = zo_workflows::repair::comment_refusal(trimmed))
      return Refusal{std::string(kOverBounds),
                     fmt::format("comments[{}].text: {} ({} bytes)", i, refused->details.value_or(refused->message),
                                 trimmed.size())};
  }
  return std::nullopt;
}

}  // namespace

// Every text of a record, whatever its field, within what a save here writes of one: none comes in
// a longer request body.
std::optional<std::string> text_past_save(std::string_view text, const zo_contracts::json::TextShape& shape) {
  using zo_contracts::json::kApiBodyBytes;
  if (shape.longest_text <= kApiBodyBytes) return std::nullopt;
  return fmt::format("{}: {} bytes; at most {}", zo_contracts::json::field_at(text, shape.longest_at),
                     shape.longest_text, kApiBodyBytes);
}

// The one gate of every file the sync writes: within the bounds of a record (the project record
// within its own), each of its texts within what a save here could write, read as the record its
// place in the scope says it is, and naming no file outside the project. Data that no reader takes
// as a record passes as it is; so does the interaction log, merged line by line and held so where
// it is written. A project record that passes is handed over in `project_record`.
std::optional<Refusal> gate(const sync::Scope& scope, std::string_view project_id, std::string_view path,
                            std::string_view text, std::optional<Project>& project_record) {
  using sync::RecordKind;
  const auto kind = scope.kind(path);
  if (kind == RecordKind::data && text.size() > sync::kDataFileBytes)
    return Refusal{std::string(kOverBounds), fmt::format("{} bytes; at most {}", text.size(), sync::kDataFileBytes)};
  if (kind == RecordKind::data || kind == RecordKind::log) return std::nullopt;
  const bool project = kind == RecordKind::project;
  if (project && text.size() > kMaxProjectRecordBytes)
    return Refusal{"云端的项目记录过大，未采用",
                   fmt::format("{} bytes; at most {} bytes", text.size(), kMaxProjectRecordBytes)};
  using zo_contracts::json::kRecordBytes;
  using zo_contracts::json::kRecordDepth;
  using zo_contracts::json::kRecordValues;
  if (!project && text.size() > kRecordBytes)
    return Refusal{std::string(kOverBounds), fmt::format("{} bytes; at most {}", text.size(), kRecordBytes)};
  // A record nests at most as deep as the JSON reader goes; a lenient reader that skips an unknown
  // member does not look at its depth.
  const auto shape = zo_contracts::json::shape_of(text);
  if (shape.depth > kRecordDepth)
    return Refusal{std::string(kOverBounds), fmt::format("nested {} deep; at most {}", shape.depth, kRecordDepth)};
  if (!project && shape.values > kRecordValues)
    return Refusal{std::string(kOverBounds), fmt::format("{} JSON values; at most {}", shape.values, kRecordValues)};
  // Every text of the record, whatever its field (one no reader here knows too); a field's own
  // rule below holds it closer.
  if (auto past = text_past_save(text, shape)) return Refusal{std::string(kOverBounds), std::move(*past)};
  switch (kind) {
    case RecordKind::project: {
      auto record = zo_contracts::from_json<Project>(text);
      if (!record) return Refusal{std::string(kNotItsRecord), reader_failure(record.error())};
      // Its name as a save here keeps it; the list of projects shows every name.
      if (auto refused = zo_editor::project::name_refusal(zo_contracts::text::trim_white_space(record->name)))
        return Refusal{std::string(kOverBounds), "name: " + refused->details.value_or(refused->message)};
      if (auto foreign = foreign_path(scope, project_id, *record))
        return Refusal{std::string(kForeignProjectFile), *foreign};
      project_record = std::move(*record);
      return std::nullopt;
    }
    case RecordKind::plan_song:
      return read_as<zo_contracts::bgm::BgmAsset>(scope, project_id, text, kSongFiles);
    case RecordKind::plan_brief:
      return read_as<zo_contracts::creative::CreativeBrief>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_script:
      return read_as<zo_contracts::creative::CreativeScript>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_fill:
      return read_as<zo_contracts::creative::ScriptFill>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_review:
      return read_as<zo_contracts::creative::PlanReview>(scope, project_id, text, kReviewFiles);
    case RecordKind::plan_comments:
      return read_as<zo_contracts::repair::PlanComments>(scope, project_id, text, kNoFiles, comments_saved);
    case RecordKind::plan_timeline:
      return read_as<zo_contracts::Timeline>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_partial:
      return read_as<zo_workflows::resume::Saved>(scope, project_id, text, kNoFiles);
    case RecordKind::plan_legacy:
    case RecordKind::plan_effect_report:
    case RecordKind::song_meta:
      return read_as<Value>(scope, project_id, text, kAnyRecordFiles);
    case RecordKind::analysis:
      return read_as<zo_contracts::analysis::AnalysisDocument>(scope, project_id, text, kAnalysisFiles);
    case RecordKind::song_beats:
      return read_as<zo_contracts::bgm::BeatAnalysis>(scope, project_id, text, kNoFiles);
    case RecordKind::capture:
      return read_as<zo_media::CaptureCache>(scope, project_id, text, kNoFiles);
    case RecordKind::place_names:
      return read_as<zo_media::places::PlaceNames>(scope, project_id, text, kNoFiles);
    case RecordKind::data:
    case RecordKind::log:
      break;
  }
  return std::nullopt;
}

}  // namespace zo_workflows::cloud::client::file_sync
