// The documents sent with the review prompts.

#include <cstdlib>

#include <fmt/format.h>

#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_workflows/review/cut_rules.hpp"
#include "zo_workflows/review/suggestions.hpp"
#include "zo_workflows/review_frames/frames.hpp"
#include "zo_workflows/review_model/findings.hpp"
#include "zo_workflows/review_model/prompt_data.hpp"

namespace zo_workflows::review_model {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
namespace visual = zo_contracts::visual;

namespace {

// The limits beat_of hands to shorten() for a window's text; the facts of a shot are not
// shortened.
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kDescriptionChars = 240;

// A shot as the review prompts describe it: the known scene facts of its window and, by document,
// its label, number and length and the window's title and description. Unknown facts are left out.
struct PromptShot {
  std::optional<visual::CameraMove> camera;
  std::optional<visual::CameraAngle> camera_angle;
  std::optional<std::string> description;
  std::optional<std::string> label;
  std::vector<visual::Mood> mood;
  std::optional<visual::MotionDirection> motion_direction;
  // Position in the whole clip list counted from 1, not within the beat. Like `seconds`, `title`
  // and `description`, it is set by beat_of alone.
  std::optional<json::usize> n;
  std::optional<double> seconds;
  std::optional<visual::ShotFunction> shot_function;
  std::optional<visual::ShotSize> shot_size;
  std::optional<visual::Subject> subject;
  std::string subject_detail;
  std::optional<std::string> title;
};
ZO_RECORD(PromptShot, ZO_F(camera).skip(), ZO_F(camera_angle).skip(), ZO_F(description).skip(), ZO_F(label).skip(),
          ZO_F(mood).skip(), ZO_F(motion_direction).skip(), ZO_F(n).skip(), ZO_F(seconds).skip(),
          ZO_F(shot_function).skip(), ZO_F(shot_size).skip(), ZO_F(subject).skip(), ZO_F(subject_detail).skip(),
          ZO_F(title).skip())
ZO_RECORD_DEFINE(PromptShot)

struct PromptCut {
  // Stands ahead of `before`, and cut_of fills this struct by position. Both sides have the same
  // type, so swapping the two fields would still compile and would exchange the sides of every
  // cut.
  PromptShot after;
  PromptShot before;
  std::uint64_t cut = 0;
  std::string time;
};
ZO_RECORD(PromptCut, ZO_F(after), ZO_F(before), ZO_F(cut), ZO_F(time))
ZO_RECORD_DEFINE(PromptCut)

struct PromptCuts {
  std::vector<PromptCut> cuts;
};
ZO_RECORD(PromptCuts, ZO_F(cuts))
ZO_RECORD_DEFINE(PromptCuts)

struct PromptBeat {
  std::string id;
  json::usize n = 0;
  std::string purpose;
  std::vector<PromptShot> shots;
  double target_s = 0;
  std::vector<std::string> visual_needs;
};
ZO_RECORD(PromptBeat, ZO_F(id), ZO_F(n), ZO_F(purpose), ZO_F(shots), ZO_F(target_s), ZO_F(visual_needs))
ZO_RECORD_DEFINE(PromptBeat)

struct PromptRequirement {
  // requirement_of fills these fields by position, and three of them are strings, so a new order
  // here has to be repeated there.
  bool active = false;
  std::string edit_plan;
  std::string id;
  std::string text;
};
ZO_RECORD(PromptRequirement, ZO_F(active), ZO_F(edit_plan), ZO_F(id), ZO_F(text))
ZO_RECORD_DEFINE(PromptRequirement)

struct SemanticDocument {
  std::vector<PromptBeat> beats;
  std::vector<PromptRequirement> requirements;
  // Declared without skip(), unlike the optional fields of PromptShot.
  std::optional<double> target_s;  // null without a target
  std::string theme;
  std::string title;
  double total_s = 0;
};
ZO_RECORD(SemanticDocument, ZO_F(beats), ZO_F(requirements), ZO_F(target_s), ZO_F(theme), ZO_F(title), ZO_F(total_s))
ZO_RECORD_DEFINE(SemanticDocument)

template <class E>
std::optional<E> known(E value) {
  // Turns the enum's `unknown` into an empty optional, which is what skip() needs to drop the
  // field from the prompt.
  if (value == E::unknown) return std::nullopt;
  return value;
}

// A clip whose length cannot be told counts as 0, so its shot shows 0 seconds and it adds nothing
// to the total.
std::int64_t duration_of(const zo_contracts::Clip& clip) { return clip.length_us().value_or(0); }

// Fills only what the clip's catalog window knows. The label is left to side_of, and number,
// length and text to beat_of.
PromptShot facts_of(const zo_contracts::Clip& clip, const cr::PlanCatalog& catalog) {
  PromptShot out;
  const cr::CatalogWindow* window = review::clip_window(clip, catalog);
  // A clip without a catalog window gives a shot with no facts; this is not an error.
  if (!window) return out;
  const visual::SceneFacts& scene = window->scene;
  out.shot_size = known(scene.shot_size);
  out.camera = known(scene.camera);
  out.camera_angle = known(scene.camera_angle);
  out.subject = known(scene.subject);
  out.shot_function = known(scene.shot_function);
  out.motion_direction = known(scene.subject_motion.direction);
  out.subject_detail = std::string(zo_contracts::text::trim_white_space(scene.subject_detail));
  out.mood = scene.mood;
  return out;
}

// One clip as either side of a cut, and also the base that beat_of extends. The label is looked up
// by clip id, with the script and fill of the context.
PromptShot side_of(const PromptContext& context, const zo_contracts::Clip& clip) {
  PromptShot out = facts_of(clip, context.catalog);
  out.label = review::clip_label(context.clips, clip.id, review::ScriptAndFill{context.script, context.fill});
  return out;
}

// Cut k lies between clips[k - 1] and clips[k], so cut 3 joins the third and fourth clips. Neither
// index is checked here: the caller must pass a cut from 1 to clips.size() - 1.
PromptCut cut_of(const PromptContext& context, const review_frames::CutFrames& cut) {
  const zo_contracts::Clip& before = context.clips[cut.cut - 1];
  const zo_contracts::Clip& after = context.clips[cut.cut];
  // The cut's time is the moment the later clip starts on the timeline.
  return PromptCut{side_of(context, after), side_of(context, before), cut.cut,
                   minutes_seconds(after.timeline_start_us)};
}

// Collects the beat's shots by scanning all clips, so they keep the order of the clip list and
// need not be neighbours. `n` is written as given.
PromptBeat beat_of(const PromptContext& context, const cr::ScriptBeat& beat, std::size_t n) {
  PromptBeat out{beat.id, n, beat.purpose, {}, rounded_seconds(beat.target_duration_us), beat.visual_needs};
  for (std::size_t i = 0; i < context.clips.size(); ++i) {
    const zo_contracts::Clip& clip = context.clips[i];
    // A clip without a plan reference belongs to no beat. It appears under none of them, yet
    // semantic_document still counts its length in total_s.
    if (!clip.plan_ref || clip.plan_ref->beat_id != beat.id) continue;
    PromptShot& shot = out.shots.emplace_back(side_of(context, clip));
    // Clips at indexes 0 and 4 become shots 1 and 5, so numbers may jump within a beat.
    shot.n = i + 1;
    shot.seconds = rounded_seconds(duration_of(clip));
    // facts_of does not hand back the window it found, so it is looked up again for its text.
    // Without one, title and description stay empty.
    if (const cr::CatalogWindow* window = review::clip_window(clip, context.catalog)) {
      shot.title = shorten(window->title, kTitleChars);
      shot.description = shorten(window->description, kDescriptionChars);
    }
  }
  return out;
}

PromptRequirement requirement_of(const cr::PlanRequirement& requirement) {
  return PromptRequirement{requirement.active, requirement.edit_plan, requirement.id, requirement.text};
}

}  // namespace

// Rounds to whole seconds in integer arithmetic, halves away from zero. 2'500'000 gives 2 with
// rest 500'000, hence 3; -2'500'000 gives -2 with rest -500'000, hence -3. The remainder has the
// sign of `us`, so at most one of the two adjustments applies.
double rounded_seconds(std::int64_t us) {
  std::int64_t whole = us / 1'000'000;
  const std::int64_t rest = us % 1'000'000;
  if (rest >= 500'000) ++whole;
  if (rest <= -500'000) --whole;
  return static_cast<double>(whole);
}

// Drops the fraction, where rounded_seconds rounds: 65'900'000 becomes "1:05". Minutes do not roll
// over into hours, so one hour reads "60:00".
std::string minutes_seconds(std::int64_t us) {
  const std::int64_t seconds = us / 1'000'000;
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// The scene facts alone, without the label that clip_entry adds.
json::Value shot_facts(const zo_contracts::Clip& clip, const cr::PlanCatalog& catalog) {
  return json::value_of(facts_of(clip, catalog));
}

json::Value clip_entry(const PromptContext& context, const zo_contracts::Clip& clip) {
  return json::value_of(side_of(context, clip));
}

json::Value cut_entry(const PromptContext& context, const review_frames::CutFrames& cut) {
  return json::value_of(cut_of(context, cut));
}

// Keeps the order of `group`. Each pointer is dereferenced unchecked, so none may be null.
json::Value cut_document(const PromptContext& context, std::span<const review_frames::CutFrames* const> group) {
  PromptCuts out;
  for (const review_frames::CutFrames* cut : group) out.cuts.push_back(cut_of(context, *cut));
  return json::value_of(out);
}

json::Value beat_value(const PromptContext& context, const cr::ScriptBeat& beat, std::size_t n) {
  return json::value_of(beat_of(context, beat, n));
}

json::Value edit_plan_value(const cr::PlanRequirement& requirement) {
  return json::value_of(requirement_of(requirement));
}

// The script and the edit in one document. Beats are numbered from 1 in script order, and a beat
// without clips is still listed, with no shots.
json::Value semantic_document(const PromptContext& context, std::optional<std::int64_t> target_duration_us) {
  SemanticDocument out;
  for (const cr::PlanRequirement& r : context.script.requirements) out.requirements.push_back(requirement_of(r));
  for (std::size_t i = 0; i < context.script.beats.size(); ++i)
    out.beats.push_back(beat_of(context, context.script.beats[i], i + 1));
  // Summed in microseconds and rounded once at the end, so it can differ from the sum of the
  // shots' seconds: two clips of 1'400'000 show 1 each, but the total of 2'800'000 shows 3.
  std::int64_t total = 0;
  // If an addition would overflow, that clip is left out and the sum so far is kept.
  for (const zo_contracts::Clip& clip : context.clips)
    total = zo_contracts::checked_add(total, duration_of(clip)).value_or(total);
  out.title = context.script.title;
  out.theme = context.script.theme;
  out.total_s = rounded_seconds(total);
  if (target_duration_us) out.target_s = rounded_seconds(*target_duration_us);
  return json::value_of(out);
}

}  // namespace zo_workflows::review_model
