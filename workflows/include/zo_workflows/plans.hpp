#pragma once
// Plan files: the folder "plans/<run id>" of every plan inside the project's media artifacts, the
// readers of its script, fill, review, comments and song, the loader of a whole plan, the timeline
// fingerprint a review is matched by, and the one writer of every plan file (pretty JSON into a
// temporary sibling ".<name>.<pid>.<counter>.tmp", renamed over the target).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/bgm/song.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/details.hpp"
#include "zo_contracts/creative/fill.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/creative/review.hpp"
#include "zo_contracts/creative/script.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/repair/comment.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"

namespace zo_workflows {

// The project's data directories: the media files of the data root, opened with
// `DataRoot::open(root)`.
using DataRoot = zo_media::files::MediaFiles;

}  // namespace zo_workflows

namespace zo_workflows::plans {

// ---- folder and paths

// "<artifacts>/<project>/plans/<run id>", created with its parents; invalid_id for a project or
// run id that is not a plain id (checked before any path is built).
zo_contracts::Result<std::filesystem::path> plan_folder(const DataRoot& root, std::string_view project_id,
                                                        std::string_view run_id);

// The record's `script_path` with its last component replaced by `name` (bytes that are not UTF-8
// become U+FFFD); none without a `script_path`.
std::optional<std::string> sibling_file(const zo_contracts::creative::PlanRecord& record, std::string_view name);

// Why a file cannot be read (zo_basics::read_regular), as the details of a file error of the
// studio's own records and of a lyrics file: "不是普通文件" for anything but a regular file (kernel
// state included), "文件超过 {bound} 字节" for one over its bound, else the system's text.
std::string unreadable_text(const zo_basics::ReadFault& fault);

// The text of a file the service may write (a plan file, a song's analysis), within the bounds of a
// record (kRecordBytes, kRecordValues of zo_contracts/json/bounds.hpp): io_error "文件读取或写入失败"
// with why as details when the file is not a regular one, cannot be read or is larger. Opened once,
// judged by the descriptor, never read past the byte bound.
zo_contracts::Result<std::string> read_record_file(const std::filesystem::path& file);

// ---- readers (`path` is data-root relative, as stored in a plan record of project `project_id`;
// each within the bounds of read_record_file)

// Each: invalid_path "只能读取项目媒体产物" outside the media artifacts, "产物不在项目内" outside the
// project's own folder (zo_basics::project_file), the data-path check's refusals, io_error when
// the file cannot be read, invalid_json (the parser's message as details).
zo_contracts::Result<zo_contracts::creative::CreativeScript> read_script(const DataRoot& root,
                                                                         std::string_view project_id,
                                                                         std::string_view path);
zo_contracts::Result<zo_contracts::creative::ScriptFill> read_fill(const DataRoot& root, std::string_view project_id,
                                                                   std::string_view path);
zo_contracts::Result<zo_contracts::creative::PlanReview> read_review(const DataRoot& root, std::string_view project_id,
                                                                     std::string_view path);
// A song record ("song.json") at a data-root relative path.
zo_contracts::Result<zo_contracts::bgm::BgmAsset> read_song(const DataRoot& root, std::string_view project_id,
                                                            std::string_view path);

// The plan's comments from "comments.json" beside its script: the object {"comments": [...]} (or
// the record's array form). Never fails: no script path, a refused path, a missing or unreadable
// file or content that does not parse give an empty list.
std::vector<zo_contracts::repair::ShotComment> read_comments(const DataRoot& root, std::string_view project_id,
                                                             const zo_contracts::creative::PlanRecord& record);

// Replaces the plan's "comments.json" through the plan-file writer. plan_legacy "旧格式的方案不能评论"
// without a script path; the data-path refusals; io_error / invalid_json.
zo_contracts::Result<void> write_comments(const DataRoot& root, std::string_view project_id,
                                          const zo_contracts::creative::PlanRecord& record,
                                          const std::vector<zo_contracts::repair::ShotComment>& comments);

// The plan's song: "song.json" beside the script, else rebuilt from the project's music folder
// "<artifacts>/<project>/bgm/<song id>" named by the brief's music settings; none when neither
// gives one (nothing is reported).
std::optional<zo_contracts::bgm::BgmAsset> plan_song(const DataRoot& root, std::string_view project_id,
                                                     const zo_contracts::creative::PlanRecord& record);

// ---- loading

// The plan of `run_id` with everything that belongs to it. Fails for the project not loading,
// plan_not_found "方案不存在", an unusable data root, and a script or fill that cannot be read; a
// broken old-format file, review, comments file or song only leaves that part out. No lock.
zo_contracts::Result<zo_contracts::creative::PlanDetails> load_plan(const zo_editor::project::Editor& store,
                                                                    std::string_view project_id,
                                                                    std::string_view run_id);

// 16 lowercase hex digits: FNV-1a (64 bit) of "[<clips>,<bgm or null>,<muted>]" written compact.
// The timeline's project id, version and output do not count.
std::string timeline_fingerprint(const zo_contracts::Timeline& timeline);

// ---- the plan-file writer

// Bytes written to `target` through the one atomic write (a ".<id>.tmp" sibling flushed and renamed
// over it; removed when the write or the rename fails). io_error naming the file on failure.
zo_contracts::Result<void> write_plan_bytes(const std::filesystem::path& target, std::string_view bytes);

// Any record through the plan-file writer; invalid_json (before any file is made) when it cannot be
// written as JSON.
template <class T>
zo_contracts::Result<void> write_json_file(const std::filesystem::path& target, const T& record) {
  if (!target.parent_path().empty()) ZO_TRY(zo_basics::create_folders(target.parent_path()));
  std::string bytes = ZO_TRY(zo_contracts::to_json_pretty(record));
  return write_plan_bytes(target, bytes);
}

zo_contracts::Result<void> write_timeline(const std::filesystem::path& target, const zo_contracts::Timeline& timeline);

// Plan files written ahead of the project change they belong with: `keep` reads what a file holds
// before it is written, `undo` puts the kept bytes back (or removes a file that was not there) when
// the change did not take effect. Undoing is best effort.
class FileRewrites {
 public:
  zo_contracts::Result<void> keep(const std::filesystem::path& file);
  void undo();

 private:
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> kept_;
};
zo_contracts::Result<void> write_review(const std::filesystem::path& target,
                                        const zo_contracts::creative::PlanReview& review);
zo_contracts::Result<void> write_fill(const std::filesystem::path& target, const zo_contracts::creative::ScriptFill& fill);
zo_contracts::Result<void> write_brief(const std::filesystem::path& target,
                                       const zo_contracts::creative::CreativeBrief& brief);
zo_contracts::Result<void> write_script(const std::filesystem::path& target,
                                        const zo_contracts::creative::CreativeScript& script);
zo_contracts::Result<void> write_song(const std::filesystem::path& target, const zo_contracts::bgm::BgmAsset& song);
// Any JSON value (the effect report).
zo_contracts::Result<void> write_value(const std::filesystem::path& target, const zo_contracts::json::Value& value);

}  // namespace zo_workflows::plans
