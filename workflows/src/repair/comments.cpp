/*
 * Keeps the comments users write on a plan's beats and slots, and takes them along when a new
 * version replaces the plan. Adding and deleting work on the plan's "comments.json" and return the
 * plan loaded afresh. After a run, pass_comments_on first hands over the comments the run read,
 * either still open or marked applied, then moves those written meanwhile if the earlier plan was
 * a draft. One lock covers each read, change and write of these files.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zo_basics/clock.hpp"
#include "zo_basics/diagnostic.hpp"
#include "zo_basics/ids.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_workflows/creative/interaction_log.hpp"
#include "zo_workflows/repair/comments.hpp"

namespace zo_workflows {
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::creative::BeatFill;
using zo_contracts::creative::PlanDetails;
using zo_contracts::creative::PlanRecord;
using zo_contracts::creative::PlanStatus;
using zo_contracts::repair::CommentStatus;
using zo_contracts::repair::ShotComment;

namespace {

std::unexpected<ToolError> refuse(std::string_view code, std::string message) {
  return std::unexpected(ToolError(std::string(code), std::move(message)));
}

// Held around every read-change-write of a "comments.json", so two edits at once lose no comment.
std::mutex& comments_lock() {
  // One lock serves all projects and plans, within this process only. It is not recursive, so a
  // function holding it must not call another one here that takes it; pass_comments_on therefore
  // calls its two steps without holding it.
  static std::mutex lock;
  return lock;
}

// The plan of `run_id`, when it takes comments.
Result<PlanDetails> commentable_plan(const zo_editor::project::Editor& store, std::string_view project_id,
                                     std::string_view run_id) {
  PlanDetails plan = ZO_TRY(plans::load_plan(store, project_id, run_id));
  if (plan.record.status != PlanStatus::draft && plan.record.status != PlanStatus::confirmed)
    return refuse("plan_not_commentable", "只能评论待确认或已确认的方案");
  // Both are needed: the script path locates "comments.json", and the fill lists the slots a
  // comment can be put on.
  if (!plan.script || !plan.fill) return refuse("plan_legacy", "旧格式的方案不能评论");
  return plan;
}

// Without a slot the whole beat is meant, and one slot of that beat in the fill is enough. A beat
// that has no slot in the fill is not a target.
bool has_target(std::span<const BeatFill> slots, std::string_view beat_id, std::optional<std::uint32_t> slot) {
  return std::any_of(slots.begin(), slots.end(),
                     [&](const BeatFill& s) { return s.beat_id == beat_id && (!slot || s.slot == *slot); });
}

}  // namespace

namespace repair {

// Expects text that is already trimmed: blanks alone then count as empty, and outer blanks do not
// use up the limit. Exactly kMaxCommentChars is still accepted.
std::optional<ToolError> comment_refusal(std::string_view trimmed) {
  if (trimmed.empty()) return ToolError("invalid_comment", "评论不能为空");
  if (zo_contracts::text::char_count(trimmed) > kMaxCommentChars)
    return ToolError("invalid_comment", fmt::format("评论最多 {} 字", kMaxCommentChars));
  return std::nullopt;
}

Result<PlanDetails> add_comment(const zo_editor::project::Editor& store, std::string_view project_id,
                                std::string_view run_id, std::string_view beat_id, std::optional<std::uint32_t> slot,
                                std::string_view text) {
  // Declared outside the locked block because the interaction record below needs its id after the
  // lock is released.
  ShotComment comment;
  {
    // The plan is checked under the lock too: once a new version has superseded it and taken its
    // open comments along, it takes no more.
    std::lock_guard hold(comments_lock());
    const PlanDetails plan = ZO_TRY(commentable_plan(store, project_id, run_id));
    const std::string_view trimmed = zo_contracts::text::trim_white_space(text);
    if (auto refused = comment_refusal(trimmed)) return std::unexpected(std::move(*refused));
    if (!has_target(plan.fill->beats, beat_id, slot))
      return refuse(zo_creative_tools::kCommentTargetMissing, "这一段或这个镜头位不在方案里");

    const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
    comment.id = zo_basics::new_id();
    comment.beat_id = std::string(beat_id);
    comment.slot = slot;
    comment.text = std::string(trimmed);
    comment.created_at_ms = zo_basics::now_ms();
    std::vector<ShotComment> comments = plans::read_comments(root, project_id, plan.record);
    comments.push_back(comment);
    ZO_TRY(plans::write_comments(root, project_id, plan.record, comments));
  }

  // Reached only once the comment is on disk, so the interaction log does not mention a comment
  // that failed to save. A null slot means the whole beat.
  zo_contracts::json::Value data = zo_contracts::json::object_of({
      {"beat_id", comment.beat_id},
      {"slot", slot ? zo_contracts::json::Value(*slot) : zo_contracts::json::Value(nullptr)},
      {"comment_id", comment.id}
  });
  creative::record_interaction(store.root(), project_id, zo_contracts::memory::InteractionKind::comment_added,
                               std::string(run_id),
                               slot ? fmt::format("在 {} 镜头位 {} 上写了评论", beat_id, *slot)
                                    : fmt::format("在 {} 整段上写了评论", beat_id),
                               std::move(data));
  return plans::load_plan(store, project_id, run_id);
}

Result<PlanDetails> delete_comment(const zo_editor::project::Editor& store, std::string_view project_id,
                                   std::string_view run_id, std::string_view comment_id) {
  const PlanDetails plan = ZO_TRY(commentable_plan(store, project_id, run_id));
  const DataRoot root = ZO_TRY(DataRoot::open(store.root()));
  {
    std::lock_guard hold(comments_lock());
    // Read again under the lock, since the list loaded with the plan may have changed in the
    // meantime.
    std::vector<ShotComment> comments = plans::read_comments(root, project_id, plan.record);
    auto found = std::find_if(comments.begin(), comments.end(), [&](const ShotComment& c) { return c.id == comment_id; });
    if (found == comments.end()) return refuse("comment_not_found", "评论不存在");
    // An applied comment records what a repair was based on, so only those not yet applied can go.
    if (found->status == CommentStatus::applied)
      return refuse("comment_applied", "这条评论已经用于修复，不能删除");
    std::erase_if(comments, [&](const ShotComment& c) { return c.id == comment_id; });
    ZO_TRY(plans::write_comments(root, project_id, plan.record, comments));
  }
  return plans::load_plan(store, project_id, run_id);
}

}  // namespace repair

namespace plans {

namespace {

// The slots of a new version's fill; none when it cannot be read.
std::vector<BeatFill> slots_of(const DataRoot& root, std::string_view project_id, const PlanRecord& fresh) {
  // With no slots no comment finds its target: carry_comments then marks the comments it handles
  // as applied, and move_unread_comments turns its comments into ones on the whole plan.
  if (!fresh.fill_path) return {};
  auto fill = read_fill(root, project_id, *fresh.fill_path);
  return fill ? std::move(fill->beats) : std::vector<BeatFill>();
}

}  // namespace

// Handles the open comments whose ids are in `read`, those the run has seen. Each is either
// carried over still open or marked applied in both versions. Without `beats` the whole plan
// counts as redone and all of them are marked applied.
Result<void> carry_comments(const DataRoot& root, std::string_view project_id, const PlanRecord& earlier,
                            const PlanRecord& fresh, const std::optional<std::vector<std::string>>& beats,
                            const std::vector<std::string>& read) {
  const std::vector<BeatFill> slots = slots_of(root, project_id, fresh);

  std::lock_guard hold(comments_lock());
  std::vector<ShotComment> comments = read_comments(root, project_id, earlier);
  std::vector<ShotComment> carried;
  std::vector<ShotComment> settled;
  for (ShotComment& c : comments) {
    if (c.status != CommentStatus::open) continue;
    // Written while the run was working, so the run could not act on it; it stays open here for
    // move_unread_comments.
    if (std::find(read.begin(), read.end(), c.id) == read.end()) continue;
    // With `beats` holding just "b1", a comment on "b1" is settled, while one on "b2" is carried
    // if the new fill still has its slot. If that slot is gone, it is settled too.
    const bool refilled = beats && std::find(beats->begin(), beats->end(), c.beat_id) != beats->end();
    if (beats && !refilled && has_target(slots, c.beat_id, c.slot)) {
      carried.push_back(c);
      continue;
    }
    // `c` refers into `comments`, so this also marks the entry written back to the earlier plan.
    // The copy for the new version additionally names the plan it was written on.
    c.status = CommentStatus::applied;
    c.applied_in = fresh.run_id;
    ShotComment copy = c;
    copy.written_on = earlier.run_id;
    settled.push_back(std::move(copy));
  }
  if (carried.empty() && settled.empty()) return {};

  // The new version takes them before the earlier one marks them applied: a failure in between
  // loses none.
  carried.insert(carried.end(), std::make_move_iterator(settled.begin()), std::make_move_iterator(settled.end()));
  // Replaces the new version's file without reading it, so this must come before
  // move_unread_comments, which appends to what it finds there.
  ZO_TRY(write_comments(root, project_id, fresh, carried));
  return write_comments(root, project_id, earlier, comments);
}

// Takes the open comments that the run did not read from the earlier plan to the new one. Returns
// each as it was and as it is now, so that the caller can log the moves; the ids stay the same.
Result<std::vector<MovedComment>> move_unread_comments(const DataRoot& root, std::string_view project_id,
                                                       const PlanRecord& earlier, const PlanRecord& fresh,
                                                       const std::vector<std::string>& read) {
  const std::vector<BeatFill> slots = slots_of(root, project_id, fresh);

  std::lock_guard hold(comments_lock());
  std::vector<ShotComment> comments = read_comments(root, project_id, earlier);
  std::vector<MovedComment> moved;
  for (const ShotComment& c : comments) {
    if (c.status != CommentStatus::open) continue;
    if (std::find(read.begin(), read.end(), c.id) != read.end()) continue;
    ShotComment now = c;
    // Widens the target step by step. A comment on "b3" slot 2 becomes one on all of "b3" when
    // only slot 1 is left, and one on the whole plan, with an empty beat id, when "b3" is gone.
    if (!has_target(slots, c.beat_id, c.slot)) {
      now.slot.reset();
      if (!has_target(slots, c.beat_id, std::nullopt)) now.beat_id.clear();
    }
    moved.push_back({c, std::move(now)});
  }
  if (moved.empty()) return moved;

  // The new version takes them before the earlier one lets go: a failure in between loses none.
  std::vector<ShotComment> taken = read_comments(root, project_id, fresh);
  for (const MovedComment& m : moved) taken.push_back(m.after);
  ZO_TRY(write_comments(root, project_id, fresh, taken));
  // Moved comments leave the earlier plan altogether, unlike applied ones, which stay there as a
  // record.
  std::erase_if(comments, [&](const ShotComment& c) {
    return std::any_of(moved.begin(), moved.end(), [&](const MovedComment& m) { return m.before.id == c.id; });
  });
  ZO_TRY(write_comments(root, project_id, earlier, comments));
  return moved;
}

void record_moved_comments(const std::filesystem::path& root, std::string_view project_id, const PlanRecord& earlier,
                           const PlanRecord& fresh, const std::vector<MovedComment>& moved) {
  using zo_contracts::json::Value;
  // Uses the target after the move, since the entry is filed under the new version's run id;
  // "moved_from" keeps the link to the earlier one.
  for (const MovedComment& m : moved) {
    const ShotComment& c = m.after;
    const std::string target = c.beat_id.empty() ? std::string("整个方案")
                               : c.slot          ? fmt::format("{} 镜头位 {}", c.beat_id, *c.slot)
                                                 : fmt::format("{} 整段", c.beat_id);
    Value data = zo_contracts::json::object_of({
        {"beat_id", c.beat_id.empty() ? Value() : Value(c.beat_id)},
        {"slot", c.slot ? Value(*c.slot) : Value()},
        {"comment_id", c.id},
        {"moved_from", earlier.run_id},
    });
    creative::record_interaction(root, project_id, zo_contracts::memory::InteractionKind::comment_added, fresh.run_id,
                                 fmt::format("评论从方案 {} 移到新方案：{}", earlier.run_id, target), std::move(data));
  }
}

// Returns nothing: a failure goes to the diagnostics and the new version stands. The earlier
// record's status decides whether unread comments move, so it has to be passed as it was before it
// was superseded.
void pass_comments_on(const zo_editor::project::Editor& store, const DataRoot& root, std::string_view project_id,
                      const PlanRecord& earlier, const PlanRecord& fresh,
                      const std::optional<std::vector<std::string>>& beats, const std::vector<std::string>& read,
                      const CarryComments& carry) {
  // The lambda gives ZO_TRY a result to return into. A failed carry thus skips the move, and both
  // failures end in the single report below.
  auto passed = [&]() -> Result<void> {
    ZO_TRY(carry(root, project_id, earlier, fresh, beats, read));
    // A draft revised is superseded now: what was written on it while the run worked moves along.
    if (earlier.status == PlanStatus::draft)
      record_moved_comments(store.root(), project_id, earlier, fresh,
                            ZO_TRY(move_unread_comments(root, project_id, earlier, fresh, read)));
    return {};
  }();
  if (!passed)
    zo_basics::diagnostic("comments of plan {} not carried to {}: {}\n", earlier.run_id, fresh.run_id,
                          passed.error().to_string());
}

}  // namespace plans

}  // namespace zo_workflows
