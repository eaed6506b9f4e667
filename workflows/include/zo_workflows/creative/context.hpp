#pragma once
// What the creative agent may consult about the project while it plans: the story guide with its
// project context (shooting days, places, person groups), and the callbacks of its tools.

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "zo_agent_runtime/skill.hpp"
#include "zo_contracts/creative/brief.hpp"
#include "zo_contracts/creative/catalog.hpp"
#include "zo_contracts/creative/overview.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/project.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_creative_agent/story_guide.hpp"
#include "zo_creative_agent/styles.hpp"
#include "zo_creative_agent/tool_context.hpp"
#include "zo_media/capture.hpp"
#include "zo_media/files.hpp"
#include "zo_search/service.hpp"
#include "zo_workflows/progress.hpp"

namespace zo_workflows::creative {

// Everything a planning run binds for its agent; borrowed, read only while the agent runs.
struct PlanningContext {
  const zo_contracts::creative::PlanCatalog& catalog;
  const zo_contracts::Project& project;
  const zo_media::files::MediaFiles& files;
  std::filesystem::path root;  // the store's root folder
  const std::map<std::string, zo_media::CaptureEntry>& captures;
  zo_contracts::creative::PlannerVersion planner = zo_contracts::creative::PlannerVersion::v1;
  const zo_agent_runtime::skill::Skill* skill = nullptr;  // the planning skill, second generation only
};

inline constexpr std::string_view kDailyNote =
    "生活记录暂无额外的结构化辅助信息。景别、运镜、主体、光线和情绪看窗口的 scene.shot_size、scene.camera、"
    "scene.subject、scene.light、scene.mood（get_window）；这些字段缺失时说明没判断出来，再参考画面描述。";
inline constexpr std::string_view kEventNote = "人物组是本地匿名分组，只说明同一张脸出现在哪些窗口，不代表身份。";
inline constexpr std::string_view kTravelNote =
    "拍摄时间取自文件名或视频文件元数据，是拍摄当地的钟面时间（没有时区）；位置来自视频文件元数据（精确到约百米）。"
    "没有拍摄时间的素材排在最后，按画面内容判断先后。";
inline constexpr std::string_view kTravelByDayNote =
    "拍摄日和每天拍摄的大致位置（places：坐标取整到约 11 公里，只是位置线索，不是地名）；named_places "
    "是同一地点（几百米范围内）的素材归成的地点：place 是地点编号（候选窗口里的 place 与它对应），name "
    "是查到的景点或建筑名（没有就是空），area 是区域名；按天的细节在 get_overview。没有拍摄时间的素材不在这里。";

// The story guide of a kind: the kind prompt (from the planning skill when there is one) and the
// project context of that kind. Fails only as the prompt loading fails.
zo_contracts::Result<zo_creative_agent::StoryGuide> project_context(const PlanningContext& context,
                                                                    zo_contracts::creative::StoryKind kind);

// {"note", "person_groups"}: anonymous person groups in order of first appearance in the catalog.
zo_contracts::json::Value event_context(const zo_contracts::creative::PlanCatalog& catalog);

// {"assets_by_capture", "note"}: the catalog's assets in capture order, unknown times last.
zo_contracts::json::Value travel_context(const zo_contracts::Project& project,
                                         const zo_contracts::creative::PlanCatalog& catalog,
                                         const std::map<std::string, zo_media::CaptureEntry>& captures);

// {"days", "note"}: per shooting day its asset count, rough places and named places.
zo_contracts::json::Value travel_context_by_day(const zo_contracts::creative::PlanCatalog& catalog,
                                                const std::map<std::string, zo_media::CaptureEntry>& captures);

// The search callback: the backend's search with the run's root folder, project and data root.
zo_creative_agent::SearchFn search_callback(const PlanningContext& context,
                                            std::shared_ptr<zo_search::SearchBackend> search);

// The quality-issue callback: issues of a video asset of the project; empty for anything else.
zo_creative_agent::QualityFn quality_callback(const PlanningContext& context);

// The tools' view of the run: catalog, overview, styles and the four callbacks (progress goes to
// the reporter's step). Borrows every argument.
zo_creative_agent::ToolContext planning_tools(const PlanningContext& context,
                                              const zo_contracts::overview::TripOverview& overview,
                                              std::span<const zo_creative_agent::StyleDef> styles,
                                              std::shared_ptr<zo_search::SearchBackend> search,
                                              models::ProgressReporter& progress);

}  // namespace zo_workflows::creative
