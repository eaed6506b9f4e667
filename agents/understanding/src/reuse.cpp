// Donors: earlier visual understandings of the same source file, read whole or not at all.

#include "zo_understanding_agent/reuse.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/analysis/document.hpp"
#include "zo_understanding/context.hpp"
#include "zo_understanding/windows.hpp"
#include "zo_understanding_agent/kept.hpp"
#include "zo_understanding_agent/visual_bounds.hpp"

namespace zo_understanding_agent::reuse {

namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::MediaAsset;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::TimeRange;
using zo_contracts::visual::VisualContext;
using zo_contracts::visual::VisualOptions;
using zo_contracts::visual::VisualResult;
using zo_media::files::MediaFiles;

namespace {

bool same_source(const std::optional<zo_contracts::analysis::SourceSignature>& s, const MediaAsset& asset) {
  return s && s->size == asset.source_size && s->modified_ms == asset.source_modified_ms;
}

// A reference stored by project `task`, read only in that project's own folder, in its plain or its
// kept form; the kept name is checked too, so neither form can lead out of the folder.
std::optional<std::string> read_artifact(const MediaFiles& files, std::string_view task, const std::string& reference) {
  auto path = files.project_file(task, reference);
  if (!path || !files.project_file(task, reference + ".gz")) return std::nullopt;
  auto bytes = kept::read_kept(*path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::pair<std::string, std::int64_t>> frame_list(const VisualContext& context) {
  std::vector<std::pair<std::string, std::int64_t>> frames;
  frames.reserve(context.frames.size());
  for (const auto& f : context.frames) frames.emplace_back(f.id, f.sample.source_time_us);
  return frames;
}

}  // namespace

std::size_t SourceKeyHash::operator()(const SourceKey& k) const {
  std::size_t h = std::hash<std::string>()(k.name);
  h ^= std::hash<std::uint64_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>()(k.modified) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

DonorIndex DonorIndex::build(const zo_editor::project::Editor& editor) {
  DonorIndex index;
  auto listed = editor.list_all();
  if (!listed) return index;
  for (const zo_contracts::ProjectSummary& summary : *listed) {
    auto project = editor.load(summary.id);
    if (!project) continue;
    for (const MediaAsset& asset : project->assets)
      index.candidates[SourceKey::of(asset)].push_back({summary.id, asset});
  }
  return index;
}

std::optional<std::pair<Donor, fs::file_time_type>> read_donor(const MediaFiles& files, std::string_view task,
                                                               const MediaAsset& asset) {
  const zo_contracts::analysis::AnalysisReference* reference = nullptr;
  for (const auto& r : asset.analyses)
    if (r.tool == AnalysisTool::visual) {
      reference = &r;
      break;
    }
  if (!reference || !same_source(reference->source, asset)) return std::nullopt;

  auto result_path = files.project_file(task, reference->result_path);
  if (!result_path) return std::nullopt;
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(*result_path, ec);
  if (ec) return std::nullopt;
  auto text = zo_basics::read_file(*result_path);
  if (!text) return std::nullopt;
  auto doc = zo_contracts::from_json<AnalysisDocument>(*text);
  if (!doc) return std::nullopt;
  const VisualResult* result = doc->data.get<VisualResult>();
  if (doc->tool != AnalysisTool::visual || doc->run_id != reference->run_id || doc->asset_id != asset.id ||
      !same_source(doc->source, asset) || !result)
    return std::nullopt;
  auto options = zo_contracts::from_json_value<VisualOptions>(doc->parameters);
  // Stored options drive the next cut of windows and frames: they must be options a run may use.
  if (!options || !visual::check_options(*options)) return std::nullopt;

  auto context_text = read_artifact(files, task, result->context_reference);
  if (!context_text) return std::nullopt;
  auto contexts = zo_contracts::visual::read_context_file(*context_text);
  if (!contexts || contexts->size() > zo_understanding::max_windows_per_asset) return std::nullopt;
  if (result->segments.empty() || result->segments.size() > zo_understanding::max_windows_per_asset) return std::nullopt;

  const std::string run_folder = fs::path(reference->result_path).parent_path().generic_string();
  std::map<std::string, DonorWindow> windows;
  for (const auto& segment : result->segments) {
    // The id names a folder below the run folder: only a window id, one plain component.
    if (!visual::is_window_id(segment.id)) return std::nullopt;
    const VisualContext* context = nullptr;
    for (const VisualContext& c : *contexts)
      if (c.window_id == segment.id) {
        context = &c;
        break;
      }
    if (!context || context->frames.size() > zo_understanding::max_frames_per_window) return std::nullopt;
    auto reply_text =
        read_artifact(files, task, fmt::format("{}/windows/{}/model-output.json", run_folder, segment.id));
    if (!reply_text) return std::nullopt;
    auto reply = json::parse_value(*reply_text);
    if (!reply) return std::nullopt;
    windows[segment.id] = DonorWindow{context->range, frame_list(*context), std::move(*reply)};
  }
  if (windows.empty() || windows.size() != contexts->size()) return std::nullopt;

  Donor donor{std::string(task), asset.id, doc->run_id, std::move(*options), std::move(doc->parameters),
              std::move(doc->versions), std::move(windows)};
  return std::pair{std::move(donor), modified};
}

std::optional<Donor> DonorIndex::find(const MediaFiles& files, std::string_view project_id,
                                      const MediaAsset& asset) const {
  auto it = candidates.find(SourceKey::of(asset));
  if (it == candidates.end()) return std::nullopt;
  std::optional<std::pair<Donor, fs::file_time_type>> best;
  for (const Candidate& c : it->second) {
    if (c.task == project_id && c.asset.id == asset.id) continue;
    auto read = read_donor(files, c.task, c.asset);
    if (read && (!best || read->second >= best->second)) best = std::move(read);
  }
  if (!best) return std::nullopt;
  return std::move(best->first);
}

std::map<std::string, Donor> donors_of_selection(const DonorIndex& index, const MediaFiles& files,
                                                 std::string_view project_id, const std::vector<MediaAsset>& assets,
                                                 const std::vector<std::string>& selected) {
  std::map<std::string, Donor> out;
  for (const std::string& id : selected) {
    auto asset = std::find_if(assets.begin(), assets.end(), [&](const MediaAsset& a) { return a.id == id; });
    if (asset == assets.end()) continue;
    if (auto donor = index.find(files, project_id, *asset)) out.insert_or_assign(id, std::move(*donor));
  }
  return out;
}

bool same_windows(const Donor& donor, const std::vector<TimeRange>& ranges) {
  if (donor.windows.size() != ranges.size()) return false;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto it = donor.windows.find(visual::window_id(i));
    if (it == donor.windows.end() || it->second.range != ranges[i]) return false;
  }
  return true;
}

const json::Value* response_for(const Donor& donor, const VisualContext& context) {
  auto it = donor.windows.find(context.window_id);
  if (it == donor.windows.end()) return nullptr;
  const DonorWindow& window = it->second;
  if (window.range != context.range || window.frames != frame_list(context) || !window.reply) return nullptr;
  return &*window.reply;
}

std::string donor_reference(const Donor& donor) {
  return fmt::format("{}/{}/{}", donor.task, donor.asset_id, donor.run_id);
}

}  // namespace zo_understanding_agent::reuse
