#include "zo_media/render.hpp"

namespace zo_media::render {

// The frame renderer is not part of this build yet; a trim reports that it cannot render rather
// than writing anything.
zo_contracts::Result<void> trim(const FfmpegBackend&, const zo_contracts::MediaAsset&, const zo_contracts::Clip&,
                                const zo_contracts::RenderProfile&, const std::filesystem::path&) {
  return std::unexpected(zo_contracts::ToolError("render_error", "无法执行 GPU 画面渲染")
                             .with_details(std::string_view("the frame renderer is not built into this server")));
}

}  // namespace zo_media::render
