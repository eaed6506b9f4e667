/*
 * Checks a script's cut plan against the brief and, for cuts on music cues, turns each beat's step
 * count into a length. check_cut_plan gathers its problems into one list, with cue_step_problems
 * adding those about steps. apply_step_durations then writes beat lengths from the cue grid; it
 * pairs plan entries with beats by position and does not compare ids, so the order should have
 * been checked first.
 */
#include "zo_creative_tools/cut_plan_ext.hpp"

#include <cmath>
#include <cstdlib>
#include <ranges>

#include <fmt/format.h>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"

namespace zo_creative_tools {

namespace cr = zo_contracts::creative;

namespace {

// Steps of the song range: grid points minus one.
std::int64_t grid_steps(const zo_contracts::bgm::BriefBgm& bgm) {
  // Converted to signed before subtracting, so an empty grid gives -1 and not a huge number.
  return static_cast<std::int64_t>(zo_bgm::cue_grid(bgm).size()) - 1;
}

bool step_bounds_valid(const cr::CutPlan& plan) {
  return plan.shot_min_steps && plan.shot_max_steps && *plan.shot_min_steps >= 1 &&
         *plan.shot_max_steps >= *plan.shot_min_steps;
}

// The sum of the beats' lengths without overflow.
__int128 total_length(const cr::CreativeScript& script) {
  // The lengths come from the script and may be anywhere in the 64-bit range, hence the wider sum.
  __int128 sum = 0;
  for (const auto& b : script.beats) sum += b.target_duration_us;
  return sum;
}

}  // namespace

namespace CreativeScriptInner {

std::vector<std::string> cue_step_problems(const cr::CutPlan& plan, const zo_contracts::bgm::BriefBgm& bgm) {
  std::vector<std::string> problems;
  const auto step = zo_bgm::cue_step_us(bgm);
  // Without a cue step there is no grid to count on, so no step problems are reported.
  if (!step) return problems;
  const std::int64_t n = grid_steps(bgm);
  // The fewest steps one shot takes, and whether a beat below it is a problem.
  std::uint32_t least = 1;
  bool check_least = false;
  if (step_bounds_valid(plan)) {
    // The plan's own step bounds take precedence over those worked out from its lengths in
    // microseconds.
    least = *plan.shot_min_steps;
    check_least = true;
  } else if (*step >= 1) {
    constexpr double kMargin = 0.05;
    const double s = static_cast<double>(*step);
    // The margin keeps near misses from rounding up: a minimum of 1'020'000 on a step of 500'000
    // is 2.04 steps and gives 2, not 3.
    least = std::max(zo_contracts::saturating_cast<std::uint32_t>(
                         std::ceil(static_cast<double>(plan.shot_min_us) / s - kMargin)),
                     1u);
    // The derived minimum is used only if a whole number of steps fits between the shortest and
    // the longest shot.
    check_least = zo_contracts::saturating_cast<std::int64_t>(
                      std::floor(static_cast<double>(plan.shot_max_us) / s + kMargin)) >= least;
  }
  std::vector<std::string> missing;
  for (const auto& e : plan.beats)
    if (!e.steps || *e.steps == 0) missing.push_back(e.beat_id);
  // The total is compared only once each entry has steps; this is also what lets the other branch
  // read them without a test.
  if (!missing.empty()) {
    problems.push_back(fmt::format(
        "按卡点切时每一段都要在 cut_plan.beats 里写 steps（这一段占几个卡点步长，正整数）：{} 没有写。"
        "这首歌的区间共 {} 步，各段的 steps 加起来要等于 {}",
        join(missing), n, n));
  } else {
    std::int64_t sum = 0;
    std::vector<std::string> entries;
    for (const auto& e : plan.beats) {
      sum += *e.steps;
      entries.push_back(fmt::format("{} {}", e.beat_id, *e.steps));
    }
    if (sum != n)
      problems.push_back(fmt::format("各段 steps 合计 {}，这首歌的区间共 {} 步，{}了 {} 步（现在各段：{}）："
                                     "调整各段的 steps，让合计正好是 {}",
                                     sum, n, sum > n ? "多" : "少", std::llabs(sum - n), join(entries), n));
  }
  // Runs whether or not steps are missing elsewhere, and skips entries that have none, as they are
  // already listed above.
  if (check_least)
    for (const auto& e : plan.beats)
      if (e.steps && *e.steps > 0 && *e.steps < least)
        problems.push_back(fmt::format(
            "{}：这一段只有 {} 步，每个镜头至少 {} 步，放不下一个镜头：给它至少 {} 步（别的段相应少，合计不变）",
            e.beat_id, *e.steps, least, least));
  return problems;
}

}  // namespace CreativeScriptInner

namespace CreativeScriptExt {

Check check_cut_plan(const cr::CreativeScript& script, const cr::CreativeBrief& brief, bool plan_required) {
  if (!script.cut_plan) {
    if (!plan_required) return {};
    return refuse(kInvalidScript,
                  "脚本缺少 cut_plan：先定下成片多长（duration_basis）、镜头节奏和长短范围（rhythm、shot_min_us、"
                  "shot_max_us、reason），按卡点切时再为每一段写 steps；每段用几个镜头不在这里定");
  }
  const cr::CutPlan& plan = *script.cut_plan;
  // Wanting cuts on cues is not enough: without a cue step the plan is judged by its lengths in
  // microseconds.
  const bool on_cues = brief.bgm && brief.bgm->plan_on_cues && zo_bgm::cue_step_us(*brief.bgm).has_value();
  std::vector<std::string> problems;

  constexpr std::string_view kBasisFixed = "cut_plan.duration_basis 应为 {}：这是用户定的，不由你选";
  // Music decides before a target length, so a brief with both must use the bgm basis.
  if (brief.bgm) {
    if (plan.duration_basis != cr::DurationBasis::bgm)
      problems.push_back(
          fmt::format(fmt::runtime(kBasisFixed), "bgm（用户选了背景音乐，成片长度就是所选区间）"));
  } else if (brief.target_duration_us && *brief.target_duration_us > 0) {
    if (plan.duration_basis != cr::DurationBasis::target)
      problems.push_back(fmt::format(fmt::runtime(kBasisFixed), "target（用户给了目标长度）"));
  } else if (plan.duration_basis != cr::DurationBasis::range && plan.duration_basis != cr::DurationBasis::free) {
    problems.push_back(
        "用户没有选背景音乐，也没有给目标长度：cut_plan.duration_basis 只能是 range（给出范围）或 free");
  }

  if (plan.duration_basis == cr::DurationBasis::range) {
    // The bounds are checked first because the total in the next branch is compared with them. A
    // total equal to either bound is accepted.
    if (!plan.total_min_us || !plan.total_max_us || *plan.total_min_us < 1 || *plan.total_max_us < *plan.total_min_us) {
      problems.push_back("duration_basis 为 range 时需要写 total_min_us 和 total_max_us（正数，最大不小于最小）");
    } else if (const __int128 sum = total_length(script); sum < *plan.total_min_us || sum > *plan.total_max_us) {
      problems.push_back(fmt::format(
          "各段时长合计 {} 秒，不在 cut_plan 给出的范围 {}–{} 秒内：请调整各段 target_duration_us，或改 "
          "total_min_us/total_max_us",
          seconds_text(zo_contracts::saturating_int64(sum)), seconds_text(*plan.total_min_us), seconds_text(*plan.total_max_us)));
    }
  }

  if (zo_contracts::text::is_blank(plan.reason)) problems.push_back(missing_text("cut_plan.reason"));

  const bool us_bounds = plan.shot_min_us >= 1 && plan.shot_max_us >= plan.shot_min_us;
  // Cuts on cues need bounds in steps, other cuts need them in microseconds; the unused kind is
  // not checked.
  if (on_cues) {
    if (!step_bounds_valid(plan))
      problems.push_back(
          "按卡点切时，cut_plan 要写 shot_min_steps 和 shot_max_steps（每个镜头最少、最多几步，正整数，最多不小于最少）");
  } else if (!us_bounds) {
    problems.push_back("cut_plan 的 shot_min_us 必须为正，shot_max_us 不能小于它");
  }

  std::vector<std::string> script_ids, plan_ids;
  for (const auto& b : script.beats) script_ids.push_back(b.id);
  for (const auto& e : plan.beats) plan_ids.push_back(e.beat_id);
  // Comparing whole lists catches missing, extra, repeated and reordered beats alike. Only a plan
  // that is not on cues may leave the list empty.
  if (script_ids != plan_ids && !(!on_cues && plan_ids.empty()))
    problems.push_back(fmt::format("cut_plan.beats 要按脚本的顺序为每一段各写一条（脚本的段：{}；现在写了：{}）",
                                   join(script_ids), join(plan_ids)));

  if (on_cues) {
    auto steps = CreativeScriptInner::cue_step_problems(plan, *brief.bgm);
    problems.insert(problems.end(), steps.begin(), steps.end());
  } else if (us_bounds) {
    std::vector<std::string> short_beats;
    for (const auto& b : script.beats)
      if (b.target_duration_us < plan.shot_min_us)
        short_beats.push_back(fmt::format("{}（{} 秒）", b.id, seconds_text(b.target_duration_us)));
    if (!short_beats.empty())
      problems.push_back(fmt::format("这些段比 cut_plan 的最短镜头 {} 秒还短，放不下一个镜头：{}。加长这些段（其他段相应缩短），或把 shot_min_us 改短",
                                     seconds_text(plan.shot_min_us), join(short_beats)));
  }
  return problem_list_refusal(kCutPlanForm, problems);
}

// Returns the id and new length of each beat, or nothing when the steps do not fit the grid. All
// tests come before the first write, so the script is changed completely or not at all.
std::vector<std::pair<std::string, std::int64_t>> apply_step_durations(cr::CreativeScript& script,
                                                                       const zo_contracts::bgm::BriefBgm& bgm) {
  const std::vector<std::int64_t> grid = zo_bgm::cue_grid(bgm);
  if (!script.cut_plan) return {};
  std::vector<std::uint32_t> steps;
  for (const auto& e : script.cut_plan->beats)
    if (e.steps) steps.push_back(*e.steps);
  // Entries without steps were left out, so one missing count usually shows up here as a
  // difference in size.
  if (steps.size() != script.beats.size()) return {};
  std::uint64_t sum = 0;
  for (auto s : steps) {
    if (s == 0) return {};
    sum += s;
  }
  // The steps must use up the grid exactly, which keeps the indexes below within it. For an empty
  // grid the subtraction wraps to a huge value that no sum matches.
  if (sum != grid.size() - 1) return {};
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::size_t p = 0;
  for (std::size_t i = 0; i < script.beats.size(); ++i) {
    auto& b = script.beats[i];
    // Lengths are differences of grid points, not steps times an average, so rounding does not
    // build up. On a grid of 0, 500, 1010, 1500 ms, steps 1 and 2 give 500 ms and 1000 ms,
    // together the whole range.
    b.target_duration_us = grid[p + steps[i]] - grid[p];
    p += steps[i];
    out.emplace_back(b.id, b.target_duration_us);
  }
  return out;
}

}  // namespace CreativeScriptExt

}  // namespace zo_creative_tools
