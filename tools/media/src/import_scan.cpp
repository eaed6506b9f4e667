#include "zo_media/import_scan.hpp"
#include "content_identifier.hpp"
#include "test_seams.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/file_look.hpp"
#include "zo_contracts/text_normal.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media {

using zo_contracts::Result;
using zo_contracts::ToolError;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVideoExts[] = {"mp4", "mov", "m4v", "mkv", "avi", "mts",
                                           "m2ts", "ts", "mpg", "mpeg", "3gp", "webm"};
constexpr std::string_view kLiveStillExts[] = {"heic", "heif", "jpg", "jpeg"};
constexpr std::string_view kLiveVideoExts[] = {"mov"};

std::string lossy(const fs::path& p) { return zo_basics::lossy_utf8(p.native()); }

// Folder listings made here, over the process's life.
std::atomic<std::size_t> listings{0};

std::optional<std::string> lower_extension(const fs::path& p) {
  std::string ext = p.filename().extension().native();
  if (ext.size() < 2) return std::nullopt;
  ext = ext.substr(1);
  if (!zo_contracts::json::valid_utf8(ext)) return std::nullopt;
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// A name in the one normal form names are compared in: a still and its video copied from a Mac
// (decomposed names) or renamed elsewhere (composed) are one pair whichever form each was given.
std::string same_form(const std::string& name) { return zo_contracts::text::nfc(name); }

// Every ASCII case spelling of an extension ("mov", "moV", … "MOV"). Case-sensitive file systems
// hold IMG_0001.Mov as well as IMG_0001.MOV, so a sibling is looked for under each of them.
std::vector<std::string> case_spellings(std::string_view ext) {
  std::vector<std::string> out{std::string(ext)};
  for (std::size_t i = 0; i < ext.size(); ++i) {
    if (ext[i] < 'a' || ext[i] > 'z') continue;
    for (std::size_t n = out.size(), k = 0; k < n; ++k) {
      std::string other = out[k];
      other[i] = static_cast<char>(other[i] - 'a' + 'A');
      out.push_back(std::move(other));
    }
  }
  return out;
}

// How an entry's name is compared with a rule's name.
enum class Match {
  exact,
  any_case,       // ASCII letters in either case
  prefix,         // the name begins so
  then_digits,    // the name, then one or more digits, then nothing
  then_numbered,  // the name, then one or more digits, "-" and at least one more character
};

// What a system or a device writes beside the user's files: deleted files, its own thumbnails,
// proxies and indexes. A folder walk passes these over (a folder is not entered) and counts them;
// named directly, they are imported like any other path. `place` is the folders the entry must sit
// in, outermost first ("" for anywhere), compared the way the name is; a folder of it written
// "*.ext" is any folder whose name ends so, and "*" any folder. `beside`, when not empty, is an
// entry the folder must also hold (written "*.ext" for any name ending so): a plain name a tool
// gives is its only where the tool's own files sit beside it.
struct MadeBySystem {
  bool folder;
  std::string_view place;
  std::string_view name;
  Match match;
  std::string_view beside = {};
};
constexpr MadeBySystem kMadeBySystem[] = {
    // macOS: a volume's trash (a folder per user id), Spotlight's index, the file-system event log,
    // document versions (Preview keeps edited photos there) and the copies of an unfinished copy;
    // AppleDouble sidecars ("._IMG_0001.MOV", the attributes of the file beside it), whatever their
    // extension.
    {true, "", ".Trashes", Match::exact},
    {true, "", ".Spotlight-V100", Match::exact},
    {true, "", ".fseventsd", Match::exact},
    {true, "", ".DocumentRevisions-V100", Match::exact},
    {true, "", ".TemporaryItems", Match::exact},
    {false, "", "._", Match::prefix},
    // Linux (freedesktop trash): a volume's .Trash-<uid> and its shared .Trash (also the macOS home
    // trash), the home trash and the home thumbnail cache.
    {true, "", ".Trash-", Match::then_digits},
    {true, "", ".Trash", Match::exact},
    {true, ".local/share", "Trash", Match::exact},
    {true, ".cache", "thumbnails", Match::exact},
    // Windows, which ignores case: the recycle bin (RECYCLER before Vista) and System Restore's and
    // the indexer's folder.
    {true, "", "$RECYCLE.BIN", Match::any_case},
    {true, "", "RECYCLER", Match::any_case},
    {true, "", "System Volume Information", Match::any_case},
    // Android: the gallery's thumbnails (DCIM/.thumbnails, also the older home ~/.thumbnails) and a
    // file in the trash, ".trashed-<expiry>-IMG_0001.jpg".
    {true, "", ".thumbnails", Match::exact},
    {false, "", ".trashed-", Match::then_numbered},
    // Synology NAS: the thumbnails and attributes of each folder, and a share's recycle bin.
    {true, "", "@eaDir", Match::exact},
    {true, "", "#recycle", Match::exact},
    // Sony cards, FAT (so any case): proxies and thumbnails beside the clips, PRIVATE/M4ROOT/CLIP
    // (XAVC S) and XDROOT/Clip (XDCAM, XAVC).
    {true, "PRIVATE/M4ROOT", "SUB", Match::any_case},
    {true, "PRIVATE/M4ROOT", "THMBNL", Match::any_case},
    {true, "XDROOT", "Sub", Match::any_case},
    {true, "XDROOT", "Thmbnl", Match::any_case},
    // Android: a capture or copy not finished, ".pending-<expiry>-IMG_0001.jpg", which the phone
    // renames once it is whole.
    {false, "", ".pending-", Match::then_numbered},
    // Sync tools keep what they replaced or deleted beside the synced files: Syncthing's old
    // versions, Dropbox's cache of deleted and changed files, Resilio Sync's archive of them.
    {true, "", ".stversions", Match::exact},
    {true, "", ".dropbox.cache", Match::exact},
    {true, ".sync", "Archive", Match::exact},
    // digiKam's trash of each collection.
    {true, "", ".dtrash", Match::exact},
    // A macOS Photos library: the edited renders and the smaller copies Photos makes of each
    // original (the originals, under "originals", are the user's).
    {true, "*.photoslibrary/resources", "derivatives", Match::exact},
    {true, "*.photoslibrary/resources", "proxies", Match::exact},
    // NAS recycle bins: QNAP's of each share, and Samba's (the vfs_recycle default).
    {true, "", "@Recycle", Match::exact},
    {true, "", ".recycle", Match::exact},
    // NAS snapshots and thumbnails: Synology's read-only copies of a share as it was, QNAP's
    // thumbnails of each folder.
    {true, "", "#snapshot", Match::exact},
    {true, "", ".@__thumb", Match::exact},
    // Sync tools' local trash: MEGA's deleted and replaced files in each synced folder, Insync's
    // trash, and Koofr's, inside the Koofr folder.
    {true, "", ".debris", Match::exact},
    {true, "", ".insync-trash", Match::exact},
    {true, "Koofr", "SyncTrash", Match::exact},
    // Panasonic P2 cards, FAT (so any case): the clips' proxies and thumbnails beside
    // CONTENTS/VIDEO.
    {true, "CONTENTS", "PROXY", Match::any_case},
    {true, "CONTENTS", "ICON", Match::any_case},
    // Editors' renders and converted copies: inside a Final Cut Pro library (in the library and in
    // each of its events) and inside an iMovie library.
    {true, "*.fcpbundle", "Render Files", Match::exact},
    {true, "*.fcpbundle/*", "Render Files", Match::exact},
    {true, "*.fcpbundle", "Transcoded Media", Match::exact},
    {true, "*.fcpbundle/*", "Transcoded Media", Match::exact},
    {true, "*.imovielibrary", "Render Files", Match::exact},
    {true, "*.imovielibrary/*", "Render Files", Match::exact},
    {true, "*.imovielibrary", "Transcoded Media", Match::exact},
    {true, "*.imovielibrary/*", "Transcoded Media", Match::exact},
    // Premiere Pro, beside its project: rendered previews, auto-saved projects, and the proxies
    // it makes into the project's folder.
    {true, "", "Adobe Premiere Pro Video Previews", Match::exact},
    {true, "", "Adobe Premiere Pro Audio Previews", Match::exact},
    {true, "", "Adobe Premiere Pro Auto-Save", Match::exact},
    {true, "", "Proxies", Match::exact, "*.prproj"},
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return low(x) == low(y); });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool name_matches(std::string_view name, const MadeBySystem& rule) {
  switch (rule.match) {
    case Match::exact:
      return name == rule.name;
    case Match::any_case:
      return ascii_iequal(name, rule.name);
    case Match::prefix:
      return name.starts_with(rule.name);
    case Match::then_digits:
      return name.starts_with(rule.name) && all_digits(name.substr(rule.name.size()));
    case Match::then_numbered: {
      if (!name.starts_with(rule.name)) return false;
      std::string_view rest = name.substr(rule.name.size());
      const std::size_t dash = rest.find('-');
      return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && dash + 1 < rest.size();
    }
  }
  return false;
}

// Whether `name` ends as the pattern "*tail" says (longer than the tail: "*" is any name).
bool ends_so(std::string_view name, std::string_view pattern) {
  const std::string_view tail = pattern.substr(1);
  return name.size() > tail.size() && name.ends_with(tail);
}

// Whether the folder `parent` ends in the folders of `place`.
bool sits_in(const fs::path& parent, std::string_view place, Match match) {
  if (place.empty()) return true;
  std::vector<std::string_view> want;
  for (std::size_t at = 0; at <= place.size();) {
    const std::size_t slash = std::min(place.find('/', at), place.size());
    want.push_back(place.substr(at, slash - at));
    at = slash + 1;
  }
  std::vector<std::string> have;
  for (const auto& part : parent.lexically_normal()) have.push_back(part.native());
  while (!have.empty() && have.back().empty()) have.pop_back();  // a trailing separator
  if (have.size() < want.size()) return false;
  const std::size_t skip = have.size() - want.size();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view got = have[skip + i];
    if (want[i].starts_with('*')) {
      if (!ends_so(got, want[i])) return false;
    } else if (match == Match::any_case ? !ascii_iequal(got, want[i]) : got != want[i]) {
      return false;
    }
  }
  return true;
}

// Whether one of the folder's entries is named as `beside` says.
bool holds_beside(const std::vector<fs::path>& entries, std::string_view beside) {
  return std::any_of(entries.begin(), entries.end(), [&](const fs::path& e) {
    const std::string name = e.filename().native();
    return beside.starts_with('*') ? ends_so(name, beside) : name == beside;
  });
}

// Whether a folder's entry (`folder` telling which kind it is) is one of kMadeBySystem; `entries`
// is all the folder holds.
bool made_by_system(const fs::path& entry, bool folder, const std::vector<fs::path>& entries) {
  const std::string name = entry.filename().native();
  return std::any_of(std::begin(kMadeBySystem), std::end(kMadeBySystem), [&](const MadeBySystem& rule) {
    return rule.folder == folder && name_matches(name, rule) && sits_in(entry.parent_path(), rule.place, rule.match) &&
           (rule.beside.empty() || holds_beside(entries, rule.beside));
  });
}

// Whether a folder is the root of the file system it lies on (a drive's mount point, a bind
// mount's): its device or mount differs from its parent's, or it is its own parent.
bool file_system_root(const fs::path& folder) {
  struct statx here {
  }, up{};
  constexpr unsigned kWant = STATX_INO | STATX_MNT_ID;
  if (::statx(AT_FDCWD, folder.c_str(), 0, kWant, &here) != 0 ||
      ::statx(AT_FDCWD, (folder / "..").c_str(), 0, kWant, &up) != 0)
    return false;
  if (here.stx_dev_major != up.stx_dev_major || here.stx_dev_minor != up.stx_dev_minor) return true;
  if ((here.stx_mask & up.stx_mask & STATX_MNT_ID) && here.stx_mnt_id != up.stx_mnt_id) return true;
  return here.stx_ino == up.stx_ino;
}

// e2fsck's folder of the pieces it recovered, at the root of each ext2/3/4 file system, which
// only the superuser may list.
bool fsck_recovered(const fs::path& entry, const fs::path& folder) {
  return entry.filename() == "lost+found" && file_system_root(folder);
}

// Whether a file's name ends in dots or spaces after what would make it a still or a video.
bool looks_like_media(const fs::path& file) {
  const std::string name = file.filename().native();
  const std::size_t kept = name.find_last_not_of(". ");
  if (kept == std::string::npos || kept + 1 == name.size()) return false;
  const fs::path trimmed = file.parent_path() / name.substr(0, kept + 1);
  return is_still_image(trimmed) || has_extension(trimmed, kVideoExts);
}

// The folder a file lies in, as its own path spells it.
fs::path folder_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The tests' hook at each entry of a walked folder (ScopedWalkEntry).
std::mutex walk_entry_mutex;
std::function<void(const fs::path&)> walk_entry_hook;

void at_walk_entry(const fs::path& entry) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(walk_entry_mutex);
    hook = walk_entry_hook;
  }
  if (hook) hook(entry);
}

bool stopped(const ScanWalk& walk) { return walk.bounds.stop && walk.bounds.stop->load(std::memory_order_acquire); }

// Whether a folder is the server's own data root, by its device and inode (so also through a bind
// mount or another spelling of its path).
bool live_root(const fs::path& folder, const ScanWalk& walk) {
  if (!walk.root_identity) return false;
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 &&
         std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino) == *walk.root_identity;
}

// Whether a folder met in a walk is another studio's data root or a copy of a root's data folder
// alone, by their marks. The live root is not one: it is walked, its own data folder passed over.
bool other_studio_root(const fs::path& folder, const ScanWalk& walk) {
  return !live_root(folder, walk) &&
         (zo_basics::holds_root_marks(folder) || zo_basics::holds_data_folder_marks(folder));
}

// The Live Photo videos of a walked folder, from the walk's own listing (sorted).
void note_live_videos(const std::vector<fs::path>& entries, ScanWalk& walk) {
  if (entries.empty()) return;
  auto [at, fresh] = walk.live_videos.try_emplace(folder_of(entries.front()));
  if (!fresh) return;
  for (const auto& e : entries)
    if (has_extension(e, kLiveVideoExts)) at->second[same_form(e.filename().stem().native())].push_back(e);
}

// The folders of stills the walk did not list (named directly): each listed once, keeping the
// videos of those stills' stems alone.
Result<void> list_folders_of_named_stills(ScanWalk& walk) {
  std::map<fs::path, std::set<std::string>> wanted;
  for (const auto& file : walk.found.files) {
    if (!has_extension(file, kLiveStillExts)) continue;
    fs::path folder = folder_of(file);
    if (!walk.live_videos.contains(folder))
      wanted[std::move(folder)].insert(same_form(file.filename().stem().native()));
  }
  for (const auto& [folder, stems] : wanted) {
    LiveVideos& videos = walk.live_videos[folder];
    std::error_code ec;
    listings.fetch_add(1, std::memory_order_relaxed);
    fs::directory_iterator it(folder, ec), end;
    if (ec) continue;  // no pairs: each still stays itself
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (stopped(walk)) return std::unexpected(cancelled());
      const fs::path& p = it->path();
      if (!has_extension(p, kLiveVideoExts)) continue;
      std::string stem = same_form(p.filename().stem().native());
      if (stems.contains(stem)) videos[std::move(stem)].push_back(p);
    }
    for (auto& [stem, list] : videos) std::sort(list.begin(), list.end());
  }
  return {};
}

// The Live Photo video of a still: in the still's folder, of its stem (in one normal form), a regular file (links
// followed), the first in sorted order; absent when there is none.
std::optional<fs::path> live_video_of(const fs::path& still, const ScanWalk& walk) {
  const std::string stem = still.filename().stem().native();
  if (!zo_contracts::json::valid_utf8(stem)) return std::nullopt;
  const auto folder = walk.live_videos.find(folder_of(still));
  if (folder == walk.live_videos.end()) return std::nullopt;
  const auto videos = folder->second.find(same_form(stem));
  if (videos == folder->second.end()) return std::nullopt;
  for (const auto& video : videos->second) {
    std::error_code ec;
    if (fs::is_regular_file(video, ec)) return video;
  }
  return std::nullopt;
}

// Whether the probed video can be the motion of the still of its stem: the content identifiers
// both state are the same, or, where either states none, the video is no longer than a Live
// Photo's motion. A still whose identifier cannot be read states none.
bool motion_of(const fs::path& still, const zo_contracts::CaptureProbe& video) {
  if (video.content_identifier) {
    const auto stated = detail::still_content_identifier(still);
    if (stated && *stated) return **stated == *video.content_identifier;
  }
  return video.info.duration_us <= kLiveMotionMostUs;
}

// Milliseconds since the epoch, 0 before 1970.
std::uint64_t to_ms(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return 0;
  return static_cast<std::uint64_t>(sec) * 1000 + static_cast<std::uint64_t>(nsec) / 1000000;
}

}  // namespace

std::size_t folder_listings() { return listings.load(std::memory_order_relaxed); }

ScopedWalkEntry::ScopedWalkEntry(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(walk_entry_mutex);
  previous_ = std::exchange(walk_entry_hook, std::move(hook));
}

ScopedWalkEntry::~ScopedWalkEntry() {
  std::lock_guard lock(walk_entry_mutex);
  walk_entry_hook = std::move(previous_);
}

bool has_extension(const fs::path& path, std::span<const std::string_view> exts) {
  auto ext = lower_extension(path);
  if (!ext) return false;
  return std::find(exts.begin(), exts.end(), *ext) != exts.end();
}

std::optional<fs::path> sibling_with_extension(const fs::path& path, std::span<const std::string_view> exts) {
  std::string stem = path.filename().stem().native();
  if (!zo_contracts::json::valid_utf8(stem)) return std::nullopt;
  bool any = false;
  std::error_code ec;
  const std::string forms[] = {stem, zo_contracts::text::nfc(stem), zo_contracts::text::nfd(stem)};
  for (std::string_view e : exts) {
    for (const std::string& variant : case_spellings(e)) {
      for (const std::string& form : forms) {
        if (fs::exists(path.parent_path() / (form + "." + variant), ec)) {
          any = true;
          break;
        }
      }
      if (any) break;
    }
    if (any) break;
  }
  if (!any) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::vector<fs::path> kept;
  listings.fetch_add(1, std::memory_order_relaxed);
  fs::directory_iterator it(parent, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!has_extension(p, exts) || same_form(p.filename().stem().native()) != forms[1]) continue;
    std::error_code fe;
    if (fs::is_regular_file(p, fe)) kept.push_back(p);
  }
  if (kept.empty()) return std::nullopt;
  std::sort(kept.begin(), kept.end());
  return kept.front();
}

Result<void> scan_visit(const fs::path& path, ScanWalk& walk) {
  auto& files = walk.found.files;
  auto& failures = walk.found.failures;
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  if (folder || fs::is_regular_file(path, ec)) {
    // Kernel state is never taken for footage, nor walked.
    if (auto real = zo_basics::check_real_file_system(path); !real) {
      failures.push_back({lossy(path), std::move(real).error()});
      return {};
    }
  }
  if (folder) {
    listings.fetch_add(1, std::memory_order_relaxed);
    fs::directory_iterator it(path, ec), end;
    if (ec) {
      failures.push_back({lossy(path), zo_contracts::io_error(ec)});
      return {};
    }
    std::vector<fs::path> entries;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (stopped(walk)) return std::unexpected(cancelled());
      if (++walk.entries > walk.bounds.max_entries)
        return std::unexpected(
            ToolError("too_many_files",
                      fmt::format("导入的文件夹里文件太多（超过 {} 个），请选择更小的文件夹", walk.bounds.max_entries))
                .with_details(lossy(path)));
      entries.push_back(it->path());
    }
    std::stable_sort(entries.begin(), entries.end());
    note_live_videos(entries, walk);
    // The live root may be the folder imported, or lie inside it, with the user's footage beside
    // its data folder: that folder is passed over, what lies beside it is walked.
    const bool in_live_root = live_root(path, walk);
    // Counted before the folders under it are walked, so that the list keeps the walk's order.
    PassedOver passed{path, 0};
    std::vector<fs::path> taken;
    for (const auto& e : entries) {
      if (stopped(walk)) return std::unexpected(cancelled());
      at_walk_entry(e);
      if (stopped(walk)) return std::unexpected(cancelled());
      std::error_code le;
      // Linked folders are not followed, and the studio's own files (the live root's data folder,
      // another studio's root, a copy of a root's data folder) are never footage.
      const bool linked = fs::is_symlink(e, le) && fs::is_directory(e, le);
      const bool sub = !linked && fs::is_directory(e, le);
      // An entry whose path is past the system's limit cannot be looked at by it: named, not dropped.
      if (le == std::errc::filename_too_long) {
        failures.push_back({lossy(e), zo_contracts::io_error(le)});
        continue;
      }
      const bool root =
          sub && ((in_live_root && e.filename() == zo_basics::kRootDataFolder) || other_studio_root(e, walk));
      if (!linked && !root && !made_by_system(e, sub, entries) && !(sub && fsck_recovered(e, path)) &&
          (sub || is_still_image(e) || has_extension(e, kVideoExts)))
        taken.push_back(e);
      else if (++passed.files; !sub && !linked && looks_like_media(e))
        passed.look_like_media.push_back(e.filename());
    }
    if (passed.files > 0) walk.found.passed_over.push_back(std::move(passed));
    for (const auto& e : taken) {
      if (stopped(walk)) return std::unexpected(cancelled());
      ZO_TRY(scan_visit(e, walk));
    }
    return {};
  }
  // Only a regular file is media to probe: a FIFO or a device would block or stream the probe.
  if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
    return {};
  }
  // Something is there (a FIFO, a device, a socket): say so, not that it is missing. A path the
  // system refuses to look at (a folder that can be listed but not entered, a loop of links) is
  // that error, not a missing path.
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) {
    failures.push_back({lossy(path), zo_contracts::io_error(std::error_code(errno, std::generic_category()))});
    return {};
  }
  failures.push_back({lossy(path), ToolError("source_missing", exists ? "导入路径不是普通文件" : "导入路径不存在")});
  return {};
}

namespace {

Result<ScanResult> walk_and_pair(const std::vector<std::string>& paths, ScanBounds bounds) {
  ScanWalk walk{{}, bounds, 0};
  if (struct stat st; !bounds.data_root.empty() && ::stat(bounds.data_root.c_str(), &st) == 0)
    walk.root_identity = std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
  for (const auto& p : paths) {
    auto path = zo_basics::client_path(p);
    if (!path) {
      walk.found.failures.push_back({zo_basics::lossy_utf8(p), std::move(path).error()});
      continue;
    }
    ZO_TRY(scan_visit(*path, walk));
  }
  ScanResult out;
  out.failures = std::move(walk.found.failures);
  out.passed_over = std::move(walk.found.passed_over);
  // The pairs come from the walk's listings and one listing of each other folder a still was
  // named in: the pairing costs what the walk costs, and stops as the walk does.
  ZO_TRY(list_folders_of_named_stills(walk));
  std::map<fs::path, fs::path> seen;  // canonical path → the entry kept for it
  std::set<fs::path> met;             // canonical paths met themselves, not through a still
  for (auto file : walk.found.files) {
    if (stopped(walk)) return std::unexpected(cancelled());
    std::optional<fs::path> still;
    if (has_extension(file, kLiveStillExts)) {
      if (auto video = live_video_of(file, walk)) {
        still = file;
        file = *video;
      }
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(file, ec);
    if (ec) canonical = file;
    auto [at, fresh] = seen.try_emplace(canonical, file);
    if (fresh) out.files.push_back(file);
    // The still the kept entry stands for, also when its video came first.
    if (still)
      out.live_stills.try_emplace(at->second, *still);
    else
      met.insert(std::move(canonical));
  }
  for (const auto& [canonical, file] : seen)
    if (!met.contains(canonical) && out.live_stills.contains(file)) out.stand_ins.insert(file);
  return out;
}

}  // namespace

Result<ScanResult> scan(const std::vector<std::string>& paths, ScanBounds bounds) {
  // A folder on a silent mount holds its walk in the kernel for as long as the mount is silent: the
  // walk goes on without its caller once the stop is set, and its own stop is set then. One walk of
  // the same paths is left at most; another answers at once while it is.
  fs::path walked_paths;
  for (const std::string& path : paths) walked_paths += path + '\n';
  auto own_stop = std::make_shared<std::atomic<bool>>(false);
  const auto bound = zo_basics::LookBound::until_stopped(bounds.stop);
  auto walked = zo_basics::look_at(walked_paths, bound, [paths, bounds, own_stop]() mutable {
    bounds.stop = own_stop.get();
    return walk_and_pair(paths, bounds);
  });
  if (!walked) {
    own_stop->store(true, std::memory_order_release);
    if (walked.error().stopped) return std::unexpected(cancelled());
    const fs::path first = paths.empty() ? fs::path() : fs::path(paths.front());
    return std::unexpected(zo_basics::unanswered_error(first, walked.error()));
  }
  return std::move(*walked);
}

namespace {

// The waits in force and the tests' hook at each look (ScopedWriteWaits, ScopedWaitLook).
std::mutex waits_mutex;
WriteWaits waits_in_force;
std::function<void(const fs::path&)> wait_look;

void before_look(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(waits_mutex);
    hook = wait_look;
  }
  if (hook) hook(path);
}

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_acquire); }

}  // namespace

WriteWaits write_waits() {
  std::lock_guard lock(waits_mutex);
  return waits_in_force;
}

ScopedWriteWaits::ScopedWriteWaits(WriteWaits waits) : previous_(write_waits()) {
  std::lock_guard lock(waits_mutex);
  waits_in_force = waits;
}

ScopedWriteWaits::~ScopedWriteWaits() {
  std::lock_guard lock(waits_mutex);
  waits_in_force = previous_;
}

ScopedWaitLook::ScopedWaitLook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(waits_mutex);
  previous_ = std::exchange(wait_look, std::move(hook));
}

ScopedWaitLook::~ScopedWaitLook() {
  std::lock_guard lock(waits_mutex);
  wait_look = std::move(previous_);
}

std::optional<zo_basics::FileKey> stat_key(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return zo_basics::file_key(st);
}

std::optional<zo_basics::FileKey> stat_key(const fs::path& path, const std::atomic<bool>* stop) {
  auto looked = zo_basics::look_at(path, zo_basics::LookBound::until_stopped(stop), [path] { return stat_key(path); });
  return looked ? *looked : std::nullopt;
}

std::optional<zo_basics::FileKey> look_after_reads(const fs::path& path, const std::atomic<bool>* stop) {
  // A stop that came while the file was read leaves the look a while to answer (a local look takes
  // microseconds, a busy machine's thread start far less than this), so that the file is still
  // checked and taken; one the kernel holds longer ends without it.
  constexpr auto kStopLook = std::chrono::seconds(2);
  const bool came = stopped(stop);
  const zo_basics::LookBound bound =
      came ? zo_basics::LookBound::for_(kStopLook) : zo_basics::LookBound::until_stopped(stop);
  auto looked = zo_basics::look_at(path, bound, [path] {
    at_source_look(path);
    return stat_key(path);
  });
  return looked ? *looked : std::nullopt;
}

std::optional<SeenAs> wait_unchanged(const fs::path& path, const std::atomic<bool>* stop,
                                     std::chrono::milliseconds quiet, std::chrono::milliseconds within) {
  using clock = std::chrono::steady_clock;
  const auto step = std::min(quiet, std::chrono::milliseconds(100));
  const auto until = clock::now() + within;
  auto since = clock::now();
  std::optional<zo_basics::FileKey> key = stat_key(path, stop);
  while (key) {
    if (clock::now() - since >= quiet) return SeenAs{*key, since};
    if (clock::now() >= until || stopped(stop)) return std::nullopt;
    std::this_thread::sleep_for(step);
    before_look(path);
    const auto looked = clock::now();
    if (auto now = stat_key(path, stop); now != key) {
      key = now;
      since = looked;
    }
  }
  return std::nullopt;
}

FolderWatch::FolderWatch(std::span<const fs::path> files, const std::atomic<bool>* stop) {
  for (const fs::path& file : files) {
    if (stopped(stop)) break;
    if (auto key = stat_key(file, stop)) keys_.insert_or_assign(file, *key);
  }
  // Each key was seen by now: a watch counted from here never counts time before its look.
  at_ = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> FolderWatch::seen(const fs::path& path,
                                                                       const zo_basics::FileKey& key) const {
  const auto at = keys_.find(path);
  if (at == keys_.end() || at->second != key) return std::nullopt;
  return at_;
}

std::optional<SeenAs> look_before_reads(const fs::path& path, const std::atomic<bool>* stop,
                                        const FolderWatch* folder) {
  const auto now = std::chrono::steady_clock::now();
  const std::optional<zo_basics::FileKey> key = stat_key(path, stop);
  if (!key) return std::nullopt;
  const auto since = folder ? folder->seen(path, *key) : std::nullopt;
  return SeenAs{*key, since.value_or(now)};
}

namespace {

// The watches of a file that had to wait, in this process (the tests see with it that a folder pays
// one).
std::atomic<std::size_t> watches{0};

// Waits, polling, until the file seen as `seen` has stood so for `stall`: true then, false once its
// key changed, absent when it went away or the stop flag was set.
std::optional<bool> wait_stood_still(const fs::path& path, const SeenAs& seen, std::chrono::milliseconds stall,
                                     const std::atomic<bool>* stop) {
  using clock = std::chrono::steady_clock;
  const auto step = std::min(stall, std::chrono::milliseconds(100));
  if (clock::now() - seen.since < stall) watches.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    const auto now = clock::now();
    if (now - seen.since >= stall) return true;
    if (stopped(stop)) return std::nullopt;
    std::this_thread::sleep_for(std::min<clock::duration>(step, seen.since + stall - now));
    before_look(path);
    const std::optional<zo_basics::FileKey> found = stat_key(path, stop);
    if (!found) return std::nullopt;
    if (*found != seen.key) return false;
  }
}

// Whether the file's time `ns` (nanoseconds since the epoch) lies within `span` of the system
// clock, either way.
bool within_of_now(std::int64_t ns, std::chrono::milliseconds span) {
  using std::chrono::system_clock;
  const auto at =
      system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
  const auto now = system_clock::now();
  return now - at < span && at - now < span;
}

// What the kernel's own times tell of a file, judged by one descriptor of it (the file `key` names):
// whether they are its own (a local file system), and then whether its change time lies `stall` or
// more before now by this kernel's clock. A look the kernel holds past the stop tells nothing.
struct KernelTimes {
  bool kept = false;
  bool settled = false;
};
KernelTimes kernel_times(const fs::path& path, const zo_basics::FileKey& key, std::chrono::milliseconds stall,
                         const std::atomic<bool>* stop) {
  auto kept = zo_basics::unless_stopped(stop, [path, key](const std::atomic<bool>&) {
    auto opened = zo_basics::open_regular(path);
    struct stat st {};
    return opened && ::fstat(opened->get(), &st) == 0 && zo_basics::file_key(st) == key &&
           zo_basics::kernel_keeps_times(opened->get());
  });
  if (!kept || !*kept) return {};
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t bound = std::chrono::duration_cast<std::chrono::nanoseconds>(stall).count();
  return {true, key.ctime_ns <= now - bound};
}

}  // namespace

Watched watch_for_end(const fs::path& path, const SeenAs& seen, EndSign sign, bool reads_failed,
                      const std::atomic<bool>* stop) {
  // Reads that failed on a file whose end says nothing take nothing short: their failure stands.
  if (sign == EndSign::whole || (reads_failed && sign == EndSign::none)) return Watched::take;
  const WriteWaits waits = write_waits();
  const std::chrono::milliseconds stall = waits.stall;
  const KernelTimes kernel = waits.local_change_times ? kernel_times(path, seen.key, stall, stop) : KernelTimes{};
  if (kernel.settled) return Watched::take;
  // Changed lately by the kernel's own change time; where the kernel keeps none, by the file's time,
  // which only names a failure and never shortens the watch.
  const bool lately = kernel.kept || within_of_now(seen.key.mtime_ns, stall);
  const std::optional<bool> still = wait_stood_still(path, seen, stall, stop);
  if (!still) return stopped(stop) ? Watched::stopped : Watched::gone;
  if (!*still) return Watched::moved;
  return sign == EndSign::lacks && reads_failed && lately ? Watched::stalled_copy : Watched::take;
}

ToolError stalled_copy(const fs::path& path, const zo_basics::FileKey& key, const std::atomic<bool>* stop,
                       const ToolError& reads) {
  ToolError error = still_being_written(path, key, stat_key(path, stop));
  return error.with_details(error.details.value_or("") + "; its reads failed: " + reads.to_string());
}

std::size_t watches_waited() { return watches.load(std::memory_order_relaxed); }

ToolError still_being_written(const fs::path& path, const zo_basics::FileKey& before,
                              const std::optional<zo_basics::FileKey>& after) {
  const WriteWaits waits = write_waits();
  const std::string now = after ? fmt::format("{} bytes", after->size) : std::string("gone");
  return ToolError("source_writing", "文件仍在写入，请等复制完成后再导入")
      .with_details(fmt::format("{}: {} bytes when its reads began, {} after them; it did not stand still for "
                                "{} ms after its last change within {} ms, or its end was not there after it "
                                "stood still for {} ms",
                                lossy(path), before.size, now, waits.settle.count(), waits.within.count(),
                                waits.stall.count()));
}

namespace {

// The tests' hook before each look at a source's file (ScopedSourceLook).
std::mutex source_look_mutex;
std::function<void(const fs::path&)> source_look_hook;

}  // namespace

void at_source_look(const fs::path& path) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(source_look_mutex);
    hook = source_look_hook;
  }
  if (hook) hook(path);
}

namespace {

// What registration takes from the file system before the probe: its canonical path and one
// descriptor's measure of it.
struct SourceLook {
  fs::path canonical;
  struct statx stx {};
};

Result<SourceLook> look_at_source(const std::string& path) {
  at_source_look(fs::path(path));
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec)
    return std::unexpected(ToolError("source_missing", "无法访问原片").with_details(zo_contracts::io_error_text(ec)));
  // A name JSON cannot hold faithfully is refused here rather than stored with replacements.
  if (!zo_contracts::json::valid_utf8(canonical.native()))
    return std::unexpected(ToolError("invalid_path", "路径无效").with_details(fmt::format(
        "{}: the path is not valid UTF-8 text, which the project record cannot hold; rename the file or its folder",
        lossy(canonical))));
  // Judged and measured by one descriptor; the probe child then reads the name, and a name swapped
  // since reaches only the child's own, secret-free process state.
  auto opened = zo_basics::open_regular(canonical);
  if (!opened && opened.error().kind == zo_basics::FileRefusal::Kind::pseudo)
    return std::unexpected(ToolError("invalid_path", "路径无效").with_details(lossy(canonical)));
  if (!opened && opened.error().kind == zo_basics::FileRefusal::Kind::unreachable)
    return std::unexpected(zo_basics::file_io_error(canonical, opened.error().error));
  if (!opened) return std::unexpected(ToolError("source_missing", "无法访问原片").with_details(lossy(canonical)));
  SourceLook look{canonical, {}};
  if (::statx(opened->get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &look.stx) != 0)
    return std::unexpected(zo_contracts::io_error_errno());

  // Firefox keeps the name empty while it downloads into "<name>.part" beside it.
  if (look.stx.stx_size == 0) {
    fs::path part = canonical;
    part += ".part";
    std::error_code pe;
    if (fs::is_regular_file(part, pe))
      return std::unexpected(ToolError("source_writing", "文件仍在下载，请等下载完成后再导入")
                                 .with_details(fmt::format("{}: empty, beside {}, which a browser is still "
                                                           "downloading into",
                                                           lossy(canonical), lossy(part.filename()))));
  }
  return look;
}

}  // namespace

ScopedSourceLook::ScopedSourceLook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(source_look_mutex);
  previous_ = std::exchange(source_look_hook, std::move(hook));
}

ScopedSourceLook::~ScopedSourceLook() {
  std::lock_guard lock(source_look_mutex);
  source_look_hook = std::move(previous_);
}

Result<std::pair<zo_contracts::MediaAsset, std::optional<CaptureReading>>> register_with_capture(
    std::string_view path, const zo_contracts::MediaBackend& backend, bool* cut_short, const std::atomic<bool>* stop) {
  // A file on a silent mount holds its looks in the kernel for as long as the mount is silent: the
  // stop is answered without them.
  auto looked = zo_basics::look_at(fs::path(path), zo_basics::LookBound::until_stopped(stop),
                                   [path = std::string(path)] { return look_at_source(path); });
  if (!looked) return std::unexpected(zo_basics::unanswered_error(fs::path(path), looked.error()));
  auto [canonical, stx] = ZO_TRY(std::move(*looked));

  auto probed = ZO_TRY(backend.probe_capture(canonical));
  if (cut_short) *cut_short = probed.cut_short;

  zo_contracts::MediaAsset asset;
  asset.id = zo_basics::new_id();
  asset.name = lossy(canonical.filename());
  asset.source_path = lossy(canonical);
  asset.source_size = stx.stx_size;
  asset.source_modified_ms = (stx.stx_mask & STATX_MTIME) ? to_ms(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec) : 0;
  asset.source_created_ms = (stx.stx_mask & STATX_BTIME) ? to_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec) : 0;
  asset.info = std::move(probed.info);
  if (has_extension(canonical, kLiveVideoExts)) {
    if (auto still = sibling_with_extension(canonical, kLiveStillExts); still && motion_of(*still, probed))
      asset.live_photo = zo_contracts::LivePhoto{lossy(*still)};
  }
  std::optional<CaptureReading> reading;
  if (asset.info.kind == zo_contracts::MediaKind::video) reading = CaptureReading{probed.capture_time, probed.location};
  return std::pair{std::move(asset), std::move(reading)};
}

}  // namespace zo_media
