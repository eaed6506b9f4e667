#include "zo_contracts/speed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "zo_contracts/layout.hpp"

namespace zo_contracts {
namespace {

// The whole file, or the errno of the failing open or read (a folder fails the read: EISDIR).
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

bool valid(const SpeedConfig& c) {
  auto finite = [](double v) { return std::isfinite(v); };
  return finite(c.fill_min) && c.fill_min > 0 && c.fill_min <= 1 &&  //
         finite(c.fill_max) && c.fill_max >= 1 &&                    //
         finite(c.slow_min) && c.slow_min > 0 &&                     //
         finite(c.slow_max) && c.slow_max > 0 && c.slow_min <= c.slow_max &&
         finite(c.slow_min_fps) && c.slow_min_fps >= 0;
}

Result<SpeedConfig> load_speed_config(const std::filesystem::path& root) {
  const auto path = layout::resources_or(root) / "config/speed.json";
  SpeedConfig config;
  auto text = read_whole(path);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(
          ToolError("invalid_config", "无法读取 config/speed.json")
              .with_details(fmt::format("{}: {}", path.string(), io_error_text(text.error()))));
  } else {
    auto parsed = json::parse<SpeedConfig>(*text);
    if (!parsed)
      return std::unexpected(ToolError("invalid_config", "config/speed.json 格式无效")
                                 .with_details(fmt::format("{}: {}", path.string(), parsed.error().text())));
    config = *parsed;
  }
  if (!valid(config))
    return std::unexpected(ToolError("invalid_config", "config/speed.json 的变速范围无效").with_details(path.string()));
  return config;
}

}  // namespace zo_contracts
