#include "zo_workflows/creative/effect_report.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include "zo_contracts/json/record.hpp"
#include "zo_creative_agent/fill_notes.hpp"
#include "zo_creative_tools/catalog_ext.hpp"
#include "zo_search/catalog.hpp"
#include "zo_workflows/plans.hpp"

namespace zo_workflows::effect_report {

namespace json = zo_contracts::json;
using zo_contracts::MediaKind;
using zo_contracts::creative::BeatCandidate;

namespace {

// A member of an object value; null for anything else or when absent.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  return v.is_object() ? v[key] : none;
}

std::uint64_t count_of(const json::Value& v) { return v.kind() == json::Value::Kind::u64 ? v.as_u64() : 0; }

bool is_count(const json::Value& v) { return v.kind() == json::Value::Kind::u64; }

const std::string* text_of(const json::Value& v) { return v.is_string() ? &v.as_string() : nullptr; }

struct CandidateStats {
  std::uint64_t candidates = 0, photos = 0, videos = 0, read_window = 0, at_window_start = 0, no_sampled_frame = 0,
                sampled_frames_unknown = 0, same_interval_as_another = 0;
};
ZO_RECORD(CandidateStats, ZO_F(candidates), ZO_F(photos), ZO_F(videos), ZO_F(read_window), ZO_F(at_window_start),
          ZO_F(no_sampled_frame), ZO_F(sampled_frames_unknown), ZO_F(same_interval_as_another))
ZO_RECORD_DEFINE(CandidateStats)

// One search a tool call made, as its result listed it.
struct SearchRow {
  json::Value turn, tool, need, ms;
};
ZO_RECORD(SearchRow, ZO_F(turn), ZO_F(tool), ZO_F(need), ZO_F(ms))
ZO_RECORD_DEFINE(SearchRow)

// The timing and usage of one timed model turn.
struct TurnTime {
  json::Value turn;
  std::uint64_t model_ms = 0;
  std::uint64_t tools_ms = 0;
  json::Value tokens_in, tokens_out, reasoning_tokens;
};
ZO_RECORD(TurnTime, ZO_F(turn), ZO_F(model_ms), ZO_F(tools_ms), ZO_F(tokens_in), ZO_F(tokens_out),
          ZO_F(reasoning_tokens))
ZO_RECORD_DEFINE(TurnTime)

struct Kept {
  std::uint64_t beats = 0, candidates = 0;
};
ZO_RECORD(Kept, ZO_F(beats), ZO_F(candidates))
ZO_RECORD_DEFINE(Kept)

struct Chosen {
  CandidateStats recommended, alternatives;
};
ZO_RECORD(Chosen, ZO_F(recommended), ZO_F(alternatives))
ZO_RECORD_DEFINE(Chosen)

struct Coverage {
  std::uint64_t understood_videos = 0, understood_photos = 0, videos_in_candidates = 0, photos_in_candidates = 0,
                videos_recommended = 0, photos_recommended = 0;
};
ZO_RECORD(Coverage, ZO_F(understood_videos), ZO_F(understood_photos), ZO_F(videos_in_candidates),
          ZO_F(photos_in_candidates), ZO_F(videos_recommended), ZO_F(photos_recommended))
ZO_RECORD_DEFINE(Coverage)

// The totals of the transcript. The timings are null when no turn was timed.
struct RunTotals {
  std::uint64_t turns = 0, get_window_calls = 0, submit_fill_calls = 0, refused_unread_window = 0, refused_other = 0,
                elapsed_ms = 0, tokens_in = 0, tokens_out = 0;
  std::optional<double> cost = 0.0;  // null only when the sum is not finite
  std::optional<std::uint64_t> model_ms, tools_ms;
  std::optional<std::vector<TurnTime>> turn_times;
  std::optional<std::uint64_t> search_ms;
  std::optional<std::vector<SearchRow>> searches;
};
ZO_RECORD(RunTotals, ZO_F(turns), ZO_F(get_window_calls), ZO_F(submit_fill_calls), ZO_F(refused_unread_window),
          ZO_F(refused_other), ZO_F(elapsed_ms), ZO_F(tokens_in), ZO_F(tokens_out), ZO_F(cost), ZO_F(model_ms),
          ZO_F(tools_ms), ZO_F(turn_times), ZO_F(search_ms), ZO_F(searches))
ZO_RECORD_DEFINE(RunTotals)

struct Report {
  std::string prompt_version;
  std::uint64_t beats = 0, shots = 0;
  Kept kept_from_previous;
  Chosen chosen_this_run;
  std::map<std::string, std::uint64_t> program_notes;  // note category → count
  Coverage coverage;
  RunTotals run;
};
ZO_RECORD(Report, ZO_F(prompt_version), ZO_F(beats), ZO_F(shots), ZO_F(kept_from_previous), ZO_F(chosen_this_run),
          ZO_F(program_notes), ZO_F(coverage), ZO_F(run))
ZO_RECORD_DEFINE(Report)

std::string_view note_category(const json::Value& note) {
  const std::string* text = text_of(note);
  if (!text) return "other";
  namespace notes = zo_creative_agent::fill_notes;
  if (text->find(notes::kMovedIntoWindow) != std::string::npos) return "moved_into_window";
  if (text->find(notes::kIdsCompleted) != std::string::npos) return "ids_completed";
  if (text->find(notes::kOverlappingDropped) != std::string::npos) return "overlapping_dropped";
  return "other";
}

}  // namespace

json::Value effect_report(const zo_contracts::creative::ScriptFill& fill,
                          const zo_contracts::creative::PlanCatalog& catalog, const FrameTimes& frame_times,
                          const std::vector<json::Value>& transcript, std::string_view prompt_version,
                          std::uint64_t elapsed_ms) {
  std::map<std::string, const json::Value*> results;  // call id → its (latest) tool result
  for (const auto& entry : transcript)
    if (const std::string* role = text_of(at(entry, "role")); role && *role == "tool")
      if (const std::string* id = text_of(at(entry, "call_id"))) results[*id] = &entry;

  Report report;
  RunTotals& run = report.run;
  std::uint64_t model_ms = 0, tools_ms = 0, search_ms = 0;
  double cost = 0;
  bool timed = false;
  std::vector<TurnTime> turn_times;
  std::vector<SearchRow> searches;
  std::set<std::string> chosen;
  std::set<std::pair<std::string, std::string>> read;

  for (const auto& message : transcript) {
    const std::string* role = text_of(at(message, "role"));
    if (!role || *role != "assistant") continue;
    ++run.turns;
    const json::Value& usage = at(message, "usage");
    run.tokens_in += count_of(at(usage, "input"));
    run.tokens_out += count_of(at(usage, "output"));
    if (const json::Value& total = at(at(usage, "cost"), "total"); total.is_number()) cost += total.number();

    std::uint64_t turn_tools_ms = 0;
    const json::Value& calls = at(message, "tool_calls");
    if (calls.is_array())
      for (const auto& call : calls.as_array()) {
        const json::Value* result = nullptr;
        if (const std::string* id = text_of(at(call, "id")))
          if (auto it = results.find(*id); it != results.end()) result = it->second;
        bool refused = false;
        if (result) {
          turn_tools_ms += count_of(at(*result, "ms"));
          if (const json::Value& list = at(*result, "searches"); list.is_array())
            for (const auto& search : list.as_array()) {
              searches.push_back({at(message, "turn"), at(call, "name"), at(search, "need"), at(search, "ms")});
              search_ms += count_of(at(search, "ms"));
            }
          const json::Value& error = at(*result, "is_error");
          refused = error.is_bool() && error.as_bool();
        }
        const std::string* name = text_of(at(call, "name"));
        if (!name) continue;
        const std::string* reply = result ? text_of(at(*result, "text")) : nullptr;
        if (*name == "submit_fill") {
          ++run.submit_fill_calls;
          if (!result) continue;
          if (refused) {
            if (reply && reply->find(zo_creative_agent::fill_notes::kUnreadWindow) != std::string::npos) ++run.refused_unread_window;
            else ++run.refused_other;
            continue;
          }
          if (const json::Value& beats = at(at(call, "arguments"), "beats"); beats.is_array())
            for (const auto& beat : beats.as_array())
              if (const std::string* id = text_of(at(beat, "beat_id"))) chosen.insert(*id);
          if (reply)
            if (auto parsed = json::parse_value(*reply))
              if (const json::Value& adjusted = at(*parsed, "adjusted"); adjusted.is_array())
                for (const auto& note : adjusted.as_array()) ++report.program_notes[std::string(note_category(note))];
        } else if (*name == "get_window") {
          ++run.get_window_calls;
          if (!result || refused || !reply) continue;
          if (auto parsed = json::parse_value(*reply)) {
            const std::string* asset = text_of(at(*parsed, "asset_id"));
            const std::string* window = text_of(at(at(*parsed, "window"), "id"));
            if (asset && window) read.emplace(*asset, *window);
          }
        }
      }

    if (const json::Value& ms = at(message, "model_ms"); is_count(ms)) {
      timed = true;
      model_ms += ms.as_u64();
      tools_ms += turn_tools_ms;
      turn_times.push_back({at(message, "turn"), ms.as_u64(), turn_tools_ms, at(usage, "input"), at(usage, "output"),
                            at(usage, "reasoning")});
    }
  }

  CandidateStats& recommended = report.chosen_this_run.recommended;
  CandidateStats& alternatives = report.chosen_this_run.alternatives;
  std::set<std::string> kept_beats, in_candidates, in_recommended;
  std::set<std::string> beat_ids;
  for (const auto& slot : fill.beats) {
    beat_ids.insert(slot.beat_id);
    auto is_recommended = [&](const BeatCandidate& c) { return slot.recommended && c.id == *slot.recommended; };
    std::vector<const BeatCandidate*> ordered;
    for (const auto& c : slot.candidates) ordered.push_back(&c);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const BeatCandidate* a, const BeatCandidate* b) { return is_recommended(*a) && !is_recommended(*b); });

    if (!chosen.contains(slot.beat_id)) {
      kept_beats.insert(slot.beat_id);
      report.kept_from_previous.candidates += ordered.size();
      for (const auto* c : ordered) {
        in_candidates.insert(c->asset_id);
        if (is_recommended(*c)) in_recommended.insert(c->asset_id);
      }
      continue;
    }
    std::set<std::pair<std::int64_t, std::int64_t>> intervals;
    for (const auto* c : ordered) {
      in_candidates.insert(c->asset_id);
      const bool top = is_recommended(*c);
      if (top) in_recommended.insert(c->asset_id);
      CandidateStats& stats = top ? recommended : alternatives;
      ++stats.candidates;
      auto found = zo_creative_tools::PlanCatalogExt::window(catalog, c->asset_id, c->window_id);
      if (!found) continue;
      if (found->asset->kind == MediaKind::image) {
        ++stats.photos;
        continue;
      }
      ++stats.videos;
      if (read.contains({c->asset_id, c->window_id})) ++stats.read_window;
      if (c->source_in_us == found->window->range.start_us) ++stats.at_window_start;
      auto times = frame_times.find(c->asset_id);
      if (times != frame_times.end() && !times->second.empty()) {
        const bool inside = std::any_of(times->second.begin(), times->second.end(), [&](std::int64_t t) {
          return c->source_in_us <= t && t <= c->source_out_us;
        });
        if (!inside) ++stats.no_sampled_frame;
      } else {
        ++stats.sampled_frames_unknown;
      }
      if (!intervals.emplace(c->source_in_us, c->source_out_us).second) ++stats.same_interval_as_another;
    }
  }

  Coverage& coverage = report.coverage;
  for (const auto& asset : catalog.assets) {
    const bool photo = asset.kind == MediaKind::image;
    (photo ? coverage.understood_photos : coverage.understood_videos) += 1;
    if (in_candidates.contains(asset.asset_id))
      (photo ? coverage.photos_in_candidates : coverage.videos_in_candidates) += 1;
    if (in_recommended.contains(asset.asset_id))
      (photo ? coverage.photos_recommended : coverage.videos_recommended) += 1;
  }

  report.prompt_version = prompt_version;
  report.beats = beat_ids.size();
  report.shots = fill.beats.size();
  report.kept_from_previous.beats = kept_beats.size();
  run.elapsed_ms = elapsed_ms;
  run.cost = cost;
  if (timed) {
    run.model_ms = model_ms;
    run.tools_ms = tools_ms;
    run.turn_times = std::move(turn_times);
    run.search_ms = search_ms;
    run.searches = std::move(searches);
  }
  // Integers, texts, generic values and an optional float: the conversion cannot fail.
  return json::value_of(report);
}

FrameTimes frame_times(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                       const zo_contracts::creative::ScriptFill& fill) {
  std::set<std::string> used;
  for (const auto& slot : fill.beats)
    for (const auto& c : slot.candidates) used.insert(c.asset_id);
  FrameTimes out;
  for (const auto& asset : project.assets) {
    if (!used.contains(asset.id) || out.contains(asset.id)) continue;
    auto loaded = zo_search::catalog::load_visual(asset, files);
    if (!loaded) continue;
    std::vector<std::int64_t> times;
    for (const auto& e : loaded->result.evidence) times.push_back(e.sample.source_time_us);
    std::sort(times.begin(), times.end());
    out.emplace(asset.id, std::move(times));
  }
  return out;
}

void record_effect_report(const std::filesystem::path& plan_folder, const json::Value& report,
                          const zo_observability::RunLog& log) {
  if (auto written = plans::write_value(plan_folder / "effect-report.json", report); !written)
    std::fprintf(stderr, "effect report not written: %s\n", written.error().to_string().c_str());
  if (auto logged = log.event("creative_effect_report", 0.9, report); !logged)
    std::fprintf(stderr, "effect report event not written: %s\n", logged.error().to_string().c_str());
}

}  // namespace zo_workflows::effect_report
