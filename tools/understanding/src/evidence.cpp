#include "zo_understanding/evidence.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_understanding {

using zo_contracts::MediaAsset;
using zo_contracts::MediaKind;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisDocument;
using zo_contracts::analysis::AnalysisReference;
using zo_contracts::analysis::AnalysisTool;
using zo_contracts::analysis::SourceSignature;
using zo_contracts::analysis::TimeRange;
using zo_contracts::visual::VisualFrameEvidence;
using zo_contracts::visual::VisualLocalEvidence;
namespace json = zo_contracts::json;
namespace an = zo_contracts::analysis;

namespace {

// Which items of a result belong to a window. Items are taken whole, never clipped.
struct Membership {
  TimeRange window;
  bool photo = false;

  bool range(const TimeRange& r) const {
    if (photo) return r.start_us == 0 && window.start_us == 0;
    return r.start_us < window.end_us && window.start_us < r.end_us;
  }
  bool point(std::int64_t t) const { return photo ? t == 0 : window.start_us <= t && t < window.end_us; }
  bool shot_start(std::int64_t t) const { return !photo && t > 0 && point(t); }
};

SourceSignature signature(const MediaAsset& asset) { return {asset.source_size, asset.source_modified_ms}; }

// The values of each summary. A number that may not be finite is optional: null when it is not.
struct TemporalValues {
  std::vector<std::int64_t> cuts_us;
  std::optional<double> max_scene_score;
};
ZO_RECORD(TemporalValues, ZO_F(cuts_us), ZO_F(max_scene_score))
ZO_RECORD_DEFINE(TemporalValues)

struct QualityValues {
  std::vector<json::Value> issues;
};
ZO_RECORD(QualityValues, ZO_F(issues))
ZO_RECORD_DEFINE(QualityValues)

struct AudioValues {
  std::vector<TimeRange> silence;
};
ZO_RECORD(AudioValues, ZO_F(silence))
ZO_RECORD_DEFINE(AudioValues)

// A face of the window; its box only when a frame of the window shows it.
struct FaceSeen {
  std::optional<std::array<std::optional<float>, 4>> bbox;
  std::optional<std::string> frame_id;
  std::string id;
  std::optional<float> score;
  std::int64_t source_time_us = 0;
};
ZO_RECORD(FaceSeen, ZO_F(bbox), ZO_F(frame_id), ZO_F(id), ZO_F(score), ZO_F(source_time_us))
ZO_RECORD_DEFINE(FaceSeen)

struct PersonValues {
  std::vector<FaceSeen> observations;
};
ZO_RECORD(PersonValues, ZO_F(observations))
ZO_RECORD_DEFINE(PersonValues)

struct ShakeValues {
  std::optional<double> max_swing_pct;
  std::vector<json::Value> segments;
  double shaking_ratio = 0;
};
ZO_RECORD(ShakeValues, ZO_F(max_swing_pct), ZO_F(segments), ZO_F(shaking_ratio))
ZO_RECORD_DEFINE(ShakeValues)

struct GroupObservation {
  std::string observation_id;
  std::int64_t source_time_us = 0;
};
ZO_RECORD(GroupObservation, ZO_F(observation_id), ZO_F(source_time_us))
ZO_RECORD_DEFINE(GroupObservation)

struct GroupSeen {
  std::string group_id;
  std::string group_run_id;
  std::vector<GroupObservation> observations;
};
ZO_RECORD(GroupSeen, ZO_F(group_id), ZO_F(group_run_id), ZO_F(observations))
ZO_RECORD_DEFINE(GroupSeen)

struct GroupsValues {
  std::vector<GroupSeen> groups;
};
ZO_RECORD(GroupsValues, ZO_F(groups))
ZO_RECORD_DEFINE(GroupsValues)

// A record in its JSON form with every non-finite number written as null (the record writer
// itself refuses them).
template <class R>
json::Value record_value(R copy, std::initializer_list<std::pair<const char*, double R::*>> numbers) {
  std::vector<const char*> nulls;
  for (const auto& [key, member] : numbers)
    if (!std::isfinite(copy.*member)) {
      copy.*member = 0;
      nulls.push_back(key);
    }
  auto v = zo_contracts::to_json_value(copy);
  if (!v) return json::Value();
  for (const char* key : nulls) v->set(key, nullptr);
  return std::move(*v);
}

json::Value issue_value(an::QualityIssue issue) {
  if (issue.value && !std::isfinite(*issue.value)) issue.value.reset();
  return record_value(std::move(issue), {{"threshold", &an::QualityIssue::threshold}});
}

json::Value segment_value(const an::ShakeSegment& segment) {
  return record_value(segment, {{"mean_swing_pct", &an::ShakeSegment::mean_swing_pct},
                                {"peak_swing_pct", &an::ShakeSegment::peak_swing_pct},
                                {"mean_crossings", &an::ShakeSegment::mean_crossings}});
}

json::Value temporal_values(const an::TemporalResult& r, const Membership& in) {
  TemporalValues out;
  for (const auto& shot : r.shots)
    if (in.shot_start(shot.range.start_us)) out.cuts_us.push_back(shot.range.start_us);
  std::optional<double>& best = out.max_scene_score;
  for (const auto& point : r.changes) {
    if (!in.point(point.source_time_us)) continue;
    const auto it = point.values.find("lavfi.scd.score");
    if (it == point.values.end() || std::isnan(it->second)) continue;
    if (!best || it->second > *best) best = it->second;
  }
  return json::value_of(out);
}

json::Value quality_values(const an::QualityResult& r, const Membership& in) {
  QualityValues out;
  for (const auto& issue : r.issues)
    if (in.range(issue.range)) out.issues.push_back(issue_value(issue));
  return json::value_of(out);
}

json::Value audio_values(const an::AudioResult& r, const Membership& in) {
  AudioValues out;
  for (const auto& range : r.silence)
    if (in.range(range)) out.silence.push_back(range);
  return json::value_of(out);
}

json::Value person_values(const an::PersonResult& r, const Membership& in, const std::vector<VisualFrameEvidence>& frames) {
  PersonValues out;
  for (const auto& face : r.observations) {
    if (!in.point(face.source_time_us)) continue;
    const VisualFrameEvidence* frame = nullptr;
    for (const auto& f : frames)
      if (f.sample.source_time_us == face.source_time_us) {
        frame = &f;
        break;
      }
    FaceSeen& seen = out.observations.emplace_back(FaceSeen{std::nullopt, std::nullopt, face.id, face.score,
                                                             face.source_time_us});
    if (frame) {
      seen.frame_id = frame->id;
      seen.bbox.emplace();
      for (std::size_t i = 0; i < face.bbox.size(); ++i) (*seen.bbox)[i] = face.bbox[i];
    }
  }
  return json::value_of(out);
}

json::Value shake_values(const an::ShakeResult& r, const Membership& in) {
  ShakeValues out;
  for (const auto& segment : r.segments)
    if (in.range(segment.range)) out.segments.push_back(segment_value(segment));
  std::size_t seconds = 0, shaking = 0;
  double max_swing = 0.0;
  for (const auto& second : r.seconds) {
    if (!in.range(second.range)) continue;
    ++seconds;
    if (second.shaking) ++shaking;
    if (second.swing_pct > max_swing) max_swing = second.swing_pct;  // NaN never wins
  }
  out.shaking_ratio = seconds ? static_cast<double>(shaking) / static_cast<double>(seconds) : 0.0;
  out.max_swing_pct = max_swing;
  return json::value_of(out);
}

VisualLocalEvidence entry(std::string id, const AnalysisReference& reference, const AnalysisDocument& document,
                          const TimeRange& window, json::Value values) {
  return {std::move(id), reference.tool, document.run_id, reference.result_path, window, std::move(values)};
}

}  // namespace

Result<std::optional<VisualLocalEvidence>> summarize(const MediaAsset& asset, const TimeRange& window,
                                                     const AnalysisReference& reference,
                                                     const AnalysisDocument& document,
                                                     const std::vector<VisualFrameEvidence>& frames) {
  const SourceSignature current = signature(asset);
  if (document.asset_id != asset.id || document.source != current || reference.source != current ||
      reference.tool != document.tool || reference.run_id != document.run_id ||
      reference.parameters != document.parameters)
    return std::unexpected(ToolError("source_changed", "本地分析结果与当前素材或引用不匹配"));

  const Membership in{window, asset.info.kind == MediaKind::image};
  const AnalysisTool kind = document.data.kind();
  const bool same = kind == reference.tool;
  const auto made = [&](json::Value values) -> Result<std::optional<VisualLocalEvidence>> {
    return entry("local-" + std::string(an::tool_name(reference.tool)), reference, document, window,
                 std::move(values));
  };
  const auto wrong_kind = [] {
    return std::unexpected(ToolError("invalid_analysis", "本地分析类型与引用不匹配"));
  };
  switch (kind) {
    case AnalysisTool::temporal: {
      const auto& r = *document.data.get<an::TemporalResult>();
      if (!same || !r.applicable) return std::nullopt;
      return made(temporal_values(r, in));
    }
    case AnalysisTool::audio: {
      const auto& r = *document.data.get<an::AudioResult>();
      if (!same || !r.applicable) return std::nullopt;
      return made(audio_values(r, in));
    }
    case AnalysisTool::shake: {
      const auto& r = *document.data.get<an::ShakeResult>();
      if (!same || !r.applicable) return std::nullopt;
      return made(shake_values(r, in));
    }
    case AnalysisTool::quality:
      if (!same) return wrong_kind();
      return made(quality_values(*document.data.get<an::QualityResult>(), in));
    case AnalysisTool::person:
      if (!same) return wrong_kind();
      return made(person_values(*document.data.get<an::PersonResult>(), in, frames));
    case AnalysisTool::person_groups:
    case AnalysisTool::visual:
      break;
  }
  return wrong_kind();
}

Result<VisualLocalEvidence> summarize_groups(const MediaAsset& asset, const TimeRange& window,
                                             const AnalysisReference& reference, const AnalysisDocument& document) {
  const auto fail = [](const char* code, const char* message) {
    return std::unexpected(ToolError(code, message));
  };
  if (document.asset_id || document.tool != AnalysisTool::person_groups ||
      reference.tool != AnalysisTool::person_groups || reference.run_id != document.run_id ||
      reference.parameters != document.parameters)
    return fail("invalid_analysis", "人物分组引用无效");
  const json::Value* inputs = document.parameters.find("inputs");
  if (!inputs || !inputs->is_array()) return fail("invalid_analysis", "人物分组缺少来源引用");

  const AnalysisReference* person = nullptr;
  for (const auto& r : asset.analyses)
    if (r.tool == AnalysisTool::person) {
      person = &r;
      break;
    }
  if (!person) return fail("source_changed", "素材没有当前人物分析");
  if (person->source != signature(asset)) return fail("source_changed", "人物分析的原片签名已变化");

  const auto person_value = zo_contracts::to_json_value(*person);
  bool grouped = false;
  for (const auto& input : inputs->as_array()) {
    const json::Value* id = input.find("asset_id");
    const json::Value* ref = input.find("reference");
    if (id && id->is_string() && id->as_string() == asset.id && ref && person_value && *ref == *person_value) {
      grouped = true;
      break;
    }
  }
  if (!grouped) return fail("source_changed", "人物分组与当前人物分析不匹配");
  const auto* result = document.data.get<an::PersonGroupsResult>();
  if (!result) return fail("invalid_analysis", "人物分组结果类型无效");

  const Membership in{window, asset.info.kind == MediaKind::image};
  GroupsValues out;
  for (const auto& group : result->groups) {
    std::vector<GroupObservation> observations;
    for (const auto& member : group.members)
      if (member.asset_id == asset.id && in.point(member.source_time_us))
        observations.push_back({member.id, member.source_time_us});
    if (observations.empty()) continue;
    out.groups.push_back({group.id, document.run_id, std::move(observations)});
  }
  return entry("local-person-groups", reference, document, window, json::value_of(out));
}

}  // namespace zo_understanding
