#include "sync_state.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// false when the file changed too recently to be told apart from a change still to come.
bool put_file(std::string& out, const char* path, std::int64_t settled_before) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    put(out, std::uint64_t{0});
    put(out, static_cast<std::uint64_t>(errno));
    return true;
  }
  put(out, std::uint64_t{1});
  put(out, static_cast<std::uint64_t>(st.st_dev));
  put(out, static_cast<std::uint64_t>(st.st_ino));
  put(out, static_cast<std::uint64_t>(st.st_size));
  put(out, static_cast<std::uint64_t>(nanos(st.st_mtim)));
  put(out, static_cast<std::uint64_t>(nanos(st.st_ctim)));
  return nanos(st.st_ctim) < settled_before && nanos(st.st_mtim) < settled_before;
}

// One asset's part; false when one of its files has not settled.
bool put_asset(std::string& out, const zo_contracts::MediaAsset& asset, const zo_media::files::MediaFiles& files,
               std::int64_t settled_before) {
  put(out, asset.id);
  put(out, asset.name);
  put(out, static_cast<std::uint64_t>(asset.info.kind));
  put(out, asset.source_path);
  if (!put_file(out, asset.source_path.c_str(), settled_before)) return false;
  const zo_contracts::analysis::AnalysisReference* visual = nullptr;
  for (const auto& r : asset.analyses)
    if (r.tool == zo_contracts::analysis::AnalysisTool::visual) {
      visual = &r;
      break;
    }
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
  auto path = files.readable(visual->result_path);
  if (!path) {
    put(out, std::uint64_t{0});
    put(out, path.error().code);
    put(out, path.error().details.value_or(std::string()));
    return true;
  }
  put(out, std::uint64_t{1});
  put(out, path->native());
  return put_file(out, path->c_str(), settled_before);
}

}  // namespace

std::optional<std::string> inputs(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                                  std::chrono::system_clock::time_point now) {
  const std::int64_t settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - settle_time).count();
  // Two or three system calls an asset: spread over the cores.
  const std::size_t n = project.assets.size();
  std::vector<std::string> parts(n);
  std::atomic<bool> settled = true;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end() && settled.load(std::memory_order_relaxed); ++i)
      if (!put_asset(parts[i], project.assets[i], files, settled_before)) settled = false;
  });
  if (!settled) return std::nullopt;
  std::string out;
  std::size_t size = 0;
  for (const std::string& p : parts) size += p.size();
  out.reserve(size + 256);
  put(out, files.root().native());
  put(out, files.artifacts());
  put(out, static_cast<std::uint64_t>(n));
  for (const std::string& p : parts) out.append(p);
  return out;
}

}  // namespace zo_search::index::sync_state
