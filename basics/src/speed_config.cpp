/*
 * Loads the speed settings from config/speed.json under the resources folder and hands them on
 * only when they pass the contracts' validity check. A missing file leaves the default settings;
 * every failure is an invalid_config error whose details name the path.
 */
#include "zo_basics/speed_config.hpp"

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/layout.hpp"

namespace zo_basics {

using zo_contracts::SpeedConfig;
using zo_contracts::ToolError;

zo_contracts::Result<SpeedConfig> speed_config(const std::filesystem::path& root) {
  const auto path = zo_contracts::layout::resources_or(root) / "config/speed.json";
  SpeedConfig config;
  auto text = read_resource_bytes(path);
  if (!text) {
    // A file that is there but cannot be read is an error, so a broken setup never passes for the
    // defaults.
    if (!text.error().missing())
      return std::unexpected(ToolError("invalid_config", "无法读取 config/speed.json")
                                 .with_details(fmt::format("{}: {}", path.string(), text.error().text())));
  } else {
    auto parsed = zo_contracts::json::parse<SpeedConfig>(*text);
    if (!parsed)
      return std::unexpected(ToolError("invalid_config", "config/speed.json 格式无效")
                                 .with_details(fmt::format("{}: {}", path.string(), parsed.error().text())));
    config = *parsed;
  }
  // Both branches meet here, so the defaults are checked too.
  if (!zo_contracts::valid(config))
    return std::unexpected(ToolError("invalid_config", "config/speed.json 的变速范围无效").with_details(path.string()));
  return config;
}

}  // namespace zo_basics
