/*
 * Checks whether a script can be carried out with the material at hand and words the refusals that
 * a model has to act on. The checks compare the total length with the target, the cut plan's shot
 * range with the lengths of the video windows, and each beat with what its matched windows can
 * supply. An empty `Check` means nothing to object to, which is also the answer when the data a
 * check needs is absent. The supply check depends on matching having run first, because it reads
 * the lengths stored in the matches.
 */
#include "zo_creative_agent/second/feasibility.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/numeric.hpp"

namespace zo_creative_agent::second {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
namespace rules = zo_creative_tools;
using rules::Check;

namespace {

constexpr double kUsPerSecond = 1'000'000.0;

double seconds(double us) { return us / kUsPerSecond; }

// A match's "length_s" when it is a number.
std::optional<double> length_s(const Matched& m) {
  const json::Value* v = m.json.find("length_s");
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->number();
}

// The most cue steps one shot may take: the plan's own step bounds when they are sound, else
// the bounds its shot lengths give on the step; 1 when neither gives one.
std::int64_t shot_step_limit(const cr::CutPlan& plan) {
  // The bounds in steps are used only as a sound pair: both present, the smallest at least 1 and
  // the largest not below it.
  if (plan.shot_min_steps && plan.shot_max_steps && *plan.shot_min_steps >= 1 &&
      *plan.shot_max_steps >= *plan.shot_min_steps)
    return *plan.shot_max_steps;
  if (!plan.step_us || *plan.step_us < 1) return 1;
  const double step = static_cast<double>(*plan.step_us);
  // The 0.05 forgives lengths that miss a whole step by a little. With a step of 0.7 s and shots
  // of 1.5 to 4.0 s, `hi` is floor(5.71 + 0.05) = 5 and `lo` is ceil(2.14 - 0.05) = 3, so the
  // limit is 5.
  const auto hi = zo_contracts::saturating_cast<std::int64_t>(
      std::floor(static_cast<double>(plan.shot_max_us) / step + 0.05));
  const auto lo = std::max<std::int64_t>(
      zo_contracts::saturating_cast<std::int64_t>(std::ceil(static_cast<double>(plan.shot_min_us) / step - 0.05)), 1);
  // When no whole number of steps fits between the bounds, one step is assumed.
  return hi >= lo ? hi : 1;
}

// The shots one window of `us` gives when cut into pieces of the longest shot from its start, a
// piece counting when it is at least the shortest shot; rests of 1 µs or less are dropped. Counted
// by division, so a zero or negative longest shot takes the window as one piece.
struct Shots {
  double count = 0;
  double total_us = 0;
};
Shots cut_window(double us, std::int64_t shot_min_us, std::int64_t shot_max_us) {
  Shots out;
  // Written as a negation so that a NaN length is dropped too.
  if (!(us > 1.0)) return out;
  const double min = static_cast<double>(shot_min_us);
  const double max = static_cast<double>(shot_max_us);
  double full = 0;
  double rest = us;
  if (max > 0 && us > max) {
    // One less than the rounded-up quotient, so the rest is never empty for an exact multiple.
    // With a longest shot of 4 s, 8 s gives 1 full piece and a rest of 4 s, and 10 s gives 2 full
    // pieces and a rest of 2 s.
    full = std::ceil(us / max) - 1;
    rest = us - full * max;
    if (rest > max) {  // rounding of the division
      full += 1;
      rest -= max;
    }
  }
  // If the longest shot is shorter than the shortest, full pieces are too short to count.
  if (max >= min) {
    out.count += full;
    out.total_us += full * max;
  }
  // The 10 s window with its rest of 2 s gives 3 shots and 10 s when the shortest shot is 2 s, but
  // 2 shots and 8 s when it is 3 s.
  if (rest > 1.0 && rest >= min) {
    out.count += 1;
    out.total_us += rest;
  }
  return out;
}

const cr::BeatShots* plan_entry(const cr::CutPlan& plan, std::string_view beat_id) {
  for (const auto& b : plan.beats)
    if (b.beat_id == beat_id) return &b;
  return nullptr;
}

std::string compact(const json::Value& v) {
  auto text = json::write_value(v);
  // A value that cannot be written becomes empty text, which keeps the message building free of
  // errors.
  return text ? *text : std::string();
}

}  // namespace

Check check_total_duration(const cr::CreativeScript& script, std::optional<std::int64_t> target_us) {
  // Without a positive target there is nothing to compare with.
  if (!target_us || *target_us <= 0) return {};
  const std::int64_t target = *target_us;
  // Summed in 128 bits because the durations are 64-bit values from the script and their sum could
  // overflow.
  __int128 sum = 0;
  for (const auto& beat : script.beats) sum += beat.target_duration_us;
  const __int128 off = sum > target ? sum - target : target - sum;
  // Integer arithmetic keeps the ten percent limit exact and inclusive: for a target of 60 s,
  // totals of 54 s and 66 s pass and 66.1 s is refused.
  if (off * 10 <= target) return {};
  std::vector<std::string> beats;
  for (const auto& beat : script.beats)
    beats.push_back(fmt::format("{} {} 秒", beat.id, rules::seconds_text(beat.target_duration_us)));
  const double t = static_cast<double>(target);
  return rules::refuse(
      rules::kInvalidScript,
      fmt::format("各段时长合计 {:.1f} 秒，目标 {:.1f} 秒，相差超过 {}%（现在各段：{}）。请调整各段的 target_duration_us，"
                  "让合计落在 {:.1f} 到 {:.1f} 秒之间，再重新提交",
                  seconds(static_cast<double>(sum)), seconds(t), 10, rules::join(beats), seconds(0.9 * t),
                  seconds(1.1 * t)));
}

Check check_cut_plan_lengths(const cr::CreativeScript& script, const cr::PlanCatalog& catalog, bool on_cues) {
  if (!script.cut_plan) return {};
  const cr::CutPlan& plan = *script.cut_plan;
  const std::vector<double> lengths = video_window_seconds(catalog);
  const std::size_t n = lengths.size();
  if (n == 0) return {};
  const auto images = static_cast<std::size_t>(std::ranges::count_if(
      catalog.assets, [](const cr::CatalogAsset& a) { return a.kind == zo_contracts::MediaKind::image; }));
  // Applies only when images are fewer than the other assets. With as many images or more, the
  // video windows say too little about the shots available.
  if (!(images < catalog.assets.size() - images)) return {};

  // `video_window_seconds` returns the lengths in ascending order, which these positions rely on.
  // With 8 windows they pick positions 4 and 6, counted from 0.
  const double median = lengths[n / 2];
  const double q3 = lengths[3 * n / 4];
  const double min_s = seconds(static_cast<double>(plan.shot_min_us));
  const double max_s = seconds(static_cast<double>(plan.shot_max_us));
  // Never below one and a half times the shortest shot, so the range keeps some width. With `q3`
  // at 3.0 s and a shortest shot of 2.4 s, the hint is 3.6 s, and a longest shot of 4.0 s is
  // reported.
  const double hint = std::max(q3, 1.5 * min_s);
  std::vector<std::string> items;
  if (min_s > median + 0.05)
    items.push_back(fmt::format(
        "shot_min_us 是 {:.1f} 秒，但素材里一半以上的视频窗口不到 {:.1f} 秒，一个镜头不能比它所在的窗口长，最短镜头要定在 {:.1f} 秒以内",
        min_s, median, median));
  // The upper bound is not examined when cutting on cues; the lower bound is examined either way.
  if (!on_cues && max_s > hint + 0.05)
    items.push_back(fmt::format(
        "shot_max_us 是 {:.1f} 秒，但四分之三的视频窗口装不下这么长的镜头（装得下的长度约 {:.1f} 秒），最长镜头要定在 {:.1f} 秒左右",
        max_s, q3, hint));
  if (items.empty()) return {};
  return rules::refuse(rules::kInvalidScript,
                       fmt::format("cut_plan 的镜头长度范围 {:.1f}–{:.1f} 秒和素材对不上：{}。素材窗口多数很短，镜头就要定得短：改 "
                                   "shot_min_us 和 shot_max_us（按卡点切时 shot_min_us 不能短于抽稀后的卡点间隔约 1.35 秒）。",
                                   min_s, max_s, rules::join(items, "；")));
}

Check check_beat_supply(const cr::CreativeScript& script, const BeatMatches& matches) {
  if (!script.cut_plan || script.beats.empty() || matches.empty()) return {};
  const cr::CutPlan& plan = *script.cut_plan;
  const std::int64_t step_limit = shot_step_limit(plan);
  std::vector<std::string> items;
  for (const auto& beat : script.beats) {
    const auto found = matches.find(beat.id);
    // A beat without an entry in `matches` is skipped, whereas an entry with an empty list counts
    // as a supply of zero and is reported.
    if (found == matches.end()) continue;
    const std::vector<Matched>& windows = found->second;
    const cr::BeatShots* entry = plan_entry(plan, beat.id);
    // Cutting on cues counts whole steps; a step that is not positive cannot be counted in.
    if (entry != nullptr && entry->steps && *entry->steps != 0 && plan.step_us && *plan.step_us > 0) {
      const double step = static_cast<double>(*plan.step_us);
      std::int64_t supply = 0;
      for (const auto& m : windows) {
        // A match without a known length, such as a photo, is taken to fill one shot of the
        // longest kind.
        std::int64_t fits = step_limit;
        // A known length replaces the limit instead of being capped by it, since a long window may
        // serve several shots. With a step of 0.5 s, a window of 2.3 s gives floor(4.6 + 0.05) = 4
        // steps; the lower bound of 0 keeps a negative length from reducing the supply.
        if (auto len = length_s(m))
          fits = std::max<std::int64_t>(
              zo_contracts::saturating_cast<std::int64_t>(std::floor(*len * kUsPerSecond / step + 0.05)), 0);
        supply = zo_contracts::saturating_add(supply, fits);
      }
      if (supply < static_cast<std::int64_t>(*entry->steps))
        items.push_back(fmt::format("{}：这一段 {} 步，但检索到的窗口一共只能供应 {} 步（一个窗口只算它装得下的整数步）：减少这一段的 "
                                    "steps（别的段相应增加，合计不变），或改这一段的 visual_needs，换成素材里更长的画面。",
                                    beat.id, *entry->steps, supply));
      // A beat counted in steps must not also be judged by seconds below.
      continue;
    }
    Shots shots;
    for (const auto& m : windows) {
      if (auto len = length_s(m)) {
        const Shots w = cut_window(*len * kUsPerSecond, plan.shot_min_us, plan.shot_max_us);
        shots.count += w.count;
        shots.total_us += w.total_us;
      } else {
        // Without a length the match is assumed to give one shot of the longest length, in line
        // with the step count above.
        shots.count += 1;
        shots.total_us += static_cast<double>(plan.shot_max_us);
      }
    }
    const double target = static_cast<double>(beat.target_duration_us);
    // The shortfall that is tolerated: a tenth of the target or one shortest shot, whichever is
    // larger. For a target of 12 s and a shortest shot of 1.5 s it is 1.5 s, so a supply of 10.5 s
    // passes, while 10 s is reported with 11.5 s as the length to shorten to.
    const double head = std::max(target / 10.0, static_cast<double>(plan.shot_min_us));
    if (head + shots.total_us < target)
      items.push_back(fmt::format(
          "{}：目标 {:.1f} 秒，但这一段检索到的窗口里一共只能取出 {} 个镜头、约 {:.1f} 秒（每个镜头 {:.1f}–{:.1f} 秒），达不到 {:.1f} "
          "秒：缩短这一段到约 {:.1f} 秒以内（其他段相应加长，总长不变），或改这一段的 visual_needs，换成素材里更长的画面。",
          beat.id, seconds(target), zo_contracts::saturating_cast<std::uint64_t>(shots.count), seconds(shots.total_us),
          seconds(static_cast<double>(plan.shot_min_us)), seconds(static_cast<double>(plan.shot_max_us)),
          seconds(target - head), seconds(head + shots.total_us)));
  }
  if (items.empty()) return {};
  return rules::refuse(rules::kInvalidScript,
                       fmt::format("素材里的窗口装不下这些段的时间（一个镜头只能取自一个窗口，不能比窗口长）：\n{}\n改完后重新提交；"
                                   "修改后各段合计仍要符合总时长。",
                                   rules::join(items, "\n")));
}

std::string style_param_differences(const cr::StyleParams& script_params, const cr::StyleParams& file_params) {
  // Parameters that cannot be converted are treated as an empty object, so their keys show up as
  // missing on that side.
  const json::Value mine = json::to_value(script_params).value_or(json::Value::object());
  const json::Value theirs = json::to_value(file_params).value_or(json::Value::object());
  // The union of both key sets, sorted, so the differences come in a stable order and a shared key
  // is handled once.
  std::set<std::string> keys;
  for (const auto& [k, _] : mine.as_object()) keys.insert(k);
  for (const auto& [k, _] : theirs.as_object()) keys.insert(k);
  std::vector<std::string> items;
  for (const auto& key : keys) {
    const json::Value* a = mine.find(key);
    const json::Value* b = theirs.find(key);
    if (a != nullptr && b != nullptr) {
      const std::string at = compact(*a);
      const std::string bt = compact(*b);
      // Values are compared by their JSON text, which covers nested values without comparing them
      // member by member.
      if (at != bt) items.push_back(fmt::format("{} 你写了 {}，风格文件里是 {}", key, at, bt));
    } else if (b != nullptr) {
      items.push_back(fmt::format("{} 风格文件里是 {}，你没写", key, compact(*b)));
    } else {
      items.push_back(fmt::format("{} 风格文件里没有（你写了 {}），请删掉", key, compact(*a)));
    }
  }
  // The sentence is returned even if `items` is empty, so the caller has to establish beforehand
  // that the parameters differ.
  return fmt::format("params 与风格文件不同：{}。照抄风格文件的 params，或者保留改动并在 adjustment 里写明原因",
                     rules::join(items, "；"));
}

}  // namespace zo_creative_agent::second
