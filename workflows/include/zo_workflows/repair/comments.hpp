#pragma once
// The user's comments on a beat or a shot slot of a draft or confirmed plan ("comments.json" beside
// its script), and how the open ones move on to a new version of the plan. Every read-change-write
// of a comments file in this process is serialised, so concurrent edits lose no comment.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/creative/details.hpp"
#include "zo_contracts/creative/plan.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::repair {

// Longest comment, in Unicode scalar values after trimming.
inline constexpr std::size_t kMaxCommentChars = 2000;

// The refusal of a comment's trimmed text (invalid_comment: empty, or past kMaxCommentChars), or
// none; every save of a comment keeps it: one added here and one a cloud sync takes.
std::optional<zo_contracts::ToolError> comment_refusal(std::string_view trimmed);

// Appends an open comment on the beat (no slot) or on one of its slots; records "comment_added".
// plan_not_commentable, plan_legacy, invalid_comment, comment_target_missing.
zo_contracts::Result<zo_contracts::creative::PlanDetails> add_comment(const zo_editor::project::Editor& store,
                                                                      std::string_view project_id,
                                                                      std::string_view run_id,
                                                                      std::string_view beat_id,
                                                                      std::optional<std::uint32_t> slot,
                                                                      std::string_view text);

// Removes an open comment. comment_not_found, comment_applied, and the checks of add_comment's plan.
zo_contracts::Result<zo_contracts::creative::PlanDetails> delete_comment(const zo_editor::project::Editor& store,
                                                                         std::string_view project_id,
                                                                         std::string_view run_id,
                                                                         std::string_view comment_id);

}  // namespace zo_workflows::repair

namespace zo_workflows::plans {

// Moves the earlier plan's open comments that the run read (`read`, their ids) to the new version.
// With `beats` (the beats of an edited script filled again), a comment on another beat whose target
// the new fill still has stays open and is copied as it is; every other one read is settled:
// "applied" in `fresh`'s run in the earlier plan, and a copy marked `written_on` the earlier run
// goes to the new one (after the carried ones). A comment written after the run read the plan stays
// open in the earlier plan only. Writes nothing when there is nothing to move.
zo_contracts::Result<void> carry_comments(const DataRoot& root, std::string_view project_id,
                                          const zo_contracts::creative::PlanRecord& earlier,
                                          const zo_contracts::creative::PlanRecord& fresh,
                                          const std::optional<std::vector<std::string>>& beats,
                                          const std::vector<std::string>& read);

// Moves the open comments of the earlier plan that the run read to the new one: (data root, project
// id, earlier record, new record, the beats of an edited script that had to be filled again, the
// ids read). carry_comments, or a stand-in.
using CarryComments = std::function<zo_contracts::Result<void>(
    const DataRoot& root, std::string_view project_id, const zo_contracts::creative::PlanRecord& earlier,
    const zo_contracts::creative::PlanRecord& fresh, const std::optional<std::vector<std::string>>& beats,
    const std::vector<std::string>& read)>;

// An open comment moved to a new version: as it stood on the earlier plan, and as it stands now.
struct MovedComment {
  zo_contracts::repair::ShotComment before;
  zo_contracts::repair::ShotComment after;
};

// Moves the earlier plan's open comments that the run did not read (ids not in `read`) to `fresh`,
// which supersedes the earlier plan: each stays open with its id and text, on its slot where the
// new fill has it, else on its whole beat (no slot), else on the whole plan (no beat, no slot). The
// new version's list gets them after its own comments, then they leave the earlier plan's list.
// Returns what was moved, in order; writes nothing when nothing was.
zo_contracts::Result<std::vector<MovedComment>> move_unread_comments(const DataRoot& root, std::string_view project_id,
                                                                     const zo_contracts::creative::PlanRecord& earlier,
                                                                     const zo_contracts::creative::PlanRecord& fresh,
                                                                     const std::vector<std::string>& read);

// Records each moved comment in the project's interactions: "comment_added" on the new version,
// naming where it came from and where it is now.
void record_moved_comments(const std::filesystem::path& root, std::string_view project_id,
                           const zo_contracts::creative::PlanRecord& earlier,
                           const zo_contracts::creative::PlanRecord& fresh, const std::vector<MovedComment>& moved);

// Once `fresh` is saved as the next version of `earlier`: `carry` takes the comments the run read
// (`beats` and `read` as for carry_comments); when `earlier` is a draft, it is superseded, so the
// open ones the run did not read move along too and each is recorded. Never fails the saved plan:
// a failure leaves what was not moved open where it was and is named on stderr.
void pass_comments_on(const zo_editor::project::Editor& store, const DataRoot& root, std::string_view project_id,
                      const zo_contracts::creative::PlanRecord& earlier,
                      const zo_contracts::creative::PlanRecord& fresh,
                      const std::optional<std::vector<std::string>>& beats, const std::vector<std::string>& read,
                      const CarryComments& carry);

}  // namespace zo_workflows::plans
