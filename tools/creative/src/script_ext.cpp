/*
 * Decodes a creative script from JSON and judges it in two separate passes. The validate pass
 * compares the script with the user's brief and the plan catalog and returns the first broken
 * rule, so later checks can rely on what earlier ones established. The check_story pass compares
 * the beats with the scene-group index and gathers their problems into one refusal. Both only read
 * the script, and both refuse with Chinese messages that name the beat or field at fault.
 */
#include "zo_creative_tools/script_ext.hpp"

#include <algorithm>
#include <limits>
#include <ranges>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_contracts/text.hpp"
#include "zo_creative_tools/brief_ext.hpp"
#include "zo_creative_tools/catalog_ext.hpp"

namespace zo_creative_tools::CreativeScriptExt {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
using zo_contracts::text::is_blank;
using zo_scene_groups::GroupIndex;
using zo_scene_groups::SceneGroup;

// A syntax error is handed back as the parser gave it; only a parsed value goes on to from_value,
// which takes it over by move.
json::Expected<cr::CreativeScript> from_slice(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected(std::move(value).error());
  return from_value(std::move(*value));
}

// The key style_notes is erased before decoding, so a script that carries it reads the same as one
// without it. A value that is not an object skips the erase and is left to the decoder.
json::Expected<cr::CreativeScript> from_value(json::Value value) {
  if (value.is_object()) value.erase("style_notes");
  return json::from_value<cr::CreativeScript>(value);
}

// The result points into script.beats, so it must not outlive the script or a change to that
// vector. An unknown id gives null, and of two equal ids the first wins.
const cr::ScriptBeat* beat(const cr::CreativeScript& script, std::string_view id) {
  auto it = std::ranges::find(script.beats, id, &cr::ScriptBeat::id);
  return it == script.beats.end() ? nullptr : &*it;
}

namespace {

Check invalid(std::string message) { return refuse(kInvalidScript, std::move(message)); }

// Without music a tone is refused and nothing else applies. With music the audio mode is judged
// first, and the tone must be known to exist before its fields are read.
Check validate_music(const cr::CreativeScript& script, const cr::CreativeBrief& brief) {
  if (!brief.bgm) {
    if (script.tone) return invalid("没有背景音乐时不要写 tone");
    return {};
  }
  if (script.audio_mode == cr::AudioMode::narration)
    return invalid("有背景音乐时音频模式只能是 music_only 或 live_with_bgm");
  if (!script.tone) return invalid("有背景音乐时脚本必须写 tone：这首音乐的调性，以及歌词的意境怎样落到画面上");
  if (auto r = require_texts(kInvalidScript, {{"tone.description", script.tone->description}}); !r) return r;
  const std::string& source = script.tone->source;
  if (source != "user_topic" && source != "model_search" && source != "local")
    return invalid("tone.source 只能是 user_topic、model_search 或 local");
  // Imagery is demanded only when the brief carries lyrics; for music without them it may stay
  // blank.
  if (brief.bgm->lyrics && is_blank(script.tone->lyrics_imagery))
    return invalid("用户给了歌词，tone.lyrics_imagery 要写歌词的意境和画面怎样呼应");
  return {};
}

// Takes the index rather than the beat, because the id is compared with the beats before it. For
// ids a, b, a the first two pass and the third is refused, so a duplicate is reported once, at its
// later place.
Check validate_beat(const cr::CreativeScript& script, std::size_t index, const cr::PlanCatalog& catalog) {
  const cr::ScriptBeat& b = script.beats[index];
  const bool repeated = std::ranges::any_of(script.beats | std::views::take(index),
                                            [&](const cr::ScriptBeat& earlier) { return earlier.id == b.id; });
  if (is_blank(b.id) || repeated) return invalid(fmt::format("段标识为空或重复：{}", b.id));
  // The texts are named by field only, so the refusal is passed through for_beat to say which beat
  // it belongs to.
  if (auto r = require_texts(kInvalidScript, {{"role", b.role}, {"purpose", b.purpose}, {"order_basis", b.order_basis}});
      !r)
    return std::unexpected(for_beat(b.id, std::move(r).error()));
  // all_of is true for an empty list, so a beat without needs and one whose needs are all blank
  // are refused alike; a single filled entry is enough.
  if (std::ranges::all_of(b.visual_needs, [](const std::string& n) { return is_blank(n); }))
    return invalid(fmt::format("{} 缺少画面需求", b.id));
  if (b.target_duration_us < 1) return invalid(fmt::format("{} 的目标时长必须为正", b.id));
  if (b.feasibility.empty())
    return invalid(fmt::format("{} 缺少素材依据：至少列出一个大致能支撑它的窗口", b.id));
  for (const auto& source : b.feasibility)
    if (!PlanCatalogExt::window(catalog, source.asset_id, source.window_id))
      return invalid(fmt::format("{} 的素材依据不存在：{}/{}", b.id, source.asset_id, source.window_id));
  // Null or blank narration passes in every mode; only real text outside narration mode is
  // refused.
  if (script.audio_mode != cr::AudioMode::narration && b.sound.narration && !is_blank(*b.sound.narration))
    return invalid(fmt::format("{}：只有旁白模式才写旁白，当前模式下 narration 应为 null", b.id));
  return {};
}

}  // namespace

Check validate(const cr::CreativeScript& script, const cr::PlanCatalog& catalog, const cr::CreativeBrief& brief) {
  if (auto r = require_texts(kInvalidScript, {{"title", script.title},
                                              {"theme", script.theme},
                                              {"intent_assessment", script.intent_assessment},
                                              {"recommendation", script.recommendation}});
      !r)
    return r;
  // The brief's choices are optional: a set one binds the script, an unset one leaves the script
  // free to choose.
  if (brief.story_kind && script.story_kind != *brief.story_kind)
    return invalid("story_kind 必须与用户选择的场景类型一致");
  if (brief.aspect && script.aspect != *brief.aspect) return invalid("aspect 必须与用户选择的画幅一致");
  if (brief.audio_mode && script.audio_mode != *brief.audio_mode)
    return invalid("audio_mode 必须与用户选择的音频模式一致");
  // Needed as a rule of its own, because the loop over the beats would accept an empty script.
  if (script.beats.empty()) return invalid("脚本至少需要一段");
  if (auto r = validate_music(script, brief); !r) return r;
  if (script.style) {
    if (auto r = require_texts(kInvalidScript, {{"style.id", script.style->id}, {"style.reason", script.style->reason}});
        !r)
      return r;
    // Style refusals already carry the invalid_script code, so they can be returned unchanged.
    if (auto r = StyleParamsExt::validate(script.style->params); !r) return r;
  }
  for (std::size_t i = 0; i < script.beats.size(); ++i)
    if (auto r = validate_beat(script, i, catalog); !r) return r;
  return {};
}

namespace {

constexpr std::size_t kMinReasonChars = 4;  // a link's `how` and a `time_reason`, trimmed
constexpr std::size_t kMaxSuggestions = 3;
// Counted in bytes, so a cut at this place can fall inside a multi-byte character; suggestions
// checks for that before it cuts.
constexpr std::size_t kSuggestionPrefixBytes = 4;

// The length is taken after decoding and trimming, so a reason of two Chinese characters does not
// pass for its six bytes, nor a short one for its padding.
std::size_t trimmed_chars(std::string_view s) {
  return zo_contracts::text::decode(zo_contracts::text::trim_white_space(s)).size();
}

// Up to three groups, in index order, that a missing group id probably meant.
std::vector<std::string> suggestions(const GroupIndex& index, std::string_view missing) {
  std::vector<std::string> out;
  // Both passes share this cap and the index order. The second pass runs only when the first found
  // nothing, so no group is listed twice.
  auto take = [&](auto matches) {
    for (const auto& g : index.groups) {
      if (out.size() == kMaxSuggestions) break;
      if (matches(std::string_view(g.id))) out.push_back(g.id);
    }
  };
  // Treats the missing id as a shortened one. An id below four bytes skips this pass and also
  // fails the boundary test further down, so it gets no suggestions at all.
  if (missing.size() >= kSuggestionPrefixBytes)
    take([&](std::string_view id) { return id.starts_with(missing); });
  if (!out.empty()) return out;
  // The id's first four bytes (when they end a character) and its last "-" piece.
  const bool boundary = missing.size() == kSuggestionPrefixBytes ||
                        (missing.size() > kSuggestionPrefixBytes &&
                         (static_cast<unsigned char>(missing[kSuggestionPrefixBytes]) & 0xC0) != 0x80);
  // A fifth byte of the form 10xxxxxx continues a UTF-8 character, which means the four-byte
  // prefix would split it; no second pass is made then.
  if (!boundary) return out;
  const std::string_view prefix = missing.substr(0, kSuggestionPrefixBytes);
  const auto dash = missing.rfind('-');
  // For example "park-x9-03" gives the prefix "park" and the tail "-03", so "park-y2-03" is
  // suggested. An id without a dash becomes the tail as a whole.
  const std::string tail = "-" + std::string(dash == std::string_view::npos ? missing : missing.substr(dash + 1));
  take([&](std::string_view id) { return id.starts_with(prefix) && id.ends_with(tail); });
  return out;
}

// The fewest shots a beat needs: one per longest shot of the cut plan, at least one.
std::int64_t least_shots(const cr::CreativeScript& script, std::int64_t target_us) {
  if (!script.cut_plan) return 1;
  // A longest shot of zero or less is raised to 1 to keep the division defined, and the 128-bit
  // type keeps the sum below from overflowing.
  const __int128 m = std::max<std::int64_t>(script.cut_plan->shot_max_us, 1);
  // Rounds up: a 10 s beat with shots of at most 4 s needs 3, since two would cover only 8 s.
  const __int128 r = (static_cast<__int128>(target_us) + m - 1) / m;
  if (r < 1) return 1;
  return r > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                       : static_cast<std::int64_t>(r);
}

// The cue steps a beat takes, when the script cuts on cues and the cut plan gives them.
std::optional<std::uint32_t> beat_steps(const cr::CreativeScript& script, std::string_view beat_id) {
  if (!script.cut_plan || !script.cut_plan->step_us) return std::nullopt;
  auto it = std::ranges::find(script.cut_plan->beats, beat_id, &cr::BeatShots::beat_id);
  if (it == script.cut_plan->beats.end() || !it->steps || *it->steps == 0) return std::nullopt;
  return it->steps;
}

// Adds at most one problem per beat. The supply is measured in cue steps when beat_steps gives a
// count, and otherwise in seconds and number of windows.
void material_problem(const cr::CreativeScript& script, const cr::ScriptBeat& b,
                      const std::vector<const SceneGroup*>& resolved, std::vector<std::string>& problems) {
  // Missing and unknown groups are already reported by check_story, so no shortage is added on top
  // of them.
  if (resolved.empty()) return;
  if (auto steps = beat_steps(script, b.id)) {
    // Safe to dereference here, because beat_steps gives a value only when both the cut plan and
    // its step length are set.
    const std::int64_t step_us = *script.cut_plan->step_us;
    __int128 capacity = 0;
    std::vector<std::string> supplies;
    for (const SceneGroup* g : resolved) {
      const std::int64_t c = g->step_capacity(step_us);
      capacity += c;
      supplies.push_back(fmt::format("{} 供应 {} 步", g->id, c));
    }
    // Refuses below 70 percent of the steps, in whole numbers to avoid rounding: for 10 steps a
    // capacity of 7 passes (70 < 70 is false) and 6 is refused.
    if (10 * capacity < 7 * static_cast<__int128>(*steps))
      problems.push_back(fmt::format(
          "{}：这一段 {} 步，用到的场景组（{}）的窗口按它们的长度一共只能供应 {} 步（一个窗口只算它装得下的整数步），"
          "撑不起：加上相邻或相关的组，或减少这一段的 steps（别的段相应增加，合计不变）",
          b.id, *steps, join(supplies), static_cast<std::int64_t>(capacity)));
    return;
  }
  double seconds = 0.0;
  std::size_t windows = 0;
  std::vector<std::string> ids;
  for (const SceneGroup* g : resolved) {
    seconds += g->seconds();
    windows += g->windows.size();
    ids.push_back(g->id);
  }
  const double target_seconds = static_cast<double>(b.target_duration_us) / 1'000'000.0;
  const std::int64_t shots = least_shots(script, b.target_duration_us);
  // Either shortage is enough. A 10 s beat needs 6 s of footage, and with shots of at most 4 s
  // also three windows, however long a single window is.
  if (seconds < target_seconds * 0.6 || static_cast<__int128>(windows) < shots)
    problems.push_back(fmt::format(
        "{}：用到的场景组（{}）一共只有 {} 个窗口、{} 秒素材，撑不起这一段的 {} 秒（至少要 {} 个镜头）："
        "加上相邻或相关的组，或缩短这一段、改用素材更多的组",
        b.id, join(ids), windows, whole_seconds_text(seconds), whole_seconds_text(target_seconds), shots));
}

}  // namespace

// story_required matters only when the story is missing; a story that is present is checked in
// full either way.
Check check_story(const cr::CreativeScript& script, const GroupIndex& index, bool story_required) {
  if (!script.story) {
    if (!story_required) return {};
    return invalid(
        "脚本缺少 story：先写全片的一句话主线（logline）和叙事类型（arc），再为每一段写用到的场景组 groups，"
        "以及它和上一段怎么接 connects_to_previous");
  }
  if (auto r = require_texts(kInvalidScript, {{"story.logline", script.story->logline}}); !r) return r;
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < script.beats.size(); ++i) {
    const cr::ScriptBeat& b = script.beats[i];
    // A beat without groups is not skipped, so a missing link to the previous beat is reported in
    // the same round.
    if (b.groups.empty())
      problems.push_back(fmt::format(
          "{} 没有写 groups：先用 list_scene_groups 看有哪些场景组，再写这一段用哪些组", b.id));
    std::vector<const SceneGroup*> resolved;
    std::vector<std::string> untimed;
    for (const auto& entry : b.groups) {
      if (const SceneGroup* g = index.group(entry.group_id)) {
        resolved.push_back(g);
      } else {
        const auto near = suggestions(index, entry.group_id);
        const std::string hint = near.empty() ? std::string() : fmt::format("；相近的组有：{}", join(near));
        problems.push_back(fmt::format("{} 用到的场景组不存在：{}（组号以 list_scene_groups 返回的为准{}）", b.id,
                                       entry.group_id, hint));
      }
      // Applies to unknown group ids too. The ids are gathered so that one problem names all the
      // groups of the beat that lack a reason.
      if (entry.order == cr::GroupOrder::time &&
          (!entry.time_reason || trimmed_chars(*entry.time_reason) < kMinReasonChars))
        untimed.push_back(entry.group_id);
    }
    if (!untimed.empty())
      problems.push_back(fmt::format(
          "{}：{} 的 order 写了 time，要在 time_reason 里写这一组里什么随时间在变、不按拍摄先后展示为什么会出逻辑错误"
          "（例如日出的太阳升起来之后不能又回到海平面以下）；景点之间的先后没有这样的依赖，order 写 free 或不写",
          b.id, join(untimed)));
    // The first beat has nothing before it and is exempt. For later ones the link must exist and
    // its text must reach kMinReasonChars.
    if (i >= 1 && (!b.connects_to_previous || trimmed_chars(b.connects_to_previous->how) < kMinReasonChars))
      problems.push_back(fmt::format(
          "{} 没有写 connects_to_previous：用 kind 和一句话 how 说明它怎样接上一段（时间、地点、视觉呼应、情绪、"
          "对比或一个过渡镜头）",
          b.id));
    material_problem(script, b, resolved, problems);
  }
  return problem_list_refusal(kStoryForm, problems);
}

}  // namespace zo_creative_tools::CreativeScriptExt
