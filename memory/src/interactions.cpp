#include "zo_memory/interactions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/data_path.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/layout.hpp"

namespace zo_memory {
namespace fs = std::filesystem;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::memory::InteractionEvent;
using zo_contracts::memory::InteractionKind;

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Whether the file's last byte is something other than a line feed (a cut-off last line).
Result<bool> ends_mid_line(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(zo_contracts::io_error(last_error()));
  if (st.st_size == 0) return false;
  char last = 0;
  ssize_t n;
  do n = ::pread(fd, &last, 1, st.st_size - 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(zo_contracts::io_error(last_error()));
  return n == 1 && last != '\n';
}

// A line with the same event as a new one differs from it only in its time stamp and spacing.
constexpr std::size_t kLastLineSlack = 4096;

// Blank space at the log's end looked past for its last line; a log ending in more has none.
constexpr std::size_t kBlankTailBytes = 64 * 1024;

// Up to `bytes` bytes of the file from `offset`; fewer when the file ends first.
Result<std::string> read_at(int fd, std::size_t offset, std::size_t bytes) {
  std::string out(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::pread(fd, out.data() + got, bytes - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(zo_contracts::io_error(last_error()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The file's last non-blank line when it is at most `max_bytes` long (CR LF read as LF); none when
// the file has no such line, the last line is longer, or more than kBlankTailBytes of blank space
// follow it. Only the file's tail is read.
Result<std::optional<std::string>> last_line(int fd, std::size_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(zo_contracts::io_error(last_error()));
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  const std::size_t window = max_bytes + 1;  // a line of max_bytes and the line feed before it
  std::size_t end = size;
  // Blank lines at the end are skipped a window at a time.
  while (end > 0 && size - end <= kBlankTailBytes) {
    const std::size_t from = end - std::min(end, window);
    std::string tail = ZO_TRY(read_at(fd, from, end - from));
    const std::size_t kept = std::string_view(tail).find_last_not_of(" \t\r\n");
    if (kept == std::string_view::npos) {
      end = from;
      continue;
    }
    const std::size_t line_end = from + kept + 1;
    if (size - line_end > kBlankTailBytes) return std::optional<std::string>();
    // The window may hold the line's end only: then the line is read back from the furthest its
    // start can lie.
    std::size_t text_from = from;
    std::string_view text = std::string_view(tail).substr(0, kept + 1);
    std::size_t nl = text.rfind('\n');
    if (nl == std::string_view::npos && from > 0) {
      text_from = line_end - std::min(line_end, window);
      tail = ZO_TRY(read_at(fd, text_from, line_end - text_from));
      text = tail;
      nl = text.rfind('\n');
    }
    if (nl != std::string_view::npos) return std::optional<std::string>(std::string(text.substr(nl + 1)));
    if (text_from > 0 || text.size() > max_bytes) return std::optional<std::string>();
    return std::optional<std::string>(std::string(text));
  }
  return std::optional<std::string>();
}

}  // namespace

Result<Interactions> Interactions::open(const fs::path& root, std::string_view project_id) {
  if (!zo_basics::is_plain_id(project_id)) return std::unexpected(ToolError("invalid_id", "无效的项目标识"));
  fs::path canonical_root = ZO_TRY(zo_basics::data_root(root));

  const fs::path settings = zo_contracts::layout::resources_or(root) / "config/paths.json";
  std::string text = ZO_TRY(zo_basics::read_resource(settings));
  auto config = json::parse_value(text);
  if (!config) return std::unexpected(zo_basics::naming_file(zo_contracts::json_error(config.error()), settings));
  const json::Value* tasks = config->find("tasks");
  if (!tasks || !tasks->is_string())
    return std::unexpected(ToolError("invalid_config", "缺少任务目录配置").with_details(settings.string()));

  // The projects folder comes from configuration, so it gets the same data-path check as every
  // other store: it and the memory file must stay inside the data root.
  std::string rel = tasks->as_string();
  rel.append("/").append(project_id).append("/interactions.jsonl");
  fs::path file = ZO_TRY(zo_basics::inside_root(canonical_root, rel));

  std::error_code ec;
  if (!fs::is_directory(file.parent_path(), ec)) return std::unexpected(ToolError("not_found", "项目不存在"));
  return Interactions(std::move(file));
}

std::vector<InteractionEvent> Interactions::read() const {
  std::vector<InteractionEvent> events;
  auto text = zo_basics::read_file(path_);
  if (!text) return events;
  // UTF-8 is checked per line: a write cut inside a character (or a reader that catches an append
  // halfway) spoils that one line, never the lines around it.
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!json::valid_utf8(line)) continue;
    if (auto e = json::parse<InteractionEvent>(line)) events.push_back(std::move(*e));
  }
  return events;
}

Result<void> Interactions::append(InteractionKind kind, std::optional<std::string> run_id, std::string summary,
                                  json::Value data) const {
  InteractionEvent event{zo_basics::now_ms(), kind, std::move(run_id), std::move(summary), std::move(data)};
  std::string line = ZO_TRY(zo_contracts::to_json(event));
  line.push_back('\n');

  // Held against a merge that rewrites the log from what it read.
  const zo_basics::FileHold hold(path_);
  // A log made here has its name flushed in its folder too, once its first line is.
  const bool made = ::access(path_.c_str(), F_OK) != 0;
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(zo_contracts::io_error(last_error()));
  auto last = last_line(fd, line.size() + kLastLineSlack);
  if (!last) {
    ::close(fd);
    return std::unexpected(last.error());
  }
  if (last->has_value() && json::valid_utf8(**last)) {
    if (auto e = json::parse<InteractionEvent>(**last); e && e->kind == event.kind && e->run_id == event.run_id &&
                                                        e->summary == event.summary && e->data == event.data) {
      ::close(fd);
      return {};
    }
  }
  auto mid_line = ends_mid_line(fd);
  if (!mid_line) {
    ::close(fd);
    return std::unexpected(mid_line.error());
  }
  if (*mid_line) line.insert(line.begin(), '\n');

  std::string_view left = line;
  std::error_code failure;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = last_error();
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!failure && ::fdatasync(fd) != 0) failure = last_error();
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (failure) return std::unexpected(zo_contracts::io_error(failure));
  if (made && path_.has_parent_path()) ZO_TRY(zo_basics::sync_folder(path_.parent_path()));
  return {};
}

}  // namespace zo_memory
