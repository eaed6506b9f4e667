/*
 * Turns a batch of repair operations into a new fill, or refuses the whole batch with a message.
 * The comments first become two sets of slot keys, those that may change and those that must be
 * answered. The operations are checked against these sets and applied to a per-beat working copy,
 * which is then renumbered, compared with the old fill and checked for new problems. Keys and
 * operations use the plan's slot numbers throughout; new numbers appear only in the returned fill.
 * The plan's fill is read but not written, so a refusal at any stage leaves it as it was.
 */
#include "zo_plan_repair/plan_repair.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zo_contracts/text.hpp"
#include "zo_creative_tools/fill.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/refusals.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_plan_repair {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
namespace rp = zo_contracts::repair;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_creative_tools::kCommentTargetMissing;
using zo_creative_tools::kInvalidRepair;
using zo_creative_tools::refusal;

namespace {

std::unexpected<ToolError> invalid(std::string message) { return std::unexpected(refusal(kInvalidRepair, std::move(message))); }

// Follows the set's order, so the same slots give the same message whatever order the operations
// came in.
std::string keys_text(const std::set<ShotKey>& keys) {
  std::vector<std::string> texts;
  for (const auto& k : keys) texts.push_back(k.text());
  return zo_creative_tools::join(texts);
}

// A slot's material as JSON values: recommendation, candidates and gap.
std::optional<json::Value> content(const cr::BeatFill& f) {
  // Only these three parts count as content. The beat id and slot number stay out because a repair
  // renumbers slots, and a slot that merely shifts must still compare equal.
  auto rec = json::to_value(f.recommended);
  auto cands = json::to_value(f.candidates);
  auto gap = json::to_value(f.gap);
  if (!rec || !cands || !gap) return std::nullopt;
  return json::Value(json::Array{std::move(*rec), std::move(*cands), std::move(*gap)});
}

// One script beat's slots while the operations are applied, still numbered as in the plan.
struct Entry {
  // Keeping the plan's numbers lets later operations find their slots after earlier ones; the
  // numbers change only when the repaired fill is built.
  std::string beat_id;
  std::vector<cr::BeatFill> slots;
};

}  // namespace

std::string ShotKey::text() const { return zo_creative_tools::slot_label(beat_id, slot); }

Result<RepairTargets> repair_targets(const cr::ScriptFill& fill, std::span<const rp::ShotComment> comments) {
  RepairTargets t;
  for (const auto& c : comments) {
    const auto slots = zo_creative_tools::ScriptFillExt::slots(fill, c.beat_id);
    if (slots.empty())
      return std::unexpected(refusal(kCommentTargetMissing, fmt::format("评论所指的段 {} 不在这一版方案里", c.beat_id)));
    // A comment on one slot must be answered by an operation, so its key goes into both sets. A
    // comment on a whole beat only permits changes to its slots and demands none.
    if (c.slot) {
      const ShotKey key(c.beat_id, *c.slot);
      if (std::ranges::none_of(slots, [&](const cr::BeatFill* f) { return f->slot == *c.slot; }))
        return std::unexpected(refusal(kCommentTargetMissing, fmt::format("评论所指的 {} 不在这一版方案里", key.text())));
      t.allowed.insert(key);
      t.required.insert(key);
    } else {
      for (const cr::BeatFill* f : slots) t.allowed.emplace(f->beat_id, f->slot);
    }
  }
  return t;
}

namespace RepairSubmissionExt {

json::Expected<rp::RepairSubmission> from_agent_value(json::Value value) {
  // A missing or non-array `ops` is left alone here, so the typed reader below reports it.
  if (json::Value* ops = value.find("ops"); ops != nullptr && ops->is_array())
    for (json::Value& op : ops->as_array()) {
      json::Value* cands = op.find("candidates");
      if (cands == nullptr || !cands->is_array()) continue;
      // Whatever the agent wrote for `manual` is dropped before the typed read, so a submission
      // cannot mark its own candidates as manual.
      for (json::Value& c : cands->as_array())
        if (c.is_object()) c.erase("manual");
    }
  return json::from_value<rp::RepairSubmission>(value);
}

}  // namespace RepairSubmissionExt

Result<cr::ScriptFill> apply_repair(const cr::CreativeScript& script, const cr::ScriptFill& fill,
                                    const RepairTargets& targets, std::span<const rp::RepairOp> ops,
                                    const cr::PlanCatalog& catalog) {
  if (ops.empty()) return invalid("没有任何修复操作");
  std::set<ShotKey> handled;
  for (const auto& op : ops) {
    const ShotKey key(op.beat_id, op.slot);
    if (!targets.allowed.contains(key))
      return invalid(fmt::format("{} 没有被评论，不能改动。只能对这些镜头位操作：{}", key.text(), keys_text(targets.allowed)));
    // With one operation per slot, no slot can be both replaced and moved, and the operations'
    // order matters only among moves.
    if (!handled.insert(key).second) return invalid(fmt::format("{} 出现了多次，每个镜头位只写一个操作", key.text()));
  }
  std::set<ShotKey> unhandled;
  // set_difference needs both inputs sorted alike, which the two sets guarantee. Required b1/1,
  // b1/2, b2/1 with only b2/1 handled leaves b1/1 and b1/2.
  std::ranges::set_difference(targets.required, handled, std::inserter(unhandled, unhandled.end()));
  if (!unhandled.empty())
    return invalid(fmt::format("这些被评论的镜头位还没有处理（不需要改也要写 keep 和理由）：{}", keys_text(unhandled)));

  std::vector<Entry> work;
  for (const auto& b : script.beats) {
    Entry e{b.id, {}};
    for (const auto& f : fill.beats)
      if (f.beat_id == b.id) e.slots.push_back(f);
    work.push_back(std::move(e));
  }
  // The returned pointers are kept in `removals`, so `work` must not grow or be reordered from
  // here until the moves are done.
  auto entry_of = [&](std::string_view beat_id) -> Entry* {
    auto it = std::ranges::find(work, beat_id, &Entry::beat_id);
    return it == work.end() ? nullptr : &*it;
  };

  struct Move {
    // A copy, because the original is erased from its source beat before the move is carried out.
    cr::BeatFill slot;
    const rp::RepairOp* op;
  };
  std::vector<std::pair<Entry*, std::uint32_t>> removals;
  std::vector<Move> moves;
  for (const auto& op : ops) {
    const std::string key = zo_creative_tools::slot_label(op.beat_id, op.slot);
    Entry* entry = entry_of(op.beat_id);
    auto slot = entry == nullptr ? std::vector<cr::BeatFill>::iterator()
                                 : std::ranges::find(entry->slots, op.slot, &cr::BeatFill::slot);
    if (entry == nullptr || slot == entry->slots.end()) return invalid(fmt::format("{} 不在方案里", key));
    switch (op.op) {
      case rp::RepairKind::replace:
        if (op.candidates.empty() && !op.gap) return invalid(fmt::format("{} 换素材时要给出候选，或写明缺口 gap", key));
        slot->candidates = op.candidates;
        slot->gap = op.gap;
        // An explicit recommendation wins, then the first candidate's id; a replacement with only
        // a gap recommends nothing.
        slot->recommended = op.recommended ? op.recommended
                            : op.candidates.empty() ? std::nullopt
                                                    : std::optional<std::string>(op.candidates.front().id);
        break;
      case rp::RepairKind::move:
        if (!op.to_beat) return invalid(fmt::format("{} 移动时要写 to_beat", key));
        // Each script beat has an entry in `work`, so this check is what makes the later lookup of
        // the target beat non-null.
        if (zo_creative_tools::CreativeScriptExt::beat(script, *op.to_beat) == nullptr)
          return invalid(fmt::format("{} 要移到的段 {} 不在脚本里", key, *op.to_beat));
        removals.emplace_back(entry, op.slot);
        moves.push_back({*slot, &op});
        break;
      case rp::RepairKind::remove:
        removals.emplace_back(entry, op.slot);
        break;
      case rp::RepairKind::keep:
        if (!zo_contracts::text::has_text(op.why))
          return invalid(fmt::format("{} 不改时需要在 why 里写明理由", key));
        break;
    }
  }

  // Every removal, the source side of each move included, before any insertion.
  for (auto [entry, number] : removals) std::erase_if(entry->slots, [&](const cr::BeatFill& f) { return f.slot == number; });
  // Moves land in operation order, and each sees the slots that earlier moves brought in.
  for (auto& [moved, op] : moves) {
    Entry* target = entry_of(*op->to_beat);
    std::set<std::string> ids;
    for (const auto& f : target->slots)
      for (const auto& c : f.candidates) ids.insert(c.id);
    for (auto& c : moved.candidates) {
      if (ids.contains(c.id)) {
        std::string renamed;
        // Takes the first free suffix: c1 moving into a beat that holds c1 and c1-m1 becomes
        // c1-m2.
        for (unsigned n = 1;; ++n) {
          renamed = fmt::format("{}-m{}", c.id, n);
          if (!ids.contains(renamed)) break;
        }
        // The recommendation has to follow the rename, and must be compared before the old id is
        // overwritten.
        if (moved.recommended == c.id) moved.recommended = renamed;
        c.id = std::move(renamed);
      }
      ids.insert(c.id);
    }
    const std::size_t count = target->slots.size();
    // Positions count the slots left after all removals. Moving slot 0 of a three-slot beat to
    // position 2 of the same beat finds two slots and puts it last.
    const std::size_t position = op->position ? *op->position : count;
    if (position > count)
      return invalid(fmt::format("{} 要移到 {} 的位置 {}，但那一段现在只有 {} 个镜头位（位置从 0 数，可以等于个数表示放最后）",
                                 zo_creative_tools::slot_label(op->beat_id, op->slot), *op->to_beat, position, count));
    target->slots.insert(target->slots.begin() + static_cast<std::ptrdiff_t>(position), std::move(moved));
  }
  // Checked after the moves, so a beat that loses its only slot passes if a move fills it again.
  for (const auto& e : work)
    if (e.slots.empty())
      return invalid(fmt::format("{} 会没有任何镜头位。每一段至少留一个镜头位；整段不要了请让用户改脚本", e.beat_id));

  cr::ScriptFill repaired;
  for (auto& e : work)
    for (std::size_t i = 0; i < e.slots.size(); ++i) {
      cr::BeatFill f = std::move(e.slots[i]);
      // A moved slot still carries the id of the beat it came from.
      f.beat_id = e.beat_id;
      f.slot = static_cast<std::uint32_t>(i);
      repaired.beats.push_back(std::move(f));
    }

  if (auto untouched = verify_untouched(fill, repaired, targets); !untouched) return std::unexpected(untouched.error());

  // Accepted when every problem of the repaired fill was already a problem of the plan's own fill: a
  // repair never adds a fault, not even behind one the plan already had.
  const auto problems = zo_creative_tools::fill_problems(repaired, script, catalog);
  if (problems.empty()) return repaired;
  const auto before = zo_creative_tools::fill_problems(fill, script, catalog);
  for (const auto& p : problems)
    if (std::ranges::find(before, p) == before.end()) return invalid(p);
  return repaired;
}

Result<void> verify_untouched(const cr::ScriptFill& old_fill, const cr::ScriptFill& new_fill,
                              const RepairTargets& targets) {
  std::map<std::string, std::vector<const cr::BeatFill*>> before, after;
  for (const auto& f : old_fill.beats) before[f.beat_id].push_back(&f);
  for (const auto& f : new_fill.beats) {
    if (!before.contains(f.beat_id)) return invalid(fmt::format("结果里多出了方案没有的段 {}", f.beat_id));
    after[f.beat_id].push_back(&f);
  }
  std::size_t changed = 0;
  for (const auto& [beat_id, old_slots] : before) {
    std::vector<const cr::BeatFill*> untouched;
    for (const cr::BeatFill* f : old_slots)
      if (!targets.allowed.contains(ShotKey(beat_id, f->slot))) untouched.push_back(f);
    const auto& new_slots = after[beat_id];
    std::size_t cursor = 0;
    // Looks for the uncommented slots as a subsequence of the new ones, skipping slots that do not
    // match. Old c1 and c3 against new c1, x, c3 moves the cursor from 0 to 2 and passes; c3
    // before c1 stops at 1 and is refused.
    for (const cr::BeatFill* f : new_slots) {
      if (cursor == untouched.size()) break;
      const auto a = content(*f), b = content(*untouched[cursor]);
      if (a && b && *a == *b) ++cursor;
    }
    if (cursor < untouched.size())
      return invalid(fmt::format("{} 没有被评论，它的内容和它们之间的顺序都不能变", ShotKey(beat_id, untouched[cursor]->slot).text()));
    // Summed over all beats, so a slot moved elsewhere uses up its own allowance: it adds one in
    // the target beat and none in the source.
    changed += new_slots.size() - cursor;
  }
  if (changed > targets.allowed.size())
    return invalid(fmt::format("结果里比被评论的镜头位多出了 {} 个镜头位", changed - targets.allowed.size()));
  return {};
}

std::string comments_as_feedback(const cr::CreativeScript& script, std::span<const rp::ShotComment> comments) {
  std::string out;
  for (const auto& c : comments) {
    const auto it = std::ranges::find(script.beats, c.beat_id, &cr::ScriptBeat::id);
    const std::string beat = it == script.beats.end() ? c.beat_id : fmt::format("第 {} 段", it - script.beats.begin() + 1);
    // Widened to 64 bits so that adding one cannot wrap at the largest slot number.
    const std::string target = c.slot ? fmt::format("{} 镜头 {}", beat, std::uint64_t{*c.slot} + 1) : fmt::format("{}（整段）", beat);
    if (!out.empty()) out += '\n';
    out += fmt::format("对{}的评论：{}", target, zo_contracts::text::trim_white_space(c.text));
  }
  return out;
}

}  // namespace zo_plan_repair
