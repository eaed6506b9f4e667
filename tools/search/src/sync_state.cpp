#include "sync_state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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

}  // namespace

std::optional<std::string> inputs(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                                  std::chrono::system_clock::time_point now) {
  const std::int64_t settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - settle_time).count();
  std::string out;
  out.reserve(project.assets.size() * 256);
  put(out, files.root().native());
  put(out, files.artifacts());
  put(out, static_cast<std::uint64_t>(project.assets.size()));
  for (const zo_contracts::MediaAsset& asset : project.assets) {
    put(out, asset.id);
    put(out, asset.name);
    put(out, static_cast<std::uint64_t>(asset.info.kind));
    put(out, asset.source_path);
    if (!put_file(out, asset.source_path.c_str(), settled_before)) return std::nullopt;
    const zo_contracts::analysis::AnalysisReference* visual = nullptr;
    for (const auto& r : asset.analyses)
      if (r.tool == zo_contracts::analysis::AnalysisTool::visual) {
        visual = &r;
        break;
      }
    if (!visual) {
      put(out, std::uint64_t{0});
      continue;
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
      continue;
    }
    put(out, std::uint64_t{1});
    put(out, path->native());
    if (!put_file(out, path->c_str(), settled_before)) return std::nullopt;
  }
  return out;
}

}  // namespace zo_search::index::sync_state
