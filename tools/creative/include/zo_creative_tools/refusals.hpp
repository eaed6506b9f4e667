#pragma once
// The shapes every script-rule refusal takes: one code, a message written for the model that must
// repair its submission, no details. A check either stops at its first problem or lists all of
// them with a count; both forms and the pieces messages are made of live here.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_creative_tools {

inline constexpr std::string_view kInvalidScript = "invalid_script";
inline constexpr std::string_view kInvalidFill = "invalid_fill";
inline constexpr std::string_view kInvalidBrief = "invalid_brief";
inline constexpr std::string_view kInvalidRepair = "invalid_repair";
inline constexpr std::string_view kCommentTargetMissing = "comment_target_missing";

// Accepted, or the one refusal of a check.
using Check = zo_contracts::Result<void>;

// The refusal with `code` and `message`, no details.
zo_contracts::ToolError refusal(std::string_view code, std::string message);
// The same as a failed check.
Check refuse(std::string_view code, std::string message);

// How the numbered items of a problem list are put after the header.
enum class Joining {
  spaced,  // "（1）a （2）b"
  lines,   // "\n（1）a\n（2）b"
};

// A check that lists every problem: its code, its header (one "{}" for the count, one for the
// items) and how the items are joined.
struct ProblemListForm {
  std::string_view code;
  std::string_view header;
  Joining joining;
};

inline constexpr ProblemListForm kStoryForm{kInvalidScript, "场景组与故事有 {} 个问题，一次改完：{}", Joining::spaced};
inline constexpr ProblemListForm kCutPlanForm{kInvalidScript, "cut_plan 有 {} 个问题，一次改完：{}", Joining::lines};
inline constexpr ProblemListForm kPlacementForm{kInvalidFill, "场景组与镜头排列有 {} 个问题，一次改完：{}",
                                                Joining::spaced};

// The message of a problem list: the single problem alone, or the header with the count and the
// numbered items. Empty for an empty list.
std::string problem_list_message(const ProblemListForm& form, std::span<const std::string> problems);
// Accepted for no problems, else the refusal with the message above; with a beat id (the
// scene-group placement of a fill) the message is "{beat}：{message}".
Check problem_list_refusal(const ProblemListForm& form, std::span<const std::string> problems,
                           std::string_view beat_id = {});

// One field a check requires: the name the message calls it by, and its text.
struct RequiredText {
  std::string_view name;
  std::string_view value;
};
// The first blank field, in the given order, refuses with "缺少 {name}".
Check require_texts(std::string_view code, std::initializer_list<RequiredText> fields);
// The message of a blank field.
std::string missing_text(std::string_view name);

// A refusal raised for one beat, re-issued with the beat's id in front: "{beat}：{message}".
zo_contracts::ToolError for_beat(std::string_view beat_id, zo_contracts::ToolError error);
// The problems of one beat gathered into one message: "{beat}：{p1；p2…}".
std::string beat_problems(std::string_view beat_id, std::span<const std::string> problems);

// µs as seconds with one decimal (the exact binary value rounded, a tie to the even digit).
std::string seconds_text(std::int64_t us);
// A count of seconds with no decimals, rounded the same way.
std::string whole_seconds_text(double seconds);

// Texts joined with `separator`; "、" unless a message says otherwise.
std::string join(std::span<const std::string> items, std::string_view separator = "、");

}  // namespace zo_creative_tools
