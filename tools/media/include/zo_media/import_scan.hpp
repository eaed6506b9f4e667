#pragma once
// Import: the chosen files and folders turned into the list of media files to register (Live
// Photos paired), and one file registered as a new asset with its capture reading.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_basics/file_watch.hpp"
#include "zo_contracts/media_backend.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_media/probe.hpp"
#include "zo_media/run_tool.hpp"

namespace zo_media {

// A folder of the walk and how many of its own entries it passed over: files that are not a still
// or a video by extension, what a system, a device or a tool made there (a macOS "._" sidecar, an
// Android trashed file, a trash or thumbnail folder, a camera's proxies, a sync tool's old versions
// or deleted files, an editor's renders and caches, e2fsck's lost+found at the root of a file
// system), a linked folder, the data folder of the
// server's own data root, any other studio's data root and a copy of a root's data folder, one each.
struct PassedOver {
  std::filesystem::path folder;
  std::size_t files = 0;
};

struct ScanResult {
  std::vector<std::filesystem::path> files;
  std::vector<zo_contracts::ImportFailure> failures;
  // Every walked folder that passed files over, in walk order.
  std::vector<PassedOver> passed_over;
  // The Live Photo still an entry of `files` (its video) stands for, when one was met or named: a
  // pair whose video cannot be read, or is registered as no Live Photo (it cannot be the still's
  // motion), is imported with that photo alone.
  std::map<std::filesystem::path, std::filesystem::path> live_stills;
  // The entries of `files` met only through their still (neither named nor in a walked folder): a
  // video that is no Live Photo of its still is not imported, the still alone is.
  std::set<std::filesystem::path> stand_ins;
};

// Folder entries one scan looks at, over all its input paths, far above any real trip: the walk of a
// whole disk ends there instead of listing it.
inline constexpr std::size_t kScanMaxEntries = 100'000;

// What one scan may take: its stop flag (polled at every folder entry and every file paired) and
// its bound on entries; and the server's own data root (canonical, empty for none), whose data
// folder a walk never enters: its thumbnails, samples and exports are no footage. The root itself
// is walked like any folder (it may be the folder imported, the user's footage beside its data
// folder), whether it was named or met inside a named folder. It is known by its device and inode,
// so a bind mount or another spelling of its path reaches it all the same. A folder met in a walk
// that bears a studio root's marks (zo_basics::holds_root_marks) is another studio's root, and one
// bearing a data folder's (zo_basics::holds_data_folder_marks) a copy of a root's data folder: neither
// is entered.
struct ScanBounds {
  const std::atomic<bool>* stop = nullptr;
  std::size_t max_entries = kScanMaxEntries;
  std::filesystem::path data_root{};
};

// A folder's Live Photo videos (files of the video extension, in any case) by their stem, each
// stem's in sorted order: the pairs of a folder come from one listing of it.
using LiveVideos = std::map<std::string, std::vector<std::filesystem::path>>;

// A scan under way: the lists it fills, how many folder entries it has seen, the data root's device
// and inode (when it has one), and the Live Photo videos of each folder it listed (by the folder as
// its entries' parent path spells it).
struct ScanWalk {
  ScanResult found;
  ScanBounds bounds;
  std::size_t entries = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> root_identity{};
  std::map<std::filesystem::path, LiveVideos> live_videos{};
};

// Every input path in order: folders listed in sorted order (stills and videos only, linked folders
// not followed, nothing a system, a device or a tool made: no "._" sidecars, trash, cache,
// old-version or render folders; no studio data root), files
// taken whatever their extension or name; a Live Photo still is replaced by the
// video of its stem, found from one listing of its folder however many stills it holds (the
// still kept in `live_stills`, for registration may find the video no motion of it); each file once (by its
// canonical path). A path with a NUL, or one on a pseudo file system (/proc, /sys, /dev
// and the like), is a failure invalid_path "路径无效" and is never read.
//
// Ends with cancelled "已停止" once the stop flag is set, and with too_many_files
// "导入的文件夹里文件太多（超过 {} 个），请选择更小的文件夹" when the folders hold more entries than
// `max_entries`; no list is returned then.
zo_contracts::Result<ScanResult> scan(const std::vector<std::string>& paths, ScanBounds bounds = {});

// One path of the scan: appends files and failures; the errors of `scan`.
zo_contracts::Result<void> scan_visit(const std::filesystem::path& path, ScanWalk& walk);

// Whether the path's extension, ASCII lower-cased, is one of `exts`.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> exts);

// A file in the same folder with the same stem (compared in Unicode normal form C: a name composed
// and one decomposed are the same name) and one of `exts` (in any case), the first in sorted order;
// absent when there is none.
std::optional<std::filesystem::path> sibling_with_extension(const std::filesystem::path& path,
                                                            std::span<const std::string_view> exts);

// A Live Photo's motion lasts about 1.5 to 3 s: a video of a still's stem that lasts longer, and
// states no content identifier the still shares, is another camera's (each counts IMG_0001 on its
// own), not the still's motion.
inline constexpr std::int64_t kLiveMotionMostUs = 5'000'000;

// A new asset for the file, with the probe's capture reading (none for a still image). A mov
// beside a still of its stem (sibling_with_extension) is that still's Live Photo when it can be its
// motion: the content identifiers both state are the same, or where either states none, the video
// lasts kLiveMotionMostUs at most. A file that is
// not valid UTF-8 or lies on a pseudo file system: invalid_path "路径无效". An empty file beside a
// browser's download of the same name ("clip.mp4" and "clip.mp4.part": Firefox keeps the name
// while it downloads): source_writing "文件仍在下载，请等下载完成后再导入". `cut_short`, when
// given, tells whether the file's bytes end before the length its header states. A stop set while
// the file's looks are held in the kernel (a silent mount) answers cancelled "已停止" without them.
zo_contracts::Result<std::pair<zo_contracts::MediaAsset, std::optional<CaptureReading>>> register_with_capture(
    std::string_view path, const zo_contracts::MediaBackend& backend, bool* cut_short = nullptr,
    const std::atomic<bool>* stop = nullptr);

// A file an import reads may still be being written (a copy from a card, a capture not finished):
// its stat is taken before the reads and again after them. One that moved meanwhile is read again
// once it has stayed unchanged for `settle`, waited for at most `within`; one that does not
// settle, or moves again during the second reads, fails as still being written. One that stayed
// the same across the reads and whose own format says its end is not there yet (`cut_lately`: it
// holds less than its header states, its packets or frames stop short, its tail is zeros: a copy
// that stalls, a phone over MTP, a network share, a card reader) is taken only once the studio has
// watched it stand still for `cut_lately` since it first saw it as it is; one modified within
// `lately` of the clock by its own time, once it has been watched standing still for `lately`.
// The watch is the studio's own steady clock on the file's key, never the file's time against the
// clock, which another machine's clock may have written. A file cut short and left so is taken at
// what it holds; one that moves meanwhile is read again as above.
struct WriteWaits {
  std::chrono::milliseconds settle{1000};
  std::chrono::milliseconds within{10000};
  std::chrono::milliseconds lately{3000};
  std::chrono::milliseconds cut_lately{15000};
};

// The waits in force (the defaults; a test may change them).
WriteWaits write_waits();

// The file's stat (links followed) as a key; absent when it cannot be taken.
std::optional<zo_basics::FileKey> stat_key(const std::filesystem::path& path);
// The same look unless `stop` is set while it is held in the kernel: then absent, without it.
std::optional<zo_basics::FileKey> stat_key(const std::filesystem::path& path, const std::atomic<bool>* stop);

// The look at a file after its reads: stat_key unless `stop` is set while it is held in the kernel
// (one set before it leaves it 100 ms, as long as a stop takes to be seen).
std::optional<zo_basics::FileKey> look_after_reads(const std::filesystem::path& path, const std::atomic<bool>* stop);

// Waits until the file's key has stayed the same for `quiet`, polling, at most `within` in all:
// its key then, or absent when it kept changing, went away or the stop flag was set.
std::optional<zo_basics::FileKey> wait_unchanged(const std::filesystem::path& path, const std::atomic<bool>* stop,
                                                 std::chrono::milliseconds quiet, std::chrono::milliseconds within);

// Whether the file whose key is `key` was modified within `lately` of the clock by its own time (a
// time further ahead of the clock than `lately` tells nothing).
bool modified_lately(const zo_basics::FileKey& key, std::chrono::milliseconds lately);

// Waits, polling, until the file whose key is `key`, seen so at `seen` on the steady clock, has
// stood so for `lately`: true then, false once its key changed, absent when it went away or the
// stop flag was set.
std::optional<bool> wait_stood_still(const std::filesystem::path& path, const zo_basics::FileKey& key,
                                     std::chrono::steady_clock::time_point seen, std::chrono::milliseconds lately,
                                     const std::atomic<bool>* stop);

// source_writing "文件仍在写入，请等复制完成后再导入", naming the file and how it moved.
zo_contracts::ToolError still_being_written(const std::filesystem::path& path, const zo_basics::FileKey& before,
                                            const std::optional<zo_basics::FileKey>& after);

// `read` (all of one import's reads of `path`, giving a Result) with the check above; `cut_short`
// tells of a result (failed or not) whether the file's own format says its end is not there yet.
// Reads that failed, of a file short of its end and modified within `cut_lately` by its time, name
// the file as still being written once it has been watched as long.
// The result of a read that was overtaken is dropped (`read` must be safe to run twice).
// Every look and wait is bound by the stop, as the reads are: a stop that comes while one is held
// ends the reading as stopped (cancelled), never the file as still being written; the look after
// the reads that answers within two seconds of the stop still checks and takes a file the stop caught
// while it was read.
template <class Read, class CutShort>
auto read_unchanged(const std::filesystem::path& path, const std::atomic<bool>* stop, Read&& read, CutShort&& cut_short)
    -> decltype(read()) {
  const auto stopped = [stop] { return stop && stop->load(std::memory_order_acquire); };
  auto seen = std::chrono::steady_clock::now();
  const std::optional<zo_basics::FileKey> before = stat_key(path, stop);
  if (!before && stopped()) return std::unexpected(cancelled());
  auto got = read();
  if (!before) return got;  // nothing to compare: the reads have said what they found
  const WriteWaits waits = write_waits();
  std::optional<zo_basics::FileKey> key = before;
  for (bool again = false;; again = true) {
    const std::optional<zo_basics::FileKey> after = look_after_reads(path, stop);
    if (!after && stopped()) return std::unexpected(cancelled());
    if (after == key) {
      const bool cut = cut_short(got);
      if (!cut && !modified_lately(*key, waits.lately)) return got;
      // Reads that failed on a file short of its end and changed lately: a copy stalled before its
      // index or its end, not a damaged file.
      const bool stalled_copy = cut && !got && modified_lately(*key, waits.cut_lately);
      const std::optional<bool> still = wait_stood_still(path, *key, seen, cut ? waits.cut_lately : waits.lately, stop);
      if (!still && stopped()) return std::unexpected(cancelled());
      if (still == true && stalled_copy) {
        zo_contracts::ToolError error = still_being_written(path, *key, stat_key(path, stop));
        return std::unexpected(error.with_details(error.details.value_or("") + "; its reads failed: " +
                                                  got.error().to_string()));
      }
      if (still == true) return got;
      if (!still || again) return std::unexpected(still_being_written(path, *key, stat_key(path, stop)));
    } else if (again) {
      return std::unexpected(still_being_written(path, *key, after));
    }
    key = wait_unchanged(path, stop, waits.settle, waits.within);
    if (!key && stopped()) return std::unexpected(cancelled());
    if (!key) return std::unexpected(still_being_written(path, *before, stat_key(path, stop)));
    // Unchanged for `settle` when the wait ended.
    seen = std::chrono::steady_clock::now() - waits.settle;
    got = read();
  }
}

template <class Read>
auto read_unchanged(const std::filesystem::path& path, const std::atomic<bool>* stop, Read&& read)
    -> decltype(read()) {
  return read_unchanged(path, stop, std::forward<Read>(read), [](const auto&) { return false; });
}

}  // namespace zo_media
