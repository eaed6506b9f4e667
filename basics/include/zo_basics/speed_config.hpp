#pragma once
// The speed-change limits of "config/speed.json", read afresh on every call.

#include <filesystem>

#include "zo_contracts/speed.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// The file under the resources folder when one is fixed, else under `root`. A missing file gives the
// defaults; an unreadable one fails with invalid_config "无法读取 config/speed.json", a malformed one
// with "config/speed.json 格式无效", limits out of range with "config/speed.json 的变速范围无效".
zo_contracts::Result<zo_contracts::SpeedConfig> speed_config(const std::filesystem::path& root);

}  // namespace zo_basics
