// Reading the model's findings, making them into issues, and carrying earlier ones over.

#include <algorithm>
#include <array>
#include <utility>

#include "zo_contracts/text.hpp"
#include "zo_review/plan_review_ext.hpp"
#include "zo_workflows/review_model/findings.hpp"

namespace zo_workflows::review_model {

namespace cr = zo_contracts::creative;
namespace json = zo_contracts::json;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

using KindName = std::pair<std::string_view, cr::ReviewKind>;

// These names must agree with the enum in cut_schema; a kind listed only there would be dropped by
// the parser.
constexpr std::array<KindName, 7> kCutKinds{{
    {"action_cut", cr::ReviewKind::action_cut},
    {"view_jump", cr::ReviewKind::view_jump},
    {"flash_frame", cr::ReviewKind::flash_frame},
    {"color_mismatch", cr::ReviewKind::color_mismatch},
    {"subject_break", cr::ReviewKind::subject_break},
    {"axis_flip", cr::ReviewKind::axis_flip},
    {"other", cr::ReviewKind::other},
}};

// The counterpart for the plan call, to be kept in step with semantic_schema.
constexpr std::array<KindName, 5> kSemanticKinds{{
    {"requirement_unmet", cr::ReviewKind::requirement_unmet},
    {"beat_intent", cr::ReviewKind::beat_intent},
    {"narrative_flow", cr::ReviewKind::narrative_flow},
    {"repetition", cr::ReviewKind::repetition},
    {"other", cr::ReviewKind::other},
}};

template <std::size_t N>
std::optional<cr::ReviewKind> kind_of(const std::array<KindName, N>& kinds, std::string_view text) {
  // The match is exact, so a different case or a stray blank makes the kind unknown.
  for (const auto& [name, kind] : kinds)
    if (name == text) return kind;
  return std::nullopt;
}

bool contains(std::span<const std::string> ids, const std::optional<std::string>& id) {
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

// The record reads a null suggestion as a wrong type; the model may write one for "none".
json::Value without_null_suggestions(const json::Value& output) {
  json::Value copy = output;
  json::Value* findings = copy.find("findings");
  // Output of another shape is passed on unchanged, and the record reader decides on it.
  if (!findings || !findings->is_array()) return copy;
  for (json::Value& item : findings->as_array()) {
    const json::Value* suggestion = item.find("suggestion");
    if (suggestion && suggestion->is_null()) item.erase("suggestion");
  }
  return copy;
}

}  // namespace

// Trims before counting, so outer blanks do not use up the limit. The ellipsis comes on top of it:
// with a limit of 5, "abcdefgh" becomes "abcde…".
std::string shorten(std::string_view text, std::size_t chars) {
  namespace t = zo_contracts::text;
  std::string trimmed = t::lossy_utf8(t::trim_white_space(text));
  if (t::char_count(trimmed) <= chars) return trimmed;
  return t::first_chars(trimmed, chars) + "…";
}

Result<RawOutput> raw_output(const json::Value& output) {
  auto raw = json::from_value<RawOutput>(without_null_suggestions(output));
  if (!raw)
    return std::unexpected(
        ToolError("model_output_invalid", "模型返回的审片结果格式不对").with_details(raw.error().text()));
  return std::move(*raw);
}

// Keeps the findings that name a known kind, one of the given cuts and some detail. A bad finding
// is counted and left out without failing the others; only output of the wrong shape is an error.
Result<Findings> parse_cut_findings(const json::Value& output, std::span<const std::uint64_t> cuts) {
  auto raw = raw_output(output);
  if (!raw) return std::unexpected(std::move(raw).error());
  Findings out;
  for (const Raw& r : raw->findings) {
    const auto kind = kind_of(kCutKinds, r.kind);
    // The sign is checked before the cast, which would turn -1 into a huge number.
    const bool shown = r.cut && *r.cut >= 0 &&
                       std::find(cuts.begin(), cuts.end(), static_cast<std::uint64_t>(*r.cut)) != cuts.end();
    if (!kind || !shown || zo_contracts::text::is_blank(r.detail)) {
      ++out.dropped;
      continue;
    }
    Finding f;
    f.cut = r.cut;
    f.kind = *kind;
    f.detail = shorten(r.detail, kDetailChars);
    f.suggestion = shorten(r.suggestion, kSuggestionChars);
    out.kept.push_back(std::move(f));
  }
  return out;
}

// An unknown beat, requirement or shot is cleared rather than refused, and the finding survives if
// another place is left. With 5 clips, shot 9 is cleared, but a known beat id still carries the
// finding.
Result<Findings> parse_semantic_findings(const json::Value& output, std::span<const std::string> beat_ids,
                                         std::size_t clips, std::span<const std::string> requirement_ids) {
  auto raw = raw_output(output);
  if (!raw) return std::unexpected(std::move(raw).error());
  Findings out;
  for (const Raw& r : raw->findings) {
    Finding f;
    if (contains(beat_ids, r.beat_id)) f.beat_id = r.beat_id;
    if (contains(requirement_ids, r.requirement_id)) f.requirement_id = r.requirement_id;
    if (r.shot && *r.shot >= 1 && static_cast<std::uint64_t>(*r.shot) <= clips) f.shot = r.shot;
    const auto kind = kind_of(kSemanticKinds, r.kind);
    // A requirement alone is place enough only for requirement_unmet; other kinds need a shot or a
    // beat.
    const bool placed =
        f.shot || f.beat_id || (kind == cr::ReviewKind::requirement_unmet && f.requirement_id.has_value());
    if (!kind || zo_contracts::text::is_blank(r.detail) || !placed) {
      ++out.dropped;
      continue;
    }
    f.kind = *kind;
    f.detail = shorten(r.detail, kDetailChars);
    f.suggestion = shorten(r.suggestion, kSuggestionChars);
    out.kept.push_back(std::move(f));
  }
  return out;
}

void add_findings(cr::PlanReview& review, std::span<const zo_contracts::Clip> clips,
                  std::span<const PlacedFinding> findings) {
  for (const PlacedFinding& placed : findings) {
    const Finding& f = placed.finding;
    std::optional<std::size_t> index;
    // Cut n lies before clips[n], while shots count from 1: cut 3 gives index 3, shot 3 gives
    // index 2.
    if (f.cut) index = static_cast<std::size_t>(*f.cut);
    else if (f.shot) index = static_cast<std::size_t>(*f.shot - 1);
    // Without a matching clip the issue has no clip or time and keeps just the beat the finding
    // named.
    const zo_contracts::Clip* clip = index && *index < clips.size() ? &clips[*index] : nullptr;

    cr::ReviewIssue issue;
    issue.kind = f.kind;
    issue.beat_id = f.beat_id;
    if (clip) {
      issue.clip_id = clip->id;
      issue.at_us = clip->timeline_start_us;
      // The clip's own plan reference overrides the beat the model gave.
      if (clip->plan_ref) issue.beat_id = clip->plan_ref->beat_id;
    }
    issue.detail = f.detail;
    issue.severity = cr::ReviewSeverity::hint;
    issue.source = cr::ReviewSource::model;
    issue.frames = placed.frames;
    review.issues.push_back(std::move(issue));
    // The suggestion below needs the issue's id, which is not set here, so normalize runs after
    // each push. The id is then read from the last issue, which relies on the new one staying
    // last.
    zo_review::normalize(review);
    const cr::ReviewIssue& added = review.issues.back();

    if (f.suggestion.empty()) continue;
    cr::ReviewSuggestion s;
    // Numbered by count, so with two suggestions present the next is "s3".
    s.id = "s" + std::to_string(review.suggestions.size() + 1);
    s.issue_ids = {added.id};
    s.text = f.suggestion;
    s.beat_id = added.beat_id;
    if (added.clip_id) s.clip_ids = {*added.clip_id};
    review.suggestions.push_back(std::move(s));
  }
}

// Copies the model's issues of an earlier review into a new one, each with the first suggestion
// that names it, then the summary and the layer.
void carry_over(const cr::PlanReview& earlier, cr::PlanReview& review) {
  for (const cr::ReviewIssue& old : earlier.issues) {
    if (old.source != cr::ReviewSource::model) continue;
    cr::ReviewIssue copy = old;
    // The old id belongs to the earlier review's numbering, so the copy gets a new one through
    // normalize.
    copy.id.clear();
    review.issues.push_back(std::move(copy));
    zo_review::normalize(review);
    const std::string fresh = review.issues.back().id;
    // Looked up by the old id, which is what the earlier suggestions refer to; the copy refers to
    // the fresh one.
    const auto advice = std::find_if(earlier.suggestions.begin(), earlier.suggestions.end(), [&](const auto& s) {
      return std::find(s.issue_ids.begin(), s.issue_ids.end(), old.id) != s.issue_ids.end();
    });
    if (advice == earlier.suggestions.end()) continue;
    cr::ReviewSuggestion s;
    s.id = "s" + std::to_string(review.suggestions.size() + 1);
    s.issue_ids = {fresh};
    s.text = advice->text;
    s.clip_ids = advice->clip_ids;
    s.beat_id = advice->beat_id;
    review.suggestions.push_back(std::move(s));
  }
  review.model_review = earlier.model_review;
  const bool has_model =
      std::find(review.layers.begin(), review.layers.end(), cr::ReviewLayer::model) != review.layers.end();
  // Added only if the model layer ran in the earlier review, and not twice.
  if (zo_review::ran(earlier, cr::ReviewLayer::model) && !has_model) review.layers.push_back(cr::ReviewLayer::model);
}

}  // namespace zo_workflows::review_model
