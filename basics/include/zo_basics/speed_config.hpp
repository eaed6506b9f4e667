#pragma once
// The speed-change limits of "config/speed.json", read afresh on every call.

#include <filesystem>

#include "zo_contracts/speed.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_basics {

// The file under the resources folder when one is fixed, else under `root`, read as every resource
// file is (read_resource_bytes). A missing file gives the defaults; one that cannot be read (a
// folder, a FIFO, too large, …) fails with invalid_config "无法读取 config/speed.json", a malformed
// one with "config/speed.json 格式无效", limits out of range with "config/speed.json 的变速范围无效";
// the details name the file.
zo_contracts::Result<zo_contracts::SpeedConfig> speed_config(const std::filesystem::path& root);

}  // namespace zo_basics
