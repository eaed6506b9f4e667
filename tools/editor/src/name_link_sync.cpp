// Keeping "<artifacts>/by-name" in step with the projects on disk. Only symbolic links in that
// folder are ever removed or made; what else the user put there is left alone.

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/ids.hpp"
#include "zo_editor/name_links.hpp"
#include "zo_editor/project.hpp"

namespace zo_editor::project {
namespace fs = std::filesystem;
using zo_contracts::Result;

Result<void> Editor::sync_name_links() const {
  // The links folder itself is checked before anything in it is listed, removed or made: a
  // "by-name" that leads out of the data root is the user's folder, not ours.
  auto checked = inside_root(artifacts_ + "/by-name");
  if (!checked) {
    static std::once_flag told;
    std::call_once(told, [&] {
      std::fprintf(stderr, "project store: by-name links not refreshed: %s fails the data-path check (%s)\n",
                   (root_ / artifacts_ / "by-name").c_str(), checked.error().code.c_str());
    });
    return std::unexpected(checked.error());
  }
  const fs::path& links = *checked;
  ZO_TRY(zo_basics::create_folders(links, root_));
  std::error_code ec;

  Scan scan = ZO_TRY(scan_projects(true));
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(scan.projects.size());
  for (const auto& p : scan.projects) {
    // The id becomes a folder name and a link target: a record whose id is not a plain id gets no
    // link rather than a path leaving the artifacts folder.
    if (!zo_basics::is_plain_id(p.id)) {
      std::fprintf(stderr, "project store: no by-name link for project id %s: not a plain id\n", p.id.c_str());
      continue;
    }
    pairs.emplace_back(p.name, p.id);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto wanted = name_links(pairs);
  std::multimap<std::string, std::string> by_link;  // link name -> id
  for (const auto& [link, id] : wanted) by_link.emplace(link, id);
  // A project that could not be read keeps the links that point at it until it can be read again.
  std::set<fs::path> kept_targets;
  for (const auto& folder : scan.unreadable) kept_targets.insert(fs::path("..") / folder);

  // Whether a link was removed or made: the folder is then synced, as a record's folder is, so
  // that a power cut after a rename keeps the link of the name it answered.
  bool changed = false;
  fs::directory_iterator it(links, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(zo_contracts::io_error(ec));
    std::error_code type_ec;
    if (!it->is_symlink(type_ec) || type_ec) continue;
    const fs::path& entry = it->path();
    std::error_code read_ec;
    fs::path target = fs::read_symlink(entry, read_ec);
    bool keep = false;
    if (!read_ec) {
      auto [from, to] = by_link.equal_range(entry.filename().string());
      keep = kept_targets.contains(target) ||
             std::any_of(from, to, [&](const auto& link) { return target == fs::path("..") / link.second; });
    }
    if (!keep && fs::remove(entry, read_ec)) changed = true;
  }
  if (ec) return std::unexpected(zo_contracts::io_error(ec));

  for (const auto& [link, id] : wanted) {
    fs::path folder = ZO_TRY(inside_root(artifacts_ + "/" + id));
    ZO_TRY(zo_basics::create_folders(folder, root_));
    fs::path at = links / link;
    std::error_code st_ec;
    // Nothing at all there, not even a dangling link (a failed look-up that is not "not found" skips).
    if (fs::symlink_status(at, st_ec).type() != fs::file_type::not_found) continue;
    fs::create_symlink(fs::path("..") / id, at, st_ec);
    if (!st_ec) changed = true;
  }
  if (changed) ZO_TRY(zo_basics::sync_folder(links, root_));
  return {};
}

Result<fs::path> Editor::project_folders() const {
  (void)sync_name_links();
  fs::path links = ZO_TRY(inside_root(artifacts_ + "/by-name"));
  ZO_TRY(zo_basics::create_folders(links, root_));
  return links;
}

}  // namespace zo_editor::project
