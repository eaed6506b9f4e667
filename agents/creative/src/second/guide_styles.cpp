// The planner's read-only tools for the story guide and the editing styles; both leave traces
// that submit_script checks.

#include "zo_creative_agent/second/planner.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_creative_tools/brief_ext.hpp"

namespace zo_creative_agent::second {

zo_contracts::Result<json::Value> Planner::get_story_guide(const json::Value& arguments) {
  const std::optional<creative::StoryKind> kind =
      zo_creative_tools::StoryKindExt::parse(text_argument(arguments, "kind"));
  if (!kind) return std::unexpected(zo_contracts::ToolError("invalid_kind", "kind 只能是 travel、daily 或 event"));
  return read_story_guide(tools.guide_source, *kind, guides_read);
}

json::Value Planner::list_styles() {
  styles_listed = true;
  return styles_answer(
      tools.styles,
      "按用户的需求选一个最贴合的风格，在 submit_script 的 style 里写出 id、选它的理由和 params（原样照抄；"
      "确有必要微调时改数字，并在 adjustment 里写明原因）。风格的镜头长度数字只是参考：镜头的长短范围由你写在"
      "脚本 cut_plan 里的 shot_min_us、shot_max_us，每段用几个镜头在填镜头时按素材决定，之后由程序逐段核对时长。");
}

}  // namespace zo_creative_agent::second
