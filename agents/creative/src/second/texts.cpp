// The planner's opening message. Every sentence is a skill fragment; this file only picks the
// fragments, their order and their arguments, and writes the numbers and times they receive.

#include "zo_creative_agent/second/texts.hpp"
#include "zo_creative_tools/brief_ext.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_contracts/text.hpp"
#include "zo_creative_agent/clock_text.hpp"
#include "zo_creative_agent/second/matching.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_creative_tools/revisions.hpp"
#include "zo_creative_tools/script_ext.hpp"

namespace zo_creative_agent::second::texts {

namespace creative = zo_contracts::creative;
namespace bgm = zo_contracts::bgm;
using zo_agent_runtime::skill::Skill;
using zo_contracts::Result;
using zo_contracts::text::trim_white_space;

namespace {

// Limits how many cue times song() prints; the count it reports still covers all usable cues.
constexpr std::size_t kListedCues = 80;

double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }
std::string whole(double v) { return fmt::format("{:.0f}", v); }
std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }
std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

// A record as compact JSON in declaration order; empty when it cannot be written.
template <class T>
std::string compact_record(const T& record) {
  return zo_contracts::to_json(record).value_or(std::string());
}

// Like compact_record, a value that cannot be written becomes empty text and does not stop the
// opening.
std::string compact_value(const zo_contracts::json::Value& value) {
  return zo_contracts::json::write_value(value).value_or(std::string());
}

// m:ss.s of a grid point; seconds that would read 60.0 carry into the minutes.
std::string grid_time(std::int64_t us) {
  // Negative times read as 0:00.0. For example 125300000 µs gives 2:05.3, while 59960000 µs rounds
  // to 60.0 seconds and so becomes 1:00.0.
  const std::int64_t t = std::max<std::int64_t>(us, 0);
  std::int64_t minutes = t / 60'000'000;
  std::string secs = fmt::format("{:04.1f}", static_cast<double>(t % 60'000'000) / 1e6);
  if (secs == "60.0") {
    ++minutes;
    secs = "00.0";
  }
  return fmt::format("{}:{}", minutes, secs);
}

// These keys are the fixed words for each kind, shown beside the readable label in the opening. A
// value outside the enum gives an empty key.
std::string_view kind_key(creative::StoryKind kind) {
  switch (kind) {
    case creative::StoryKind::travel: return "travel";
    case creative::StoryKind::daily: return "daily";
    case creative::StoryKind::event: return "event";
  }
  return {};
}

// The switch has no default label, so a compiler's switch warnings can point out a mode added
// later without a fragment.
std::string_view audio_fragment(creative::AudioMode mode) {
  switch (mode) {
    case creative::AudioMode::music_only: return "opening.audio_music_only";
    case creative::AudioMode::live_with_bgm: return "opening.audio_live_with_bgm";
    case creative::AudioMode::narration: return "opening.audio_narration";
  }
  return {};
}

// Anything other than low or high, an empty level included, reads as medium. Both song() and
// grid() use this mapping, so a section is described alike in the two texts.
std::string_view level_fragment(std::string_view level) {
  if (level == "low") return "song.level_low";
  if (level == "high") return "song.level_high";
  return "song.level_medium";
}

// Unknown words fall back to neutral; song() does not ask at all when the brightness is empty.
std::string_view tone_fragment(std::string_view brightness) {
  if (brightness == "dark") return "song.tone_dark";
  if (brightness == "bright") return "song.tone_bright";
  return "song.tone_neutral";
}

// How many grid points lie at or before `t`, kept within [1, steps].
std::size_t grid_step_at(const std::vector<std::int64_t>& grid, std::int64_t t, std::size_t steps) {
  // The grid must be sorted for upper_bound. The result is the one-based step that holds t: with
  // points at 0, 0.5, 1.0 and 1.5 s and 3 steps, 0.5 s gives step 2, and 2 s counts 4 points but
  // is held to 3.
  const auto n = static_cast<std::size_t>(std::ranges::upper_bound(grid, t) - grid.begin());
  // std::clamp needs its upper bound to be no less than its lower one, so zero steps is treated as
  // 1.
  return std::clamp<std::size_t>(n, 1, std::max<std::size_t>(steps, 1));
}

// Gives the earlier script as JSON, then one entry per fill with its beat and slot. A fill without
// a recommended candidate still gets an entry saying so, which keeps empty slots visible.
Result<std::string> previous_plan_text(const Skill& skill, const PreviousPlan& plan) {
  std::string out = ZO_TRY(skill.render("opening.previous_script", {{"script", compact_record(plan.script)}}));
  std::vector<std::string> picks;
  for (const creative::BeatFill& fill : plan.fills) {
    const std::string slot = std::to_string(fill.slot);
    if (const creative::BeatCandidate* pick = zo_creative_tools::BeatFillExt::recommended_candidate(fill))
      picks.push_back(ZO_TRY(skill.render("opening.previous_pick", {{"beat", fill.beat_id},
                                                                    {"slot", slot},
                                                                    {"asset", pick->asset_id},
                                                                    {"window", pick->window_id}})));
    else
      picks.push_back(ZO_TRY(skill.render("opening.previous_pick_none", {{"beat", fill.beat_id}, {"slot", slot}})));
  }
  out += ZO_TRY(skill.render("opening.previous_picks", {{"picks", fmt::format("{}", fmt::join(picks, "；"))}}));
  return out;
}

// Used when the script is already settled and just the fills remain, so the text names the beats
// still open instead of asking for a new script.
Result<std::string> fixed_script_text(const Skill& skill, const AgentInput& input,
                                      const creative::CreativeScript& script, std::span<const StyleDef> styles) {
  // Uses the same helper as fill_phase does for an accepted script, so both paths agree on which
  // beats are open once the kept fills are counted.
  const std::vector<std::string> to_fill =
      zo_creative_tools::CreativeScriptExt::beats_without_fill(script, input.kept_fills);
  const std::string who = ZO_TRY(skill.render(input.resumed ? "opening.fixed_resumed" : "opening.fixed_edited"));
  std::string out = ZO_TRY(skill.render("opening.fixed_script", {{"who", who},
                                                                  {"script", compact_record(script)},
                                                                  {"beats", fmt::format("{}", fmt::join(to_fill, "、"))}}));
  // Adds the shot length range and, for the open beats, their target length in seconds, so 1500000
  // µs reads as 1.5.
  if (script.cut_plan) {
    std::vector<std::string> beats;
    for (const std::string& id : to_fill) {
      const creative::ScriptBeat* beat = zo_creative_tools::CreativeScriptExt::beat(script, id);
      // An id without a beat in the script is skipped, as there is no length to report for it.
      if (!beat) continue;
      beats.push_back(ZO_TRY(skill.render("opening.fixed_cut_plan_beat",
                                          {{"id", id}, {"seconds", one_decimal(seconds(beat->target_duration_us))}})));
    }
    out += ZO_TRY(skill.render("opening.fixed_cut_plan", {{"shot_min", one_decimal(seconds(script.cut_plan->shot_min_us))},
                                                          {"shot_max", one_decimal(seconds(script.cut_plan->shot_max_us))},
                                                          {"beats", fmt::format("{}", fmt::join(beats, "；"))}}));
  }
  if (script.style) {
    // A style id missing from the given list adds no text. Where it is found, the wording depends
    // on whether a cut plan was described just above.
    const auto style = std::ranges::find(styles, script.style->id, &StyleDef::id);
    if (style != styles.end())
      out += ZO_TRY(skill.render(script.cut_plan ? "opening.fixed_style_with_plan" : "opening.fixed_style_without_plan",
                                 {{"name", style->name}, {"guidance", style->body}}));
  }
  return out;
}

}  // namespace

// Builds the music section in a fixed order: title and length, topics, facts, energy, lyrics,
// total length, then cues. Absent topics, lyrics and cues get a sentence of their own, while
// missing facts or energy are passed over in silence.
Result<std::string> song(const Skill& skill, const bgm::BriefBgm& music) {
  // The used stretch runs from in_us to out_us. The same text serves the heading and the total
  // below, so the two lengths cannot disagree.
  const std::string length = clock_text(zo_contracts::saturating_sub(music.out_us, music.in_us));
  std::string out = ZO_TRY(skill.render("song.head", {{"title", music.title}, {"length", length}}));
  if (!music.topics.empty())
    out += ZO_TRY(skill.render("song.topics", {{"topics", fmt::format("{}", fmt::join(music.topics, "、"))}}));
  else
    out += ZO_TRY(skill.render("song.no_topics"));

  // Tempo and tone are collected first because they share one sentence, which is dropped when
  // neither is known.
  std::vector<std::string> facts;
  // The tempo is shown without decimals: 119.7 reads as 120.
  if (music.bpm) facts.push_back(ZO_TRY(skill.render("song.bpm", {{"bpm", whole(*music.bpm)}})));
  if (!music.brightness.empty()) {
    const std::string tone = ZO_TRY(skill.render(tone_fragment(music.brightness)));
    facts.push_back(ZO_TRY(skill.render("song.brightness", {{"tone", tone}})));
  }
  if (!facts.empty()) out += ZO_TRY(skill.render("song.facts", {{"facts", fmt::format("{}", fmt::join(facts, "，"))}}));

  if (!music.energy.empty()) {
    std::vector<std::string> parts;
    for (const bgm::EnergySection& section : music.energy) {
      const std::string level = ZO_TRY(skill.render(level_fragment(section.level)));
      parts.push_back(ZO_TRY(skill.render("song.energy_part", {{"start", clock_text(section.start_us)},
                                                               {"end", clock_text(section.end_us)},
                                                               {"level", level}})));
    }
    out += ZO_TRY(skill.render("song.energy", {{"parts", fmt::format("{}", fmt::join(parts, "；"))}}));
  }

  // Three cases: no lyrics at all, plain lyrics listed without times, and any other format, whose
  // lines are printed with their start and end.
  if (!music.lyrics) {
    out += ZO_TRY(skill.render("song.no_lyrics"));
  } else if (music.lyrics->format == bgm::LyricsFormat::plain) {
    out += ZO_TRY(skill.render("song.lyrics_plain"));
    for (const bgm::LyricLine& line : music.lyrics->lines)
      out += ZO_TRY(skill.render("song.lyrics_plain_line", {{"text", line.text}}));
  } else {
    out += ZO_TRY(skill.render("song.lyrics_timed"));
    for (const bgm::LyricLine& line : music.lyrics->lines)
      out += ZO_TRY(skill.render("song.lyrics_timed_line", {{"start", clock_text(line.start_us)},
                                                            {"end", clock_text(line.end_us)},
                                                            {"text", line.text}}));
  }

  const std::string how = ZO_TRY(skill.render(music.plan_on_cues ? "song.total_on_cues" : "song.total_free"));
  out += ZO_TRY(skill.render("song.total", {{"length", length}, {"how", how}}));

  if (music.plan_on_cues) {
    // The cues are thinned by the spacing constant before they are counted, so the number reported
    // can be smaller than the number stored in the brief.
    const std::vector<std::int64_t> cues = zo_bgm::usable(music, zo_bgm::kCueSpacingUs);
    const std::string kind = ZO_TRY(skill.render(music.cue_kind == bgm::CueKind::beats ? "song.cue_beats" : "song.cue_accents"));
    const std::string intro = ZO_TRY(skill.render("song.cues_intro", {{"kind", kind}}));
    // The extra sentence appears only when the list is cut short: 95 cues report 95, print 80 and
    // add it, while exactly 80 print in full without it.
    const std::string more = cues.size() > kListedCues ? ZO_TRY(skill.render("song.cues_more")) : std::string();
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < cues.size() && i < kListedCues; ++i) listed.push_back(clock_text(cues[i]));
    out += ZO_TRY(skill.render("song.cues", {{"intro", intro},
                                             {"count", std::to_string(cues.size())},
                                             {"more", more},
                                             {"cues", fmt::format("{}", fmt::join(listed, "、"))}}));
  } else {
    out += ZO_TRY(skill.render("song.no_cues"));
  }
  out += ZO_TRY(skill.render("song.tone"));
  return out;
}

// Describes the step grid on which beat lengths are planned. It returns empty text when planning
// is not on cues or no step can be derived, so opening() can append the result without a test.
Result<std::string> grid(const Skill& skill, const bgm::BriefBgm& music, const creative::PlanCatalog& catalog) {
  if (!music.plan_on_cues) return std::string();
  const std::optional<std::int64_t> step_us = zo_bgm::cue_step_us(music);
  if (!step_us) return std::string();
  const std::vector<std::int64_t> points = zo_bgm::cue_grid(music);
  // Points are the borders of steps, so 9 points make 8 steps. The empty case is separate because
  // the unsigned subtraction would wrap.
  const std::size_t steps = points.empty() ? 0 : points.size() - 1;
  const double step = seconds(*step_us);
  const std::vector<double> windows = second::video_window_seconds(catalog);

  std::vector<std::string> sections;
  for (const bgm::EnergySection& section : music.energy) {
    const std::size_t from = grid_step_at(points, section.start_us, steps);
    // The end is exclusive: taking 1 µs off keeps a section that ends exactly on a point in the
    // step before it. With points at 0, 0.5 and 1.0 s, a section from 0 to 1.0 s covers steps 1 to
    // 2. The max keeps the end from falling before the start in an empty section.
    const std::size_t to =
        grid_step_at(points, std::max(zo_contracts::saturating_sub(section.end_us, 1), section.start_us), steps);
    const std::string level = ZO_TRY(skill.render(level_fragment(section.level)));
    sections.push_back(ZO_TRY(skill.render("song.grid_section", {{"from", std::to_string(from)},
                                                                 {"to", std::to_string(to)},
                                                                 {"start", grid_time(section.start_us)},
                                                                 {"end", grid_time(section.end_us)},
                                                                 {"level", level}})));
  }
  std::vector<std::string> times;
  // Point 0 is the start of the music stretch and ends no step, so the list begins at 1 and pairs
  // step i with the time at which it ends.
  for (std::size_t i = 1; i <= steps; ++i)
    times.push_back(
        ZO_TRY(skill.render("song.grid_time", {{"step", std::to_string(i)}, {"time", grid_time(points[i])}})));

  std::string shares[4];
  // Works out what share of the video windows is long enough for a shot of 1, 2, 3 or 4 steps.
  for (int k = 1; k <= 4; ++k) {
    // Windows up to 0.05 s short still count. At a 0.5 s step, two steps need 0.95 s, so of
    // windows of 0.4, 0.96 and 2.0 s two fit and the share reads 67.
    const double least = k * step - 0.05;
    const auto fitting = std::ranges::count_if(windows, [&](double w) { return w >= least; });
    // The divisor is at least 1, so a catalog without video windows gives 0 and no division by
    // zero.
    const double share = 100.0 * static_cast<double>(fitting) / static_cast<double>(std::max<std::size_t>(windows.size(), 1));
    shares[k - 1] = zo_contracts::plain_number(std::round(share));
  }
  // The multiples come from the unrounded step: 0.333 s prints as 0.33, but two steps print as
  // 0.67, not 0.66.
  return skill.render("song.grid", {{"total", std::to_string(steps)},
                                    {"step", two_decimals(step)},
                                    {"two_steps", two_decimals(2 * step)},
                                    {"three_steps", two_decimals(3 * step)},
                                    {"sections", fmt::format("{}", fmt::join(sections, "；"))},
                                    {"times", fmt::format("{}", fmt::join(times, " "))},
                                    {"share1", shares[0]},
                                    {"share2", shares[1]},
                                    {"share3", shares[2]},
                                    {"share4", shares[3]}});
}

Result<std::string> requirements(const Skill& skill, const creative::CreativeBrief& brief) {
  // Holds pointers into the brief, which stays unchanged for the whole call, so no requirement is
  // copied.
  std::vector<const creative::PlanRequirement*> active;
  if (brief.requirements)
    for (const creative::PlanRequirement& r : *brief.requirements)
      if (r.active) active.push_back(&r);
  // script_problems passes the same has_text test to check_requirements, so the opening and the
  // later check agree on whether there is feedback.
  const bool feedback = zo_contracts::text::has_text(brief.feedback);
  if (active.empty() && !feedback) return std::string();
  std::string out;
  if (!active.empty()) {
    out += ZO_TRY(skill.render("requirements.earlier"));
    for (const creative::PlanRequirement* r : active)
      out += ZO_TRY(skill.render("requirements.earlier_item", {{"id", r->id},
                                                               {"text", trim_white_space(r->text)},
                                                               {"edit_plan", trim_white_space(r->edit_plan)}}));
  }
  // Also written when there is feedback but no earlier requirement, in which case it is the whole
  // text.
  out += ZO_TRY(skill.render("requirements.integrate"));
  return out;
}

// Appends the fragments in reading order: the wishes in the brief, music, speed, earlier answers
// and feedback, previous work, then the material. Optional fields left unset add nothing, so the
// model is not told of a choice nobody made.
Result<std::string> opening(const Skill& skill, const AgentInput& input, const creative::PlanCatalog& catalog,
                            const StoryGuide* preset_guide, std::span<const StyleDef> styles,
                            const std::optional<zo_contracts::SpeedConfig>& speed) {
  const creative::CreativeBrief& brief = input.brief;
  std::string out = ZO_TRY(skill.render("opening.intent", {{"intent", trim_white_space(brief.intent)}}));
  if (brief.target_duration_us)
    out += ZO_TRY(skill.render("opening.target", {{"seconds", whole(seconds(*brief.target_duration_us))}}));
  if (brief.story_kind)
    out += ZO_TRY(skill.render("opening.kind", {{"label", zo_creative_tools::StoryKindExt::label(*brief.story_kind)}, {"key", kind_key(*brief.story_kind)}}));
  if (brief.aspect) {
    const std::string label = ZO_TRY(skill.render(
        *brief.aspect == creative::AspectChoice::landscape ? "opening.aspect_landscape" : "opening.aspect_portrait"));
    out += ZO_TRY(skill.render("opening.aspect", {{"label", label}}));
  }
  if (brief.audio_mode) {
    const std::string label = ZO_TRY(skill.render(audio_fragment(*brief.audio_mode)));
    out += ZO_TRY(skill.render("opening.audio_mode", {{"label", label}}));
  }
  // The optional bool has three states: unset adds no sentence, while an explicit false states the
  // refusal. Testing just the value would lose that difference.
  if (brief.allow_external_material)
    out += ZO_TRY(skill.render(*brief.allow_external_material ? "opening.external_allowed" : "opening.external_refused"));
  // The grid text follows the song because it reuses the same energy sections, now expressed as
  // step numbers.
  if (brief.bgm) {
    out += ZO_TRY(song(skill, *brief.bgm));
    out += ZO_TRY(grid(skill, *brief.bgm, catalog));
  }
  if (speed)
    out += ZO_TRY(skill.render("speed.on", {{"fill_min", zo_contracts::plain_number(speed->fill_min)},
                                            {"fill_max", zo_contracts::plain_number(speed->fill_max)},
                                            {"slow_min", zo_contracts::plain_number(speed->slow_min)},
                                            {"slow_max", zo_contracts::plain_number(speed->slow_max)},
                                            {"fps", zo_contracts::plain_number(speed->slow_min_fps)}}));
  if (!brief.clarifications.empty()) {
    out += ZO_TRY(skill.render("opening.clarifications"));
    for (const creative::Clarification& c : brief.clarifications)
      out += ZO_TRY(skill.render("opening.clarification",
                                 {{"question", trim_white_space(c.question)}, {"answer", trim_white_space(c.answer)}}));
  }
  // Feedback made of white space trims to nothing and is left out, so no empty feedback sentence
  // appears.
  const std::string_view feedback = brief.feedback ? trim_white_space(*brief.feedback) : std::string_view();
  if (!feedback.empty()) out += ZO_TRY(skill.render("opening.feedback", {{"feedback", feedback}}));
  out += ZO_TRY(requirements(skill, brief));
  if (input.previous_plan) out += ZO_TRY(previous_plan_text(skill, *input.previous_plan));
  // The draft is held as raw JSON, not as a typed script, so it is written with compact_value and
  // goes together with the problems noted for it.
  if (input.draft)
    out += ZO_TRY(skill.render("opening.draft",
                               {{"problems", input.draft->problems}, {"script", compact_value(input.draft->script)}}));
  if (!zo_contracts::text::is_blank(input.history))
    out += ZO_TRY(skill.render("opening.history", {{"history", input.history}}));

  // Both counts are written even when they are zero; each missing asset is then listed with its
  // reason.
  out += ZO_TRY(skill.render("opening.material", {{"available", std::to_string(catalog.assets.size())},
                                                  {"missing", std::to_string(catalog.missing.size())}}));
  for (const creative::CatalogMissing& m : catalog.missing)
    out += ZO_TRY(skill.render("opening.missing_item", {{"name", m.name}, {"reason", m.reason}}));
  // The pointer may be null, in which case no guide is included; otherwise the whole guide is
  // embedded as JSON.
  if (preset_guide)
    out += ZO_TRY(skill.render("opening.preset_guide", {{"guide", compact_value(preset_guide->to_json())}}));

  // The opening ends in one of two ways: a start sentence when the script is still to be written,
  // or the settled script and its open beats. This return is what makes the dereference of
  // fixed_script below valid.
  if (!input.fixed_script) {
    out += ZO_TRY(skill.render("opening.start"));
    return out;
  }
  out += ZO_TRY(fixed_script_text(skill, input, *input.fixed_script, styles));
  return out;
}

}  // namespace zo_creative_agent::second::texts
