#pragma once
// The project store: every project is a folder "<tasks>/<id>" under the data root holding its
// record "project.json" (the timeline inside it), beside an artifact folder "<artifacts>/<id>" and
// a by-name link "<artifacts>/by-name/<name>". Every call works on the files; only the project
// list keeps each project's summary while its files read as unchanged (see list), and a load
// shares the one parsed copy of the record's revision (RecordCache).
//
// Every read-change-write of a "project.json" holds the write lock, which all copies of one Editor
// share; files are replaced atomically, so readers take no lock and always see a whole file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_contracts/bgm/brief.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/project_store.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/record_cache.hpp"

namespace zo_editor::project {

// The store's keys of "config/paths.json"; folders relative to the data root.
struct ProjectPaths {
  std::string tasks;
  std::string artifacts;
  std::optional<std::string> inbox;
  std::optional<std::string> runs;
};
ZO_RECORD(ProjectPaths, ZO_F(tasks), ZO_F(artifacts), ZO_F(inbox).def(), ZO_F(runs).def())

// The most bytes of a project's name, trimmed, as every save of a record keeps it: a create or a
// rename here (past it invalid_project "项目名称过长", the size and the bound in the details) and a
// record the cloud sync takes.
inline constexpr std::size_t kMaxProjectNameBytes = 1024;
// The refusal of a trimmed name, or none.
std::optional<zo_contracts::ToolError> name_refusal(std::string_view trimmed);

class Editor final : public zo_contracts::ProjectStore {
 public:
  Editor(const Editor&) = default;
  Editor& operator=(const Editor&) = default;

  // Opens the store of a data root: canonicalises the root, reads "config/paths.json" (from the
  // resources folder when one is fixed, else from the root) and checks "tasks" and "artifacts".
  static zo_contracts::Result<Editor> make(const std::filesystem::path& data_root);

  const std::filesystem::path& root() const { return root_; }
  const std::string& tasks() const { return tasks_; }
  const std::string& artifacts() const { return artifacts_; }
  const std::optional<std::string>& inbox() const { return inbox_; }
  const std::optional<std::string>& runs() const { return runs_; }

  // ---- layout and files

  // The data-path check against this store's root: root/rel once rel is shown to stay inside.
  zo_contracts::Result<std::filesystem::path> inside_root(std::string_view rel) const;
  // A file project `id`'s record names, as where it is used: in that project's own artifact folder
  // (zo_basics::project_file).
  zo_contracts::Result<std::filesystem::path> project_file(std::string_view id, std::string_view reference) const;
  // "<tasks>/<id>/project.json"; invalid_id for an id that is not a plain id. Creates nothing.
  zo_contracts::Result<std::filesystem::path> task_path(std::string_view id) const;
  // A path below the root as the "/"-separated text records store.
  zo_contracts::Result<std::string> relative(const std::filesystem::path& path) const;

  // Writes a record atomically as pretty JSON (two blanks, no trailing newline), creating the
  // missing folders. Takes no lock.
  template <class T>
  zo_contracts::Result<void> write_json(const std::filesystem::path& target, const T& record) const;
  // Reads a record; not_found "记录不存在" (the path as details) when the file is missing.
  template <class T>
  zo_contracts::Result<T> read_json(const std::filesystem::path& path) const;

  // "<artifacts>/<id>/<name>", created with its missing parents: invalid_id for an id that is not a
  // plain id, invalid_path when it would leave the data root.
  zo_contracts::Result<std::filesystem::path> artifact_dir(std::string_view id,
                                                           const std::filesystem::path& name) const;

  // The project write lock, held around every read-change-write of a "project.json".
  std::unique_lock<std::mutex> write_lock() const { return std::unique_lock<std::mutex>(*write_lock_); }

  // ---- projects

  zo_contracts::Result<zo_contracts::Project> create(zo_contracts::CreateProject request) const override;
  zo_contracts::Result<zo_contracts::Project> load(std::string_view id) const override;
  // The stored record as the one parsed copy of its revision that all readers share (RecordCache).
  zo_contracts::Result<std::shared_ptr<const zo_contracts::Project>> load_shared(std::string_view id) const;
  // The stored record's canonical JSON text, one per revision, shared by all who send it.
  zo_contracts::Result<std::shared_ptr<const std::string>> load_text(std::string_view id) const;
  // The parsed copies of this store's records, shared by the copies of this Editor.
  RecordCache& records() const { return *records_; }
  // Listed projects, sorted by name (byte order, stable). A project that cannot be read is left
  // out and named on stderr. A project whose folder and record files are watched and read as
  // unchanged since they were read gives that read's summary without a look at its files. One
  // that cannot be watched is keyed by what a stat of its record tells (device, inode, size,
  // modification and change times): the same key gives the same summary, once both times lie
  // `zo_basics::settle_time` or more before that read (a write within the same clock tick could
  // otherwise go unseen).
  zo_contracts::Result<std::vector<zo_contracts::ProjectSummary>> list() const;
  // Listed and removed projects.
  zo_contracts::Result<std::vector<zo_contracts::ProjectSummary>> list_all() const;
  zo_contracts::Result<zo_contracts::Project> rename(std::string_view id, std::string_view name) const;
  // Brings back a removed project from any folder of it the user chose (its by-name link, its
  // artifact or project folder, or a folder inside them).
  zo_contracts::Result<zo_contracts::Project> reopen(const std::filesystem::path& chosen) const;
  zo_contracts::Result<void> remove_from_list(std::string_view id) const;
  // Removes the project's runs, artifact, inbox and project folders, then its link.
  zo_contracts::Result<void> delete_permanently(std::string_view id) const;
  zo_contracts::Result<zo_contracts::Project> remove_asset(std::string_view id, std::string_view asset_id,
                                                           std::uint32_t seen_version) const;

  // ---- timelines

  // Stores an edited timeline made from the current version, with the version raised by one.
  zo_contracts::Result<zo_contracts::Project> save_timeline(std::string_view id,
                                                            zo_contracts::Timeline timeline) const override;
  // Puts an earlier timeline back together with its song (none leaves the project without one).
  zo_contracts::Result<zo_contracts::Project> restore_timeline(std::string_view id, zo_contracts::Timeline timeline,
                                                               std::optional<zo_contracts::bgm::BgmAsset> song) const;

  // ---- plans (each one read-change-write under the write lock; the saved project is returned)

  // Appends a plan; a plan of the same run id is replaced, and the open plans it revises are
  // superseded.
  zo_contracts::Result<zo_contracts::Project> add_plan(std::string_view id, zo_contracts::creative::PlanRecord plan) const;
  // Confirms a draft plan: its script and fill become the timeline, the former one is kept in the
  // plan folder as "previous-timeline.json". `before_commit` is given the new timeline after every
  // check and before "project.json" is written; its failure leaves the project as it was.
  zo_contracts::Result<zo_contracts::Project> apply_script(
      std::string_view id, std::string_view run_id, std::uint32_t expected_version,
      const zo_contracts::creative::CreativeScript& script, const zo_contracts::creative::ScriptFill& fill,
      const std::function<zo_contracts::Result<void>(const zo_contracts::Timeline&)>& before_commit = {}) const;
  // Makes a superseded plan current again: a draft without `saved`, else confirmed with `saved` as
  // the timeline (the replaced one kept as "replaced-timeline-v{version}.json").
  zo_contracts::Result<zo_contracts::Project> restore_plan(std::string_view id, std::string_view run_id,
                                                           std::uint32_t expected_version,
                                                           std::optional<zo_contracts::Timeline> saved) const;
  zo_contracts::Result<zo_contracts::Project> set_plan_song(std::string_view id, std::string_view run_id,
                                                            zo_contracts::bgm::BriefBgm music) const;
  // Swaps one plan clip of the timeline for another candidate of its slot.
  zo_contracts::Result<zo_contracts::Project> swap_candidate(std::string_view id, std::uint32_t expected_version,
                                                             std::string_view clip_id,
                                                             const zo_contracts::creative::BeatCandidate& candidate) const;
  // Stores the plan's review reference; a failure noted earlier is cleared.
  zo_contracts::Result<zo_contracts::Project> set_plan_review(std::string_view id, std::string_view run_id,
                                                              std::string review_path) const;
  // Notes why the plan's review failed.
  zo_contracts::Result<zo_contracts::Project> set_plan_review_error(std::string_view id, std::string_view run_id,
                                                                    zo_contracts::ToolError error) const;

  // ---- exports

  // Appends the record to the stored project's exports under the write lock.
  zo_contracts::Result<zo_contracts::Project> add_export(std::string_view id, zo_contracts::ExportRecord record) const;

  // ---- by-name links

  // Rebuilds "<artifacts>/by-name" from all projects: stale links removed, missing ones made.
  // Callers ignore the outcome. Only symbolic links in the folder are ever touched.
  zo_contracts::Result<void> sync_name_links() const;
  // Refreshes the links and returns the by-name folder (created when missing).
  zo_contracts::Result<std::filesystem::path> project_folders() const;

 private:
  Editor() = default;

  struct Scan {
    std::vector<zo_contracts::ProjectSummary> projects;
    std::vector<std::string> unreadable;  // folder names of projects that could not be read
  };
  zo_contracts::Result<Scan> scan_projects(bool with_removed) const;
  zo_contracts::Result<void> write_removed(const std::filesystem::path& project_json) const;
  zo_contracts::Result<void> check_song_folder(std::string_view id,
                                               const zo_contracts::bgm::BgmAsset& song) const;
  void refresh_links() const { (void)sync_name_links(); }

  std::filesystem::path root_;
  std::string tasks_;
  std::string artifacts_;
  std::optional<std::string> inbox_;
  std::optional<std::string> runs_;
  std::shared_ptr<std::mutex> write_lock_;
  struct SummaryCache;
  static std::shared_ptr<SummaryCache> make_summary_cache();
  // The scan of the projects' folder, through `cache` (none: every record read afresh).
  zo_contracts::Result<Scan> scan_folder(const std::filesystem::path& folder, bool with_removed,
                                         SummaryCache* cache) const;
  std::shared_ptr<SummaryCache> summaries_;  // shared by the copies, like the write lock
  std::shared_ptr<RecordCache> records_;     // likewise
};

// Removes a path without following a final link: a folder with all it holds, anything else as one
// entry. Nothing there is success.
zo_contracts::Result<void> remove_path(const std::filesystem::path& path);

// What a project holds of an asset beside its record, taken away as the asset leaves: the clips
// that show it (the timeline reflowed when one went) and the person groups, made of the assets as
// they were. True when a clip went.
zo_contracts::Result<bool> drop_asset_uses(zo_contracts::Project& project, std::string_view asset_id);

// ---- template definitions

template <class T>
zo_contracts::Result<void> Editor::write_json(const std::filesystem::path& target, const T& record) const {
  ZO_TRY(relative(target));
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected(zo_contracts::ToolError("invalid_path", "缺少父目录"));
  ZO_TRY(zo_basics::create_folders(parent, root()));
  std::string bytes = ZO_TRY(zo_contracts::to_json_pretty(record));
  return zo_basics::write_atomic(target, bytes, zo_basics::Sync::full, root());
}

namespace detail {
zo_contracts::Result<std::string> read_record_file(const Editor& editor, const std::filesystem::path& path);
}

template <class T>
zo_contracts::Result<T> Editor::read_json(const std::filesystem::path& path) const {
  std::string bytes = ZO_TRY(detail::read_record_file(*this, path));
  return zo_contracts::from_json<T>(bytes);
}

}  // namespace zo_editor::project
