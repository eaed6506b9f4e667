/*
 * A project's synced files are chosen, listed, read, written and removed here. Scope::open takes
 * two folder prefixes from the configuration, and the path tests split a path at "/" and count
 * components from the end of a prefix. File access goes down from the data root folder by folder
 * without following links, and a scan combines that walk with the path test and a digest cache
 * shared by the whole process. Reading, writing and removing do not ask contains themselves, so a
 * caller has to test a path first.
 */
#include "zo_workflows/cloud/scope.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <expected>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/digest.hpp"
#include "zo_basics/file_watch.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_contracts/text.hpp"

namespace zo_workflows::cloud::sync {

namespace fs = std::filesystem;
using zo_basics::Fd;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty part. The
// result is therefore never empty, and callers may use back() and size() - 1. The views point into
// `path` and must not outlive it.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The scope keeps its prefixes for its whole life, so they need copies instead of views.
std::vector<std::string> split_owned(std::string_view path) {
  std::vector<std::string> out;
  for (auto c : split(path)) out.emplace_back(c);
  return out;
}

// Non-empty, not hidden (which also keeps out "." and ".."), no "\", no control character (a NUL
// would cut the name the file system sees).
bool plain_component(std::string_view c) {
  return !c.empty() && c.front() != '.' && c.find('\\') == std::string_view::npos &&
         !zo_contracts::text::has_control(c);
}

// Whole components are compared, so "data/tasks2/x" does not start with "data/tasks". The size
// test also keeps std::equal from running past the end of `comps`.
bool starts_with(const std::vector<std::string_view>& comps, const std::vector<std::string>& prefix) {
  if (comps.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), comps.begin());
}

std::string join(const std::vector<std::string>& comps) {
  std::string out;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

// Looser than plain_component: hidden names pass. It stops the names that would lead to the folder
// itself or its parent.
bool plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Opens the folder made of `comps` below the root without following any link on the way (the
// root itself is canonical); the failure is the errno. Missing folders are made (0777 before the
// umask) when `create`.
std::expected<Fd, int> open_folder(const fs::path& root, std::span<const std::string_view> comps, bool create) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  for (auto comp : comps) {
    if (!plain_name(comp)) return std::unexpected(EINVAL);
    const std::string name(comp);
    if (create) {
      // EEXIST is no failure, and it does not prove that a folder is there: a file or link of that
      // name is refused by the openat that follows.
      if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) {
        // A new folder's entry is flushed in its parent before anything is written in it.
        if (!zo_basics::sync_folder(dir.get())) return std::unexpected(errno);
      } else if (errno != EEXIST) {
        return std::unexpected(errno);
      }
    }
    // Each step opens relative to the descriptor already held, so a folder renamed meanwhile
    // cannot lead the walk elsewhere. A link or plain file in this place makes the open fail.
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
  }
  return dir;
}

ToolError io_failure(int err) { return zo_contracts::io_error(std::error_code(err, std::generic_category())); }

// The same as UTF-8 text; none when unreadable, too large or not UTF-8.
std::optional<std::string> read_at(int dir, const char* name, off_t limit) {
  auto bytes = zo_basics::read_regular_at(dir, name, static_cast<std::uintmax_t>(limit), zo_basics::Links::refuse);
  if (!bytes || !zo_contracts::text::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The digests of settled files by path and key: a file that did not change since it was last
// scanned is not read again. Bounded in entries; full, it starts over.
constexpr std::size_t kMaxKnownDigests = 200000;

// The mutex guards the map. Entries are found by the full path including the root, so scopes with
// different roots do not mix.
struct KnownDigests {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<zo_basics::FileKey, std::string>> by_path;
};

KnownDigests& known_digests() {
  static KnownDigests known;
  return known;
}

// The digest of the regular file `name` in `dir` (`where` names it for the cache), read only when
// its key is not known; none when read_at would give none.
std::optional<std::string> digest_at(int dir, const std::string& name, const std::string& where, off_t limit) {
  // The key and the bytes come from one open descriptor, so they describe the same file even if
  // the name is replaced in between.
  auto fd = zo_basics::open_regular_at(dir, name.c_str(), zo_basics::Links::refuse);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_size > limit) return std::nullopt;
  const auto key = zo_basics::file_key(st);
  auto& known = known_digests();
  {
    std::lock_guard lock(known.mutex);
    const auto it = known.by_path.find(where);
    // The digest is returned without reading the content. The lock ends with this block, so other
    // scans are not held up while a file is read and hashed.
    if (it != known.by_path.end() && it->second.first == key) return it->second.second;
  }
  auto text = zo_basics::read_regular(*fd, static_cast<std::uintmax_t>(limit));
  if (!text || !zo_contracts::text::valid_utf8(*text)) return std::nullopt;
  std::string sum = zo_basics::sha256_hex(*text);
  // A file changed a moment ago could change again under the same key, and a remembered digest
  // would then be stale; such a file is read again on the next scan.
  if (zo_basics::settled(key, std::chrono::system_clock::now())) {
    std::lock_guard lock(known.mutex);
    // A full map is emptied completely, which costs rereads but no wrong answers.
    if (known.by_path.size() >= kMaxKnownDigests) known.by_path.clear();
    known.by_path.insert_or_assign(where, std::make_pair(key, sum));
  }
  return sum;
}

}  // namespace

void push_hex(std::string& out, unsigned char byte) { zo_basics::push_hex(out, byte); }
std::string hex_string(std::string_view bytes) { return zo_basics::hex_string(bytes); }
std::string digest(std::string_view text) { return zo_basics::sha256_hex(text); }

// The ending is swapped so that the naming rule of atomic temporaries decides: ".abc.sync" is
// tested as ".abc.tmp". A name without the ending is refused at once.
bool is_sync_temporary(std::string_view name) {
  constexpr std::string_view kSuffix = ".sync";
  if (!name.ends_with(kSuffix)) return false;
  std::string as_atomic(name.substr(0, name.size() - kSuffix.size()));
  as_atomic += ".tmp";
  return zo_basics::is_atomic_temporary(as_atomic);
}

Result<Scope> Scope::open(const fs::path& data_root) {
  auto root = ZO_TRY(zo_basics::data_root(data_root));
  const auto paths =
      ZO_TRY(zo_basics::read_resource_record<DataPaths>(zo_contracts::layout::resources_or(root) / "config" / "paths.json"));
  Scope scope;
  scope.root_ = std::move(root);
  // The number of components sets the depth for all path tests: "data/tasks" gives 2, so a task
  // file there has 4.
  scope.tasks_ = split_owned(paths.tasks);
  scope.artifacts_ = split_owned(paths.artifacts);
  return scope;
}

// Says whether a path belongs to the project's synced files. In the examples below both prefixes
// have two components, as in "data/tasks" and "data/artifacts".
bool Scope::contains(std::string_view project_id, std::string_view path) const {
  const auto comps = split(path);
  if (!std::all_of(comps.begin(), comps.end(), plain_component)) return false;
  const auto t = tasks_.size();
  const auto a = artifacts_.size();
  if (comps.size() > t && starts_with(comps, tasks_)) {
    // Exactly two components may follow the prefix: "data/tasks/p1/project.json" passes for p1,
    // while anything deeper or under another id does not. The branch returns either way, so a path
    // under the tasks folder is not tried as an artifact.
    return comps.size() == t + 2 && comps[t] == project_id &&
           (comps[t + 1] == "project.json" || comps[t + 1] == "interactions.jsonl");
  }
  if (comps.size() > a && starts_with(comps, artifacts_)) {
    if (comps[a] != project_id) return false;
    const std::span<const std::string_view> rest(comps.begin() + static_cast<std::ptrdiff_t>(a) + 1, comps.end());
    const auto k = rest.size();
    if (k < 2) return false;
    const auto last = rest.back();
    // The three folders above the file may have any plain names here; depth and file name decide.
    if (k == 4 && last == "result.json") return true;
    if (k == 2)
      return (rest[0] == "places" && last == "names.json") || (rest[0] == "capture" && last == "capture.json");
    // At least three components are left at this point, so "plans/r1/fill.json" and deeper files
    // pass, but "plans/fill.json" has already been turned down.
    if (rest[0] == "plans" && (last.ends_with(".json") || last.ends_with(".jsonl"))) return true;
    return k == 3 && rest[0] == "bgm" && (last == "beats.json" || last == "meta.json");
  }
  return false;
}

// The id is read out of the path and not checked; a caller that needs a particular project has to
// compare it.
std::optional<std::string> Scope::project_file(std::string_view path) const {
  const auto comps = split(path);
  const auto t = tasks_.size();
  if (comps.size() != t + 2 || !starts_with(comps, tasks_) || comps.back() != "project.json") return std::nullopt;
  return std::string(comps[t]);
}

// Wider than contains: any plain path below the project's artifact folder passes, whatever its
// file name.
bool Scope::in_artifacts(std::string_view project_id, std::string_view path) const {
  const auto comps = split(path);
  const auto a = artifacts_.size();
  return comps.size() > a + 1 && std::all_of(comps.begin(), comps.end(), plain_component) &&
         starts_with(comps, artifacts_) && comps[a] == project_id;
}

// Counts the components after the project id: "data/artifacts/p1/plans/r1/fill.json" gives 3. Zero
// stands for a path with nothing below a project's artifact folder.
std::size_t Scope::artifact_depth(std::string_view path) const {
  const auto comps = split(path);
  const auto a = artifacts_.size();
  if (comps.size() <= a + 1 || !starts_with(comps, artifacts_)) return 0;
  return comps.size() - a - 1;
}

std::vector<std::string> Scope::missing_folders(std::string_view path) const {
  const auto comps = split(path);
  const auto a = artifacts_.size();
  std::vector<std::string> out;
  if (comps.size() <= a + 2 || !starts_with(comps, artifacts_)) return out;
  std::string folder;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    if (i) folder += '/';
    folder += comps[i];
    // Folders are looked at from the top, and below the first missing one the rest are listed
    // without a look at the disk. For "data/artifacts/p1/plans/r1/fill.json" with only r1 missing,
    // the result is "data/artifacts/p1/plans/r1". The project folder itself is not reported.
    if (i > a && (!out.empty() || !is_folder(folder))) out.push_back(folder);
  }
  return out;
}

bool Scope::is_folder(std::string_view folder) const {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder does not count as a folder.
  return ::lstat((root_ / fs::path(std::string(folder))).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Scope::task_file(std::string_view project_id, std::string_view name) const {
  return join(tasks_) + "/" + std::string(project_id) + "/" + std::string(name);
}

std::optional<std::string> Scope::owner(std::string_view path) const {
  const auto comps = split(path);
  const auto a = artifacts_.size();
  // The owner is the second folder below the project, and a file must lie under it:
  // "data/artifacts/p1/plans/r1/fill.json" gives "r1", "data/artifacts/p1/capture/capture.json"
  // gives none.
  if (comps.size() <= a + 3 || !starts_with(comps, artifacts_)) return std::nullopt;
  return std::string(comps[a + 2]);
}

bool Scope::is_visual_result(std::string_view path) const {
  const auto comps = split(path);
  const auto a = artifacts_.size();
  return comps.size() == a + 5 && starts_with(comps, artifacts_) && comps[a + 1] == "visual" &&
         comps.back() == "result.json";
}

// Sorts a path by depth and name without checking the project id. What matches no rule is plain
// data, and read_bound then applies the data limit, so a new record type needs a rule here to be
// read under the record limit.
RecordKind Scope::kind(std::string_view path) const {
  const auto comps = split(path);
  const auto t = tasks_.size();
  const auto a = artifacts_.size();
  if (comps.size() == t + 2 && starts_with(comps, tasks_)) {
    if (comps.back() == "project.json") return RecordKind::project;
    if (comps.back() == "interactions.jsonl") return RecordKind::log;
    return RecordKind::data;
  }
  if (comps.size() <= a + 1 || !starts_with(comps, artifacts_)) return RecordKind::data;
  const std::span<const std::string_view> rest(comps.begin() + static_cast<std::ptrdiff_t>(a) + 1, comps.end());
  const auto k = rest.size();
  const auto last = rest.back();
  if (k == 3 && rest[0] == "plans") {
    static constexpr std::pair<std::string_view, RecordKind> kPlanFiles[] = {
        {"song.json", RecordKind::plan_song},
        {"brief.json", RecordKind::plan_brief},
        {"script.json", RecordKind::plan_script},
        {"fill.json", RecordKind::plan_fill},
        {"review.json", RecordKind::plan_review},
        {"comments.json", RecordKind::plan_comments},
        {"applied-timeline.json", RecordKind::plan_timeline},
        {"current-timeline.json", RecordKind::plan_timeline},
        {"partial.json", RecordKind::plan_partial},
        {"plan.json", RecordKind::plan_legacy},
        {"effect-report.json", RecordKind::plan_effect_report},
    };
    for (const auto& [name, kind] : kPlanFiles)
      if (last == name) return kind;
    return RecordKind::data;
  }
  // Plan files are settled above at depth three alone, so a "result.json" one level deeper counts
  // as an analysis even under "plans".
  if (k == 4 && last == "result.json") return RecordKind::analysis;
  if (k == 3 && rest[0] == "bgm" && last == "beats.json") return RecordKind::song_beats;
  if (k == 3 && rest[0] == "bgm" && last == "meta.json") return RecordKind::song_meta;
  if (k == 2 && rest[0] == "capture" && last == "capture.json") return RecordKind::capture;
  if (k == 2 && rest[0] == "places" && last == "names.json") return RecordKind::place_names;
  return RecordKind::data;
}

// Every failure becomes an empty result, be it a missing file, a link, too many bytes or text that
// is not UTF-8. Use read_bytes where a missing file must be told from a failing one.
std::optional<std::string> Scope::read(std::string_view path) const {
  const auto comps = split(path);
  auto dir = open_folder(root_, std::span(comps).first(comps.size() - 1), false);
  if (!dir) return std::nullopt;
  const std::string name(comps.back());
  if (!plain_name(name)) return std::nullopt;
  return read_at(dir->get(), name.c_str(), static_cast<off_t>(read_bound(path)));
}

std::size_t Scope::read_bound(std::string_view path) const {
  return kind(path) == RecordKind::data ? kDataFileBytes : kProjectRecordBytes;
}

// Works from the entry's metadata without opening the file; links and folders give no size.
std::optional<std::uintmax_t> Scope::size(std::string_view path) const {
  const auto comps = split(path);
  const std::string name(comps.back());
  if (!plain_name(name)) return std::nullopt;
  auto dir = open_folder(root_, std::span(comps).first(comps.size() - 1), false);
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

// An empty optional means that the file or a folder above it is missing; other trouble is an
// error. Unlike read, it does not require UTF-8.
Result<std::optional<std::string>> Scope::read_bytes(std::string_view path) const {
  const auto comps = split(path);
  const std::string name(comps.back());
  if (!plain_name(name)) return std::unexpected(io_failure(EINVAL));
  auto dir = open_folder(root_, std::span(comps).first(comps.size() - 1), false);
  // Only ENOENT counts as missing. A link or file standing where a folder should be gives another
  // errno and is reported.
  if (!dir && dir.error() == ENOENT) return std::optional<std::string>();
  if (!dir) return std::unexpected(io_failure(dir.error()));
  const auto limit = read_bound(path);
  auto bytes = zo_basics::read_regular_at(dir->get(), name.c_str(), limit, zo_basics::Links::refuse);
  using Kind = zo_basics::ReadFault::Kind;
  if (!bytes && bytes.error().missing()) return std::optional<std::string>();
  if (!bytes && bytes.error().kind == Kind::too_large)
    return std::unexpected(
        ToolError("io_error", "文件读取或写入失败").with_details(fmt::format("over {} bytes", limit)));
  if (!bytes && bytes.error().kind == Kind::not_regular) return std::unexpected(io_failure(EINVAL));
  if (!bytes) return std::unexpected(io_failure(bytes.error().error.value()));
  return std::optional<std::string>(std::move(*bytes));
}

Manifest Scope::scan(std::string_view project_id) const {
  Manifest out;
  // The id becomes a folder name below, so one that is hidden, empty or holds a slash gives an
  // empty manifest.
  if (!plain_component(project_id) || project_id.find('/') != std::string_view::npos) return out;

  // Depth first through one folder; links and other special entries are skipped, never followed.
  auto walk = [&](auto& self, Fd dir, const std::string& folder) -> void {
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) return;
    // The stream owns the descriptor once fdopendir has succeeded, so it is released here to avoid
    // a second close; on the failure path above, `dir` still owns it.
    dir.release();
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    while (const dirent* e = ::readdir(stream)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems do not report a type with the entry, so it is looked up without
      // following links. Everything but files and folders is mapped to DT_LNK and skipped.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type == DT_REG) entries.emplace_back(e->d_name, false);
      else if (type == DT_DIR) entries.emplace_back(e->d_name, true);
    }
    // This descriptor belongs to the stream, which therefore stays open until all entries have
    // been handled.
    const int fd = ::dirfd(stream);
    for (const auto& [name, is_folder] : entries) {
      const std::string path = folder + "/" + zo_contracts::text::lossy_utf8(name);
      if (is_folder) {
        // The entry may have become a link since it was listed; O_NOFOLLOW makes the open fail
        // then, and the folder is skipped.
        Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) self(self, std::move(sub), path);
      } else if (zo_contracts::text::valid_utf8(name) && contains(project_id, path)) {
        // A file without a digest is left out, so in the manifest an oversized or unreadable file
        // looks the same as a missing one.
        if (auto sum = digest_at(fd, name, (root_ / path).string(), static_cast<off_t>(read_bound(path))))
          out.insert_or_assign(path, std::move(*sum));
      }
    }
    ::closedir(stream);
  };

  // A missing base folder is passed over, so a project with only one of the two is still scanned.
  for (const auto* base : {&tasks_, &artifacts_}) {
    auto comps = *base;
    comps.emplace_back(project_id);
    std::vector<std::string_view> views(comps.begin(), comps.end());
    auto dir = open_folder(root_, views, false);
    if (!dir) continue;
    walk(walk, std::move(*dir), join(comps));
  }
  return out;
}

Result<void> Scope::write(std::string_view path, std::string_view bytes) const {
  const auto comps = split(path);
  // A bare file name would land directly in the data root, so at least one folder is required.
  if (comps.size() < 2) return std::unexpected(ToolError("invalid_path", "缺少父目录"));
  const std::string name(comps.back());
  // Every failure names the file (and the free space of a full disk).
  auto failure = [&](int err) {
    return zo_basics::file_io_error(root_ / fs::path(std::string(path)), std::error_code(err, std::generic_category()),
                                    root_);
  };
  if (!plain_name(name)) return std::unexpected(failure(EINVAL));
  // Missing folders on the way are created, and they stay even if the write that follows fails.
  auto opened = open_folder(root_, std::span(comps).first(comps.size() - 1), true);
  if (!opened) return std::unexpected(failure(opened.error()));
  const Fd dir = std::move(*opened);

  // The temporary is one is_sync_temporary knows, so that a write cut short is cleaned away.
  zo_basics::AtomicEntry entry;
  entry.temporary = "." + zo_basics::new_id() + ".sync";
  // The temporary is made in the target's own folder, through the descriptor opened above, so both
  // names lie in the folder that was checked for links.
  if (auto written = zo_basics::write_atomic_at(dir.get(), name.c_str(), bytes, entry); !written)
    return std::unexpected(failure(written.error().error.value()));
  return {};
}

Result<void> Scope::remove(std::string_view path) const {
  const auto comps = split(path);
  const std::string name(comps.back());
  if (!plain_name(name)) return std::unexpected(io_failure(EINVAL));
  auto dir = open_folder(root_, std::span(comps).first(comps.size() - 1), false);
  if (!dir) {
    // A missing folder means the file is gone too; a link in the way is a failure.
    if (dir.error() == ENOENT) return {};
    return std::unexpected(io_failure(dir.error()));
  }
  // A file that is already gone counts as removed, so the call can be repeated. Without
  // AT_REMOVEDIR this does not remove folders.
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(io_failure(errno));
  return {};
}

// Removes the folders a deleted file leaves empty, from the innermost upwards. With prefixes of
// two components the limit is 4: for "data/artifacts/p1/plans/r1/fill.json" it tries r1, then
// plans, and leaves p1.
void Scope::prune(std::string_view path) const {
  const auto comps = split(path);
  const auto limit = std::max(tasks_.size(), artifacts_.size()) + 2;
  for (auto i = comps.size() - 1; i >= limit && i < comps.size(); --i) {
    auto parent = open_folder(root_, std::span(comps).first(i - 1), false);
    if (!parent) return;
    const std::string name(comps[i - 1]);
    if (!plain_name(name)) return;
    // The system refuses to remove a folder that still holds something, and that refusal ends the
    // climb; no separate test for emptiness is needed.
    if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

}  // namespace zo_workflows::cloud::sync
