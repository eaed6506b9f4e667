#include "zo_memory/interactions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

Result<Interactions> Interactions::open(const fs::path& root, std::string_view project_id) {
  if (!zo_basics::is_plain_id(project_id)) return std::unexpected(ToolError("invalid_id", "无效的项目标识"));

  std::string text = ZO_TRY(zo_basics::read_file(zo_contracts::layout::resources_or(root) / "config/paths.json"));
  auto config = json::parse_value(text);
  if (!config) return std::unexpected(zo_contracts::json_error(config.error()));
  const json::Value* tasks = config->find("tasks");
  if (!tasks || !tasks->is_string()) return std::unexpected(ToolError("invalid_config", "缺少任务目录配置"));

  // The projects folder comes from configuration, so it gets the same data-path check as every
  // other store: it and the memory file must stay inside the data root.
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(zo_contracts::io_error(ec));
  std::string rel = tasks->as_string();
  rel.append("/").append(project_id).append("/interactions.jsonl");
  fs::path file = ZO_TRY(zo_basics::inside_root(canonical_root, rel));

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

  auto existing = read();
  if (!existing.empty()) {
    const InteractionEvent& last = existing.back();
    if (last.kind == event.kind && last.run_id == event.run_id && last.summary == event.summary &&
        last.data == event.data)
      return {};
  }

  std::string line = ZO_TRY(zo_contracts::to_json(event));
  line.push_back('\n');

  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(zo_contracts::io_error(last_error()));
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
  return {};
}

}  // namespace zo_memory
