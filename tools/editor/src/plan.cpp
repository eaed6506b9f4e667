// Clips from plan candidates, fitting one clip to a span, the assembly of a plan and its music.

#include "zo_editor/plan.hpp"

#include <algorithm>
#include <cmath>

#include "plan_fit.hpp"
#include "zo_basics/ids.hpp"
#include "zo_bgm/bgm_clip_ext.hpp"
#include "zo_bgm/brief_bgm_ext.hpp"
#include "zo_contracts/numeric.hpp"
#include "zo_creative_tools/fill_read.hpp"
#include "zo_editor/timeline.hpp"
#include "zo_speed/speed.hpp"

namespace zo_editor::plan {
using zo_contracts::Clip;
using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::Timeline;
using zo_contracts::ToolError;
using zo_contracts::creative::BeatCandidate;

using namespace detail;

// Time the clip takes on the timeline. A photo's duration wins over a retime, and a retime over
// the source span: a source range of 4,000,000 with a retime of 2,000,000 lasts 2,000,000.
std::int64_t clip_duration(const Clip& clip) {
  if (clip.image_duration_us) return *clip.image_duration_us;
  if (clip.retime) return clip.retime->duration_us;
  return zo_contracts::saturating_sub(clip.source_out_us, clip.source_in_us);
}

// Photos and clips without a retime count as normal speed, and so does a retime shorter than one
// microsecond.
double speed_ratio(const Clip& clip) {
  if (clip.retime && clip.retime->duration_us >= 1 && !clip.image_duration_us) return speed_ratio_raw(clip);
  return 1.0;
}

// Builds a clip with a fresh id from a candidate. The speed option serves only as a switch here:
// when it is set, a span of 4,000,000 at speed 2.0 gets a retime of 2,000,000, and at 0.5 one of
// 8,000,000 marked as slow motion. Photos, a speed of exactly 1.0, unusable speeds and empty
// ranges get no retime.
Clip candidate_clip(const BeatCandidate& candidate, const MediaAsset& asset, zo_contracts::PlanRef ref,
                    SpeedOption speed) {
  Clip clip;
  const bool photo = is_photo(asset);
  if (speed && !photo && candidate.speed && std::isfinite(*candidate.speed) && *candidate.speed > 0.0 &&
      *candidate.speed != 1.0 && candidate.source_out_us > candidate.source_in_us) {
    // The span is positive, so it converts as unsigned without loss of sign.
    const auto span = static_cast<std::uint64_t>(candidate.source_out_us - candidate.source_in_us);
    clip.retime = zo_contracts::Retime{
        std::max<std::int64_t>(1, round_us(static_cast<double>(span) / *candidate.speed)), *candidate.speed < 1.0};
  }
  clip.id = zo_basics::new_id();
  clip.asset_id = candidate.asset_id;
  if (photo) {
    clip.image_duration_us = candidate.image_duration_us.value_or(kDefaultPhotoUs);
  } else {
    clip.source_in_us = candidate.source_in_us;
    clip.source_out_us = candidate.source_out_us;
  }
  clip.plan_ref = std::move(ref);
  // The real start is not known for a single clip; script_to_timeline calls reflow once the clips
  // are together.
  clip.timeline_start_us = 0;
  return clip;
}

// Gives the speed settings only when the plan the clip came from asked for speed changes. The
// first plan with the matching run id decides; no reference, no such plan or an unset choice gives
// null. The pointer returned is to the caller's own object, which must outlive its use.
SpeedOption clip_speed(const zo_contracts::Project& project, const Clip& clip, const zo_contracts::SpeedConfig& speed) {
  if (!clip.plan_ref) return nullptr;
  for (const auto& p : project.plans) {
    if (p.run_id != clip.plan_ref->run_id) continue;
    return p.brief.clip_speed.value_or(false) ? &speed : nullptr;
  }
  return nullptr;
}

namespace {

// The retime after a speed fit gave the clip `duration_us`: none when the source plays at its own
// speed, else that duration with the slow-motion flag kept.
void set_retime(Clip& clip, std::int64_t duration_us) {
  // The flag is read before the retime is replaced. The new source range must already be in the
  // clip, since the next line compares its span with the duration.
  const bool slow = clip.retime && clip.retime->slow_motion;
  if (clip.source_out_us - clip.source_in_us == duration_us)
    clip.retime.reset();
  else
    clip.retime = zo_contracts::Retime{duration_us, slow};
}

Result<zo_speed::FittedRange> speed_fit(const Clip& clip, std::int64_t source_us, std::int64_t target_us,
                                        const zo_contracts::SpeedConfig& speed) {
  return zo_speed::fit(clip.source_in_us, clip.source_out_us, source_us, target_us, speed_ratio(clip), speed.fill_min,
                       speed.fill_max);
}

}  // namespace

// Strict counterpart of fit_clip: with speed allowed, a video either gets exactly span_us or is
// left unchanged with false returned. A span below 1 is refused for photos and videos alike.
bool try_fit_clip(Clip& clip, const MediaAsset& asset, std::int64_t span_us, SpeedOption speed) {
  const bool photo = is_photo(asset);
  if (!photo && speed && span_us > 0) {
    auto fitted = speed_fit(clip, asset.info.duration_us, span_us, *speed);
    if (!fitted || fitted->duration_us != span_us) return false;
    clip.source_in_us = fitted->source_in_us;
    clip.source_out_us = fitted->source_out_us;
    set_retime(clip, span_us);
    return true;
  }
  if (span_us < 1) return false;
  if (photo) {
    clip.image_duration_us = span_us;
    return true;
  }
  return trim_to(clip, asset.info.duration_us, span_us);
}

// Best effort: the clip takes the nearest duration it can get, and the caller is not told when
// that differs from the target.
void fit_clip(Clip& clip, std::int64_t source_us, bool is_photo, std::int64_t target_us, SpeedOption speed) {
  if (speed && !is_photo) {
    // When the speed fit fails, control passes the photo branch and reaches the plain trim below.
    if (auto fitted = speed_fit(clip, source_us, target_us, *speed)) {
      clip.source_in_us = fitted->source_in_us;
      clip.source_out_us = fitted->source_out_us;
      set_retime(clip, fitted->duration_us);
      return;
    }
  } else if (is_photo) {
    if (target_us >= 1) clip.image_duration_us = target_us;
    return;
  }
  // A ratio of 0 gives an unbounded longest span, a NaN quotient none at all.
  const std::int64_t longest =
      zo_contracts::saturating_cast<std::int64_t>(std::floor(static_cast<double>(source_us) / speed_ratio(clip)));
  // The target is capped by what the source can fill at the clip's speed: 10,000,000 of source at
  // ratio 2.0 lasts 5,000,000, so a target of 8,000,000 becomes 5,000,000. A result below 1 leaves
  // the clip unchanged.
  const std::int64_t t = std::min(target_us, longest);
  if (t < 1) return;
  (void)trim_to(clip, source_us, t);
}

// ---- assembly

namespace {

ToolError missing_asset(std::string_view id) {
  return ToolError("asset_not_found", "方案引用的素材已不存在").with_details(id);
}

// A square frame counts as landscape but not as the other orientation. The swap in
// script_to_timeline then leaves it as it is.
bool oriented(const zo_contracts::RenderProfile& out, zo_contracts::creative::AspectChoice aspect) {
  if (aspect == zo_contracts::creative::AspectChoice::landscape) return !(out.width < out.height);
  return !(out.width >= out.height);
}

}  // namespace

// Collects the recommended candidate of each slot in beat order, fits the clips to the music if
// there is any, and puts them into a copy of the current timeline. The current timeline itself is
// not changed, so an error leaves the caller with what it had.
Result<Timeline> script_to_timeline(std::string_view run_id, const zo_contracts::creative::CreativeScript& script,
                                    const zo_contracts::creative::ScriptFill& fill,
                                    const std::vector<MediaAsset>& assets, const Timeline& current,
                                    const std::optional<zo_contracts::bgm::BriefBgm>& music, SpeedOption speed) {
  std::vector<Clip> clips;
  // Runs parallel to clips, while per_beat cuts both lists into consecutive runs, one per beat.
  // The grid placement below depends on the three staying in step.
  std::vector<std::optional<std::uint32_t>> steps;  // per clip
  std::vector<std::size_t> per_beat;                // clips made for each beat
  per_beat.reserve(script.beats.size());
  for (const auto& beat : script.beats) {
    std::size_t made = 0;
    for (const auto* slot : zo_creative_tools::ScriptFillExt::slots(fill, beat.id)) {
      const BeatCandidate* candidate = zo_creative_tools::BeatFillExt::recommended_candidate(*slot);
      // A slot without a recommendation adds nothing, so a beat can end up with 0 clips, which
      // rules out the grid.
      if (!candidate) continue;
      const MediaAsset* asset = find_asset(assets, candidate->asset_id);
      if (!asset) return std::unexpected(missing_asset(candidate->asset_id));
      steps.push_back(candidate->steps);
      clips.push_back(candidate_clip(*candidate, *asset, {std::string(run_id), beat.id, candidate->id}, speed));
      ++made;
    }
    per_beat.push_back(made);
  }
  if (clips.empty()) return std::unexpected(ToolError("plan_empty", "方案中没有可以放上时间线的素材"));

  if (music) {
    const std::int64_t length = zo_contracts::saturating_sub(music->out_us, music->in_us);
    const bool on_cues = music->plan_on_cues && !music->cues.empty();
    bool grid = false;
    if (script.cut_plan && on_cues) {
      i128 targets = 0;
      for (const auto& beat : script.beats) targets += beat.target_duration_us;
      const i128 off = targets - length;
      // The grid needs a step count for each clip, at least one clip in each beat, and beat
      // targets that add up to the music's length within 1000 microseconds. Targets of 4,000,000
      // and 6,000,500 against 10,000,000 are off by 500 and pass.
      grid = std::all_of(steps.begin(), steps.end(), [](const auto& s) { return s.has_value(); }) &&
             std::all_of(per_beat.begin(), per_beat.end(), [](std::size_t n) { return n > 0; }) &&
             off <= 1000 && off >= -1000;
    }
    if (grid) {
      const std::vector<std::int64_t> usable = zo_bgm::usable(*music, kPlanCueSpacingUs);
      std::vector<Clip> placed;
      placed.reserve(clips.size());
      std::size_t next = 0;
      std::int64_t start = 0;
      for (std::size_t b = 0; b < script.beats.size(); ++b) {
        const std::int64_t end = zo_contracts::saturating_add(start, script.beats[b].target_duration_us);
        // Cut points counted from the beat's own start. For a beat from 4,000,000 to 6,000,000
        // with cues at 4,500,000 and 6,000,000 this becomes 0, 500,000 and 2,000,000. The cue on
        // the end is left out by the strict comparison because the end is added anyway.
        std::vector<std::int64_t> beat_grid{0};
        for (std::int64_t c : usable)
          if (start < c && c < end) beat_grid.push_back(c - start);
        beat_grid.push_back(zo_contracts::saturating_sub(end, start));
        // Moves this beat's clips out, so the old list holds only emptied entries until it is
        // replaced after the loop.
        std::vector<Clip> beat_clips(std::make_move_iterator(clips.begin() + next),
                                     std::make_move_iterator(clips.begin() + next + per_beat[b]));
        std::vector<std::uint32_t> beat_steps;
        for (std::size_t i = next; i < next + per_beat[b]; ++i) beat_steps.push_back(*steps[i]);
        place_on_grid(beat_clips, assets, beat_grid, beat_steps, speed);
        for (Clip& c : beat_clips) placed.push_back(std::move(c));
        next += per_beat[b];
        start = end;
      }
      clips = std::move(placed);
    } else if (on_cues) {
      fit_to_length(clips, assets, length);
      // Snapping starts from clips that fit_to_length has already adjusted to the music, so the
      // two calls cannot change places.
      snap_to_cues(clips, assets, zo_bgm::usable(*music, kPlanCueSpacingUs), length, speed);
    } else {
      fit_to_length(clips, assets, length);
    }
  }

  Timeline timeline = current;
  timeline.clips = std::move(clips);
  if (!oriented(timeline.output, script.aspect)) std::swap(timeline.output.width, timeline.output.height);
  // Has to follow the change of clips, since each was created with a start of 0; validation then
  // sees the finished timeline.
  ZO_TRY(timeline::reflow(timeline));
  ZO_TRY(timeline::validate(timeline, assets));
  return timeline;
}

// Sets the timeline's music and the mute flag from the plan. It also succeeds without changing
// anything, when the brief has no music or the usable stretch is too short.
Result<void> plan_bgm_clip(Timeline& timeline, const zo_contracts::Project& project,
                           const zo_contracts::creative::PlanRecord& plan,
                           const zo_contracts::creative::CreativeScript& script) {
  using zo_contracts::creative::AudioMode;
  const auto& music = plan.brief.bgm;
  if (!music) return {};
  // An empty song id in the brief accepts whichever song is present. The staged song is tried
  // before the project's current one.
  auto matches = [&](const std::optional<zo_contracts::bgm::BgmAsset>& song) {
    return song && (music->song_id.empty() || music->song_id == song->id);
  };
  const zo_contracts::bgm::BgmAsset* song = nullptr;
  if (matches(project.staged_bgm))
    song = &*project.staged_bgm;
  else if (matches(project.bgm))
    song = &*project.bgm;
  else
    return std::unexpected(ToolError("bgm_changed", "这个方案用的背景音乐已被替换"));

  // Starts as music alone at gain 0 with the original sound muted. Music planned on cues keeps the
  // original sound, at gain -12, only if the brief asks for live_with_bgm and the script is not
  // music_only. Music not planned on cues does so for any script that is not music_only.
  double gain = 0.0;
  bool muted = true;
  const auto& brief_mode = plan.brief.audio_mode;
  if (music->plan_on_cues && brief_mode && script.audio_mode != AudioMode::music_only) {
    if (*brief_mode == AudioMode::live_with_bgm) {
      gain = -12.0;
      muted = false;
    }
  } else if (!music->plan_on_cues && script.audio_mode != AudioMode::music_only) {
    gain = -12.0;
    muted = false;
  }

  const std::int64_t in = music->in_us;
  const std::int64_t out = std::min(music->out_us, song->duration_us);
  // With in at 5,000,000 and a song of 5,800,000, only 800,000 is left, so the timeline keeps the
  // music and mute flag it had.
  if (zo_contracts::saturating_sub(out, in) < 1'000'000) return {};
  timeline.bgm = ZO_TRY(zo_bgm::make_bgm_clip(*song, in, out, gain));
  timeline.original_audio_muted = muted;
  return {};
}

}  // namespace zo_editor::plan
