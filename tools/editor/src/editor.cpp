// The store's layout: opening a data root, the path checks and the record file helpers.

#include <sys/stat.h>

#include <cerrno>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_editor/project.hpp"

namespace zo_editor::project {
namespace fs = std::filesystem;
using zo_contracts::Result;
using zo_contracts::ToolError;

Result<Editor> Editor::make(const fs::path& data_root) {
  fs::path root = ZO_TRY(zo_basics::data_root(data_root));

  fs::path config = zo_contracts::layout::resources_or(root) / "config" / "paths.json";
  ProjectPaths paths = ZO_TRY(zo_basics::read_resource_record<ProjectPaths>(config));

  Editor e;
  e.write_lock_ = std::make_shared<std::mutex>();
  e.summaries_ = make_summary_cache();
  e.records_ = std::make_shared<RecordCache>();
  e.root_ = std::move(root);
  ZO_TRY(e.inside_root(paths.tasks));
  ZO_TRY(e.inside_root(paths.artifacts));
  e.tasks_ = std::move(paths.tasks);
  e.artifacts_ = std::move(paths.artifacts);
  e.inbox_ = std::move(paths.inbox);
  e.runs_ = std::move(paths.runs);
  return e;
}

Result<fs::path> Editor::inside_root(std::string_view rel) const { return zo_basics::inside_root(root_, rel); }

Result<fs::path> Editor::project_file(std::string_view id, std::string_view reference) const {
  return zo_basics::project_file(root_, artifacts_, id, reference);
}

Result<fs::path> Editor::task_path(std::string_view id) const {
  ZO_TRY(zo_basics::check_plain_id(id));
  std::string rel = tasks_;
  rel += '/';
  rel += id;
  rel += "/project.json";
  return inside_root(rel);
}

Result<fs::path> Editor::artifact_dir(std::string_view id, const fs::path& name) const {
  return zo_basics::artifact_dir(root_, artifacts_, id, name);
}

Result<std::string> Editor::relative(const fs::path& path) const { return zo_basics::relative_to_root(root_, path); }

namespace detail {

Result<std::string> read_record_file(const Editor& editor, const fs::path& path) {
  ZO_TRY(editor.relative(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a record that is not there is missing; one that cannot be looked at (an I/O error) is
    // the drive's fault.
    if (errno != ENOENT && errno != ENOTDIR)
      return std::unexpected(zo_basics::file_io_error(path, std::error_code(errno, std::system_category())));
    return std::unexpected(ToolError("not_found", "记录不存在").with_details(path.string()));
  }
  auto bytes = zo_basics::read_file(path);
  if (!bytes) return std::unexpected(zo_basics::naming_file(std::move(bytes).error(), path));
  return bytes;
}

}  // namespace detail

Result<void> remove_path(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    if (st.type() == fs::file_type::not_found) return {};
    return std::unexpected(zo_basics::file_io_error(path, ec));
  }
  if (st.type() == fs::file_type::not_found) return {};
  if (st.type() == fs::file_type::directory) {
    // A file made in the folder while it is removed (by a writer that has not yet seen its stop)
    // leaves it not empty: the removal goes over it again, a few times.
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      ec.clear();
      fs::remove_all(path, ec);
      if (ec != std::errc::directory_not_empty) break;
    }
  } else {
    fs::remove(path, ec);
  }
  if (ec) return std::unexpected(zo_basics::file_io_error(path, ec));
  // Removed for good once the folder that held it is flushed: a power cut does not bring it back.
  if (path.has_parent_path()) ZO_TRY(zo_basics::sync_folder(path.parent_path()));
  return {};
}

}  // namespace zo_editor::project
