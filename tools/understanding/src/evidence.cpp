#include "zo_understanding/evidence.hpp"

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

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
  json::Value cuts = json::Value::array();
  for (const auto& shot : r.shots)
    if (in.shot_start(shot.range.start_us)) cuts.push(shot.range.start_us);
  std::optional<double> best;
  for (const auto& point : r.changes) {
    if (!in.point(point.source_time_us)) continue;
    const auto it = point.values.find("lavfi.scd.score");
    if (it == point.values.end() || std::isnan(it->second)) continue;
    if (!best || it->second > *best) best = it->second;
  }
  json::Value values = json::Value::object();
  values.set("cuts_us", std::move(cuts));
  values.set("max_scene_score", best ? json::Value(*best) : json::Value());
  return values;
}

json::Value quality_values(const an::QualityResult& r, const Membership& in) {
  json::Value issues = json::Value::array();
  for (const auto& issue : r.issues)
    if (in.range(issue.range)) issues.push(issue_value(issue));
  json::Value values = json::Value::object();
  values.set("issues", std::move(issues));
  return values;
}

json::Value audio_values(const an::AudioResult& r, const Membership& in) {
  json::Value silence = json::Value::array();
  for (const auto& range : r.silence)
    if (in.range(range)) {
      json::Value item = json::Value::object();
      item.set("end_us", range.end_us);
      item.set("start_us", range.start_us);
      silence.push(std::move(item));
    }
  json::Value values = json::Value::object();
  values.set("silence", std::move(silence));
  return values;
}

json::Value person_values(const an::PersonResult& r, const Membership& in, const std::vector<VisualFrameEvidence>& frames) {
  json::Value observations = json::Value::array();
  for (const auto& face : r.observations) {
    if (!in.point(face.source_time_us)) continue;
    const VisualFrameEvidence* frame = nullptr;
    for (const auto& f : frames)
      if (f.sample.source_time_us == face.source_time_us) {
        frame = &f;
        break;
      }
    json::Value item = json::Value::object();
    item.set("id", face.id);
    item.set("source_time_us", face.source_time_us);
    item.set("score", face.score);
    item.set("frame_id", frame ? json::Value(frame->id) : json::Value());
    if (frame) {
      json::Value bbox = json::Value::array();
      for (float x : face.bbox) bbox.push(x);
      item.set("bbox", std::move(bbox));
    } else {
      item.set("bbox", nullptr);
    }
    observations.push(std::move(item));
  }
  json::Value values = json::Value::object();
  values.set("observations", std::move(observations));
  return values;
}

json::Value shake_values(const an::ShakeResult& r, const Membership& in) {
  json::Value segments = json::Value::array();
  for (const auto& segment : r.segments)
    if (in.range(segment.range)) segments.push(segment_value(segment));
  std::size_t seconds = 0, shaking = 0;
  double max_swing = 0.0;
  for (const auto& second : r.seconds) {
    if (!in.range(second.range)) continue;
    ++seconds;
    if (second.shaking) ++shaking;
    if (second.swing_pct > max_swing) max_swing = second.swing_pct;  // NaN never wins
  }
  json::Value values = json::Value::object();
  values.set("segments", std::move(segments));
  values.set("shaking_ratio", seconds ? static_cast<double>(shaking) / static_cast<double>(seconds) : 0.0);
  values.set("max_swing_pct", max_swing);
  return values;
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
  json::Value groups = json::Value::array();
  for (const auto& group : result->groups) {
    json::Value observations = json::Value::array();
    for (const auto& member : group.members) {
      if (member.asset_id != asset.id || !in.point(member.source_time_us)) continue;
      json::Value item = json::Value::object();
      item.set("observation_id", member.id);
      item.set("source_time_us", member.source_time_us);
      observations.push(std::move(item));
    }
    if (observations.as_array().empty()) continue;
    json::Value item = json::Value::object();
    item.set("group_id", group.id);
    item.set("group_run_id", document.run_id);
    item.set("observations", std::move(observations));
    groups.push(std::move(item));
  }
  json::Value values = json::Value::object();
  values.set("groups", std::move(groups));
  return entry("local-person-groups", reference, document, window, std::move(values));
}

}  // namespace zo_understanding
