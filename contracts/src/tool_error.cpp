#include "zo_contracts/tool_error.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>

#include "core/test_seams.hpp"

namespace zo_contracts {

namespace {

std::optional<rlim_t> soft_limit(int resource) {
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return lim.rlim_cur;
}

// Where the process's cgroups are named and mounted; tests point them at a folder of their own.
std::filesystem::path g_proc_cgroup = "/proc/self/cgroup";
std::filesystem::path g_cgroup_mount = "/sys/fs/cgroup";

// A small file of the cgroup file system, whole (they are a line or two); empty when unreadable.
std::string read_small(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text, '\0')) return "";
  return text.size() > 4096 ? "" : text;
}

std::optional<std::uint64_t> read_count(const std::filesystem::path& file) {
  std::string text = read_small(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// The pids cgroup of this process that stands at its task limit, the process's own or one above
// it: "; the cgroup task limit {max} (pids.max of {folder})". A fork refused there fails with EAGAIN
// as one past RLIMIT_NPROC does, so the cgroup is asked first. Empty when none is full.
std::string cgroup_task_note() {
  std::istringstream lines(read_small(g_proc_cgroup));
  for (std::string line; std::getline(lines, line);) {
    // "0::/path" (the unified hierarchy) or "N:pids:/path" (the pids controller of version 1).
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::filesystem::path mount;
    if (controllers.empty()) mount = g_cgroup_mount;
    else if (controllers == "pids") mount = g_cgroup_mount / "pids";
    else continue;
    for (std::filesystem::path group = std::filesystem::path(line.substr(second + 1)).relative_path();;
         group = group.parent_path()) {
      const std::filesystem::path folder = mount / group;
      const auto max = read_count(folder / "pids.max");
      const auto current = read_count(folder / "pids.current");
      if (max && current && *current >= *max)
        return fmt::format("; the cgroup task limit {} (pids.max of {})", *max, folder.string());
      if (group.empty()) break;
    }
  }
  return "";
}

}  // namespace

namespace layout {

CgroupFiles replace_cgroup_files_for_tests(CgroupFiles files) {
  CgroupFiles old{g_proc_cgroup, g_cgroup_mount};
  g_proc_cgroup = std::move(files.proc_cgroup);
  g_cgroup_mount = std::move(files.mount);
  return old;
}

}  // namespace layout

std::string limit_note(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return "";
  switch (ec.value()) {
    case EMFILE:
      if (auto n = soft_limit(RLIMIT_NOFILE)) return fmt::format("; open-file limit {}", *n);
      return "";
    case ENFILE: return "; the system's open-file table is full";
    case EFBIG:
      if (auto n = soft_limit(RLIMIT_FSIZE)) return fmt::format("; file-size limit {} bytes", *n);
      return "";
    case ENOMEM:
    case EAGAIN:
      if (ec.value() == EAGAIN)
        if (std::string note = cgroup_task_note(); !note.empty()) return note;
      if (auto n = soft_limit(RLIMIT_AS)) return fmt::format("; address-space limit {} MiB", *n >> 20);
      if (ec.value() == EAGAIN)
        if (auto n = soft_limit(RLIMIT_NPROC)) return fmt::format("; process limit {}", *n);
      return "";
    default: return "";
  }
}

std::string io_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {}){}", ec.message(), ec.value(), limit_note(ec));
}

ToolError resource_error(std::string_view what, const std::error_code& ec) {
  return ToolError("resource_exhausted", "系统资源不足，这项工作未能完成")
      .with_details(std::string_view(fmt::format("{}: {}", what, io_error_text(ec))));
}

bool resource_shortage(const ToolError& e) { return e.code == "resource_exhausted"; }

ToolError out_of_memory(std::string_view what) {
  return resource_error(what, std::make_error_code(std::errc::not_enough_memory));
}

ToolError thread_start_error(std::string_view what, const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return resource_error(what, se->code());
  return resource_error(what, std::make_error_code(std::errc::resource_unavailable_try_again));
}

bool descriptor_shortage(const std::error_code& ec) {
  return (ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

bool resource_shortage(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  return ec.value() == ENOMEM || ec.value() == EAGAIN || descriptor_shortage(ec);
}

std::optional<ToolError> resource_error_of(std::string_view what, const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return out_of_memory(what);
  if (auto* se = dynamic_cast<const std::system_error*>(&e); se && resource_shortage(se->code()))
    return resource_error(what, se->code());
  return std::nullopt;
}

ToolError io_error(const std::error_code& ec) {
  if (descriptor_shortage(ec))
    return ToolError("resource_exhausted", "系统资源不足，这项工作未能完成").with_details(io_error_text(ec));
  return ToolError("io_error", "文件读取或写入失败").with_details(io_error_text(ec));
}

ToolError io_error_errno() {
  return io_error(std::error_code(errno, std::system_category()));
}

ToolError json_error(const json::Error& e) {
  return ToolError("invalid_json", "JSON 数据无效").with_details(e.text());
}

ToolError ToolError::with_details(const std::error_code& ec) const& {
  return with_details(std::string_view(io_error_text(ec)));
}

std::string ToolError::to_string() const {
  return fmt::format("{}: {} {}", code, message, details.value_or(""));
}

std::string ToolError::debug() const {
  return fmt::format("ToolError {{ code: {}, message: {}, details: {} }}", json::debug_quote(code),
                     json::debug_quote(message), details ? "Some(" + json::debug_quote(*details) + ")" : "None");
}

// Here rather than with the other records: the JSON layer alone (the fuzz target) needs it.
ZO_RECORD_DEFINE(ToolError)

}  // namespace zo_contracts
