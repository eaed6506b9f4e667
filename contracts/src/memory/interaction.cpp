#include "zo_contracts/memory/interaction.hpp"

namespace zo_contracts::memory {

std::string_view kind_label(InteractionKind kind) {
  switch (kind) {
    case InteractionKind::brief_submitted: return "提出意图";
    case InteractionKind::plan_generated: return "生成方案";
    case InteractionKind::feedback_given: return "用户意见";
    case InteractionKind::plan_confirmed: return "确认方案";
    case InteractionKind::timeline_edited_after_plan: return "确认后手动修改";
    case InteractionKind::exported: return "导出视频";
    case InteractionKind::script_edited: return "修改脚本";
    case InteractionKind::candidate_swapped: return "更换候选镜头";
    case InteractionKind::plan_restored: return "恢复历史方案";
    case InteractionKind::manual_candidate: return "手动选取镜头区间";
    case InteractionKind::comment_added: return "评论镜头";
    case InteractionKind::repair_applied: return "按评论修复";
  }
  return "";
}

}  // namespace zo_contracts::memory
