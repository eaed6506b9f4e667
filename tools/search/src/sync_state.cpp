#include "sync_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "zo_basics/parallel.hpp"

namespace zo_search::index::sync_state {

namespace {

void put(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, sizeof b);
  out.append(b, sizeof b);
}

void put(std::string& out, std::string_view text) {
  put(out, static_cast<std::uint64_t>(text.size()));
  out.append(text);
}

// false when the file changed too recently to be told apart from a change still to come.
bool put_file(std::string& out, const char* path, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    put(out, std::uint64_t{0});
    put(out, static_cast<std::uint64_t>(errno));
    return true;
  }
  const zo_basics::FileKey key = zo_basics::file_key(st);
  put(out, std::uint64_t{1});
  put(out, key.dev);
  put(out, key.ino);
  put(out, static_cast<std::uint64_t>(key.size));
  put(out, static_cast<std::uint64_t>(key.mtime_ns));
  put(out, static_cast<std::uint64_t>(key.ctime_ns));
  return zo_basics::settled(key, now);
}

const zo_contracts::analysis::AnalysisReference* visual_of(const zo_contracts::MediaAsset& asset) {
  for (const auto& r : asset.analyses)
    if (r.tool == zo_contracts::analysis::AnalysisTool::visual) return &r;
  return nullptr;
}

// One asset's part, with the state of its files when `now` is given; false when one of its files
// has not settled.
bool put_asset(std::string& out, const zo_contracts::MediaAsset& asset, const zo_media::files::MediaFiles& files,
               std::string_view project_id, const std::chrono::system_clock::time_point* now) {
  put(out, asset.id);
  put(out, asset.name);
  put(out, static_cast<std::uint64_t>(asset.info.kind));
  put(out, asset.source_path);
  if (now && !put_file(out, asset.source_path.c_str(), *now)) return false;
  const zo_contracts::analysis::AnalysisReference* visual = visual_of(asset);
  if (!visual) {
    put(out, std::uint64_t{0});
    return true;
  }
  put(out, std::uint64_t{1});
  put(out, visual->run_id);
  put(out, visual->result_path);
  put(out, std::uint64_t{visual->source.has_value()});
  if (visual->source) {
    put(out, visual->source->size);
    put(out, visual->source->modified_ms);
  }
  if (!now) return true;
  auto path = files.project_file(project_id, visual->result_path);
  if (!path) {
    put(out, std::uint64_t{0});
    put(out, path.error().code);
    put(out, path.error().details.value_or(std::string()));
    return true;
  }
  put(out, std::uint64_t{1});
  put(out, path->native());
  return put_file(out, path->c_str(), *now);
}

// The project's part, each asset's with its files' state when `now` is given; none when a file
// has not settled.
std::optional<std::string> put_project(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                                       const std::chrono::system_clock::time_point* now) {
  // Two or three system calls an asset: spread over the cores.
  const std::size_t n = project.assets.size();
  std::vector<std::string> parts(n);
  std::atomic<bool> settled = true;
  zo_basics::parallel_for(n, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && settled.load(std::memory_order_relaxed); ++i)
      if (!put_asset(parts[i], project.assets[i], files, project.id, now)) settled = false;
  });
  if (!settled) return std::nullopt;
  std::string out;
  std::size_t size = 0;
  for (const std::string& p : parts) size += p.size();
  out.reserve(size + 256);
  put(out, files.root().native());
  put(out, files.artifacts());
  put(out, project.id);  // the project whose own folder the results must lie in
  put(out, static_cast<std::uint64_t>(n));
  for (const std::string& p : parts) out.append(p);
  return out;
}

// The remembered inputs of the last few indexes.
struct Remembered {
  std::string fields;
  zo_basics::FileWatch::Mark mark;
  std::string inputs;
  std::uint64_t used = 0;
};
constexpr std::size_t kRememberedIndexes = 16;

struct Memory {
  std::mutex mutex;
  std::map<std::string, Remembered, std::less<>> by_database;
  std::uint64_t uses = 0;
};

Memory& memory() {
  static Memory m;
  return m;
}

}  // namespace

std::optional<std::string> inputs(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                                  std::chrono::system_clock::time_point now) {
  return put_project(project, files, &now);
}

std::string fields(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files) {
  return *put_project(project, files, nullptr);
}

std::vector<std::filesystem::path> files_read(const zo_contracts::Project& project,
                                              const zo_media::files::MediaFiles& files) {
  std::vector<std::filesystem::path> out;
  out.reserve(2 * project.assets.size());
  for (const zo_contracts::MediaAsset& asset : project.assets) {
    out.emplace_back(asset.source_path);
    // The path the data-path check gives, taken lexically: watching it also watches every folder
    // on the way, so whatever the check would find changes shows.
    if (const auto* visual = visual_of(asset))
      out.push_back((files.root() / visual->result_path).lexically_normal());
  }
  return out;
}

std::optional<std::string> recall(const std::filesystem::path& database, const std::string& fields) {
  auto watch = zo_basics::FileWatch::shared();
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  auto hit = m.by_database.find(database.native());
  if (hit == m.by_database.end()) return std::nullopt;
  if (hit->second.fields != fields || !watch->unchanged(hit->second.mark)) {
    m.by_database.erase(hit);
    return std::nullopt;
  }
  hit->second.used = ++m.uses;
  return hit->second.inputs;
}

void remember(const std::filesystem::path& database, std::string fields, zo_basics::FileWatch::Mark mark,
              std::string inputs) {
  if (!mark.watched()) return;
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  m.by_database.insert_or_assign(database.native(),
                                 Remembered{std::move(fields), std::move(mark), std::move(inputs), ++m.uses});
  while (m.by_database.size() > kRememberedIndexes)
    m.by_database.erase(std::min_element(m.by_database.begin(), m.by_database.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    }));
}

}  // namespace zo_search::index::sync_state
