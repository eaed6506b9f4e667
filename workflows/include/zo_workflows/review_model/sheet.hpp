#pragma once
// The contact sheet of one cut: a 640 × 360 RGB picture of 2 × 2 cells of 320 × 180, the first two
// frames before the cut on top, the first two after it below, each scaled to fit its cell and
// centred, on a dark grey ground (every channel 40).

#include <cstdint>
#include <filesystem>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_workflows::review_model {

inline constexpr std::uint32_t kSheetWidth = 640;
inline constexpr std::uint32_t kSheetHeight = 360;
inline constexpr std::uint8_t kSheetBackground = 40;

// Writes the sheet to `output`, encoded as its extension says (".jpg": JPEG of quality 75). A frame
// that cannot be read: media_error "无法读取抽帧图片"; a sheet that cannot be written: media_error
// "无法保存联系表"; both with the error text as details, nothing written for the first.
// "sheet-{:03}.jpg" of cut n inside the review-frames folder.
std::filesystem::path sheet_path(const std::filesystem::path& folder, std::uint64_t cut);

zo_contracts::Result<void> make_sheet(const std::vector<std::filesystem::path>& before,
                                      const std::vector<std::filesystem::path>& after,
                                      const std::filesystem::path& output);

}  // namespace zo_workflows::review_model
