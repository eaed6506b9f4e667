#pragma once
// Reuse of earlier understanding: for an asset about to be understood, a complete earlier visual
// understanding of the same source file (a donor) in any project, and which of its stored window
// replies may stand for a window planned now. Only reads files; whatever does not read or match
// is no donor, never an error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zo_contracts/media_asset.hpp"
#include "zo_contracts/visual/context.hpp"
#include "zo_contracts/visual/donor.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"

namespace zo_understanding_agent::reuse {

using zo_contracts::visual::Donor;
using zo_contracts::visual::DonorWindow;

// The identity of a source file across projects: its name, size and modification time.
struct SourceKey {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;

  static SourceKey of(const zo_contracts::MediaAsset& asset) {
    return {asset.name, asset.source_size, asset.source_modified_ms};
  }
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const;
};

// One earlier asset that may hold a donor: its project and a copy of the asset.
struct Candidate {
  std::string task;
  zo_contracts::MediaAsset asset;
};

// Every asset of every project (hidden ones included) under its source key, in listing order.
class DonorIndex {
 public:
  // Never fails: a listing that fails gives an empty index, a project that does not load is left out.
  static DonorIndex build(const zo_editor::project::Editor& editor);
  // The donor of `asset` in project `project_id`: of the readable candidates other than the asset
  // itself, the one whose result file was modified last (the later one on equal times).
  std::optional<Donor> find(const zo_media::files::MediaFiles& files, std::string_view project_id,
                            const zo_contracts::MediaAsset& asset) const;

  std::unordered_map<SourceKey, std::vector<Candidate>, SourceKeyHash> candidates;
};

// A candidate read as a donor, with the modification time of its result file.
std::optional<std::pair<Donor, std::filesystem::file_time_type>> read_donor(const zo_media::files::MediaFiles& files,
                                                                           std::string_view task,
                                                                           const zo_contracts::MediaAsset& asset);

// The donors of the selected ids of one project, by asset id; ids without asset or donor left out.
std::map<std::string, Donor> donors_of_selection(const DonorIndex& index, const zo_media::files::MediaFiles& files,
                                                 std::string_view project_id,
                                                 const std::vector<zo_contracts::MediaAsset>& assets,
                                                 const std::vector<std::string>& selected);

// Whether the donor's windows are exactly `ranges`, window-000000 onwards.
bool same_windows(const Donor& donor, const std::vector<zo_contracts::analysis::TimeRange>& ranges);

// The stored reply of the context's window when the donor has that window with the same range and
// the same frames at the same source times; it lives as long as the donor.
const zo_contracts::json::Value* response_for(const Donor& donor, const zo_contracts::visual::VisualContext& context);

// The donor as files name it: "{task}/{asset id}/{run id}".
std::string donor_reference(const Donor& donor);

}  // namespace zo_understanding_agent::reuse
