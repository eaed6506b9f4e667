/*
 * Measures what a fill contains and how the agent run produced it, as one JSON report.
 * effect_report reads the transcript first, to learn which beats were submitted, which windows
 * were read and what the turns cost. It then walks the fill, where those sets decide which shots
 * count as chosen in this run and which as kept, and the asset ids met there give the coverage of
 * the catalog. frame_times has to run first, since its table of sampled frame times is an input.
 * record_effect_report takes the finished value to the plan folder and the run log.
 */
#include "zo_workflows/creative/effect_report.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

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
  // The fallback is returned by reference, so it must outlive the call. A null is not an object
  // either, so lookups nest without a check at each level, as in at(at(usage, "cost"), "total").
  static const json::Value none;
  return v.is_object() ? v[key] : none;
}

// A missing or non-u64 value adds zero to a sum. Code that must tell an absent count from a real
// zero asks is_count instead.
std::uint64_t count_of(const json::Value& v) { return v.kind() == json::Value::Kind::u64 ? v.as_u64() : 0; }

bool is_count(const json::Value& v) { return v.kind() == json::Value::Kind::u64; }

// Points into the value itself, so the result is usable only as long as that value lives.
const std::string* text_of(const json::Value& v) { return v.is_string() ? &v.as_string() : nullptr; }

// Tallies for one group of candidates. photos plus videos can be lower than candidates, because a
// candidate whose window is not found in the catalog counts in candidates alone. The fields after
// videos are counted for videos only.
struct CandidateStats {
  std::uint64_t candidates = 0, photos = 0, videos = 0, read_window = 0, at_window_start = 0, no_sampled_frame = 0,
                sampled_frames_unknown = 0, same_interval_as_another = 0;

  json::Value value() const {
    json::Value v = json::Value::object();
    v.set("candidates", candidates);
    v.set("photos", photos);
    v.set("videos", videos);
    v.set("read_window", read_window);
    v.set("at_window_start", at_window_start);
    v.set("no_sampled_frame", no_sampled_frame);
    v.set("sampled_frames_unknown", sampled_frames_unknown);
    v.set("same_interval_as_another", same_interval_as_another);
    return v;
  }
};

// Sorts a note by fixed phrases in its text, and the first phrase that matches wins. The phrases
// have to stay in step with the wording of the notes, or the counts drift into "other", which also
// takes values that are not strings.
std::string_view note_category(const json::Value& note) {
  const std::string* text = text_of(note);
  if (!text) return "other";
  if (text->find("已移进窗口") != std::string::npos) return "moved_into_window";
  if (text->find("补全为") != std::string::npos) return "ids_completed";
  if (text->find("区间重叠") != std::string::npos) return "overlapping_dropped";
  return "other";
}

}  // namespace

// Missing or malformed transcript fields are skipped or counted as zero, so an incomplete
// transcript still gives a report instead of an error.
json::Value effect_report(const zo_contracts::creative::ScriptFill& fill,
                          const zo_contracts::creative::PlanCatalog& catalog, const FrameTimes& frame_times,
                          const std::vector<json::Value>& transcript, std::string_view prompt_version,
                          std::uint64_t elapsed_ms) {
  std::map<std::string, const json::Value*> results;  // call id → its (latest) tool result
  // Collected before the main pass, so a call finds its result wherever that stands in the
  // transcript. The pointers refer to entries of transcript itself.
  for (const auto& entry : transcript)
    if (const std::string* role = text_of(at(entry, "role")); role && *role == "tool")
      if (const std::string* id = text_of(at(entry, "call_id"))) results[*id] = &entry;

  std::uint64_t turns = 0, get_window_calls = 0, submit_fill_calls = 0, refused_unread_window = 0, refused_other = 0,
                tokens_in = 0, tokens_out = 0, model_ms = 0, tools_ms = 0, search_ms = 0;
  double cost = 0;
  bool timed = false;
  json::Value turn_times = json::Value::array();
  json::Value searches = json::Value::array();
  // Beats named in accepted submit_fill calls. A slot of the fill whose beat is missing here
  // counts as kept from the previous plan.
  std::set<std::string> chosen;
  std::set<std::pair<std::string, std::string>> read;
  std::map<std::string, std::uint64_t> notes;

  for (const auto& message : transcript) {
    const std::string* role = text_of(at(message, "role"));
    if (!role || *role != "assistant") continue;
    ++turns;
    const json::Value& usage = at(message, "usage");
    tokens_in += count_of(at(usage, "input"));
    tokens_out += count_of(at(usage, "output"));
    if (const json::Value& total = at(at(usage, "cost"), "total"); total.is_number()) cost += total.number();

    std::uint64_t turn_tools_ms = 0;
    const json::Value& calls = at(message, "tool_calls");
    if (calls.is_array())
      for (const auto& call : calls.as_array()) {
        // Stays null when the call has no id or the transcript holds no result for it; such a call
        // then counts as neither refused nor accepted.
        const json::Value* result = nullptr;
        if (const std::string* id = text_of(at(call, "id")))
          if (auto it = results.find(*id); it != results.end()) result = it->second;
        bool refused = false;
        if (result) {
          // Time and searches are added before the name is checked, so a call without a name still
          // counts towards them.
          turn_tools_ms += count_of(at(*result, "ms"));
          if (const json::Value& list = at(*result, "searches"); list.is_array())
            for (const auto& search : list.as_array()) {
              json::Value row = json::Value::object();
              row.set("turn", at(message, "turn"));
              row.set("tool", at(call, "name"));
              row.set("need", at(search, "need"));
              row.set("ms", at(search, "ms"));
              searches.push(std::move(row));
              search_ms += count_of(at(search, "ms"));
            }
          const json::Value& error = at(*result, "is_error");
          refused = error.is_bool() && error.as_bool();
        }
        const std::string* name = text_of(at(call, "name"));
        if (!name) continue;
        const std::string* reply = result ? text_of(at(*result, "text")) : nullptr;
        if (*name == "submit_fill") {
          ++submit_fill_calls;
          if (!result) continue;
          if (refused) {
            // The phrase says that the window was not yet viewed with get_window. Refusals are
            // told apart by this text alone, so a reworded message would be counted under
            // refused_other.
            if (reply && reply->find("还没用 get_window 看过") != std::string::npos) ++refused_unread_window;
            else ++refused_other;
            continue;
          }
          // The beat ids come from the arguments of the accepted call, not from its reply. A beat
          // submitted twice is held once.
          if (const json::Value& beats = at(at(call, "arguments"), "beats"); beats.is_array())
            for (const auto& beat : beats.as_array())
              if (const std::string* id = text_of(at(beat, "beat_id"))) chosen.insert(*id);
          if (reply)
            if (auto parsed = json::parse_value(*reply))
              if (const json::Value& adjusted = at(*parsed, "adjusted"); adjusted.is_array())
                for (const auto& note : adjusted.as_array()) ++notes[std::string(note_category(note))];
        } else if (*name == "get_window") {
          ++get_window_calls;
          // Only an answered, unrefused call whose reply names both the asset and the window marks
          // that window as read.
          if (!result || refused || !reply) continue;
          if (auto parsed = json::parse_value(*reply)) {
            const std::string* asset = text_of(at(*parsed, "asset_id"));
            const std::string* window = text_of(at(at(*parsed, "window"), "id"));
            if (asset && window) read.emplace(*asset, *window);
          }
        }
      }

    // A turn without a u64 model_ms gets no row, and its tool time stays out of tools_ms, so both
    // totals cover the same turns.
    if (const json::Value& ms = at(message, "model_ms"); is_count(ms)) {
      timed = true;
      model_ms += ms.as_u64();
      tools_ms += turn_tools_ms;
      json::Value row = json::Value::object();
      row.set("turn", at(message, "turn"));
      row.set("model_ms", ms);
      row.set("tools_ms", turn_tools_ms);
      row.set("tokens_in", at(usage, "input"));
      row.set("tokens_out", at(usage, "output"));
      row.set("reasoning_tokens", at(usage, "reasoning"));
      turn_times.push(std::move(row));
    }
  }

  CandidateStats recommended, alternatives;
  std::set<std::string> kept_beats, in_candidates, in_recommended;
  std::uint64_t kept_candidates = 0;
  std::set<std::string> beat_ids;
  for (const auto& slot : fill.beats) {
    beat_ids.insert(slot.beat_id);
    auto is_recommended = [&](const BeatCandidate& c) { return slot.recommended && c.id == *slot.recommended; };
    std::vector<const BeatCandidate*> ordered;
    for (const auto& c : slot.candidates) ordered.push_back(&c);
    // Puts the recommended candidate first and keeps the order of the rest: a, b, c with b
    // recommended becomes b, a, c. If a and b share an interval, the repeat is then charged to a,
    // among the alternatives.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const BeatCandidate* a, const BeatCandidate* b) { return is_recommended(*a) && !is_recommended(*b); });

    // A kept slot adds to the coverage sets but not to the candidate statistics, which describe
    // this run's choices alone.
    if (!chosen.contains(slot.beat_id)) {
      kept_beats.insert(slot.beat_id);
      kept_candidates += ordered.size();
      for (const auto* c : ordered) {
        in_candidates.insert(c->asset_id);
        if (is_recommended(*c)) in_recommended.insert(c->asset_id);
      }
      continue;
    }
    // Starts empty for each slot, so equal intervals in different slots are not counted as
    // repeats.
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
      // No entry, or an empty one, means the frames are unknown, which is counted apart from a
      // clip that misses them all. Both ends are included: a clip from 2000000 to 4000000 with
      // frames at 1000000 and 4000000 has a frame inside.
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

  std::uint64_t videos = 0, photos = 0, videos_in = 0, photos_in = 0, videos_top = 0, photos_top = 0;
  // Counts assets, not uses: a video recommended in three slots adds one to videos_recommended.
  for (const auto& asset : catalog.assets) {
    const bool photo = asset.kind == MediaKind::image;
    (photo ? photos : videos) += 1;
    if (in_candidates.contains(asset.asset_id)) (photo ? photos_in : videos_in) += 1;
    if (in_recommended.contains(asset.asset_id)) (photo ? photos_top : videos_top) += 1;
  }

  json::Value report = json::Value::object();
  report.set("prompt_version", prompt_version);
  // Several slots can share a beat id, so three slots over two beats give beats 2 and shots 3.
  report.set("beats", beat_ids.size());
  report.set("shots", fill.beats.size());
  json::Value kept = json::Value::object();
  kept.set("beats", kept_beats.size());
  kept.set("candidates", kept_candidates);
  report.set("kept_from_previous", std::move(kept));
  json::Value chosen_stats = json::Value::object();
  chosen_stats.set("recommended", recommended.value());
  chosen_stats.set("alternatives", alternatives.value());
  report.set("chosen_this_run", std::move(chosen_stats));
  json::Value note_counts = json::Value::object();
  // Only categories that occurred appear; a missing one means zero notes of that kind.
  for (const auto& [category, n] : notes) note_counts.set(category, n);
  report.set("program_notes", std::move(note_counts));
  json::Value coverage = json::Value::object();
  coverage.set("understood_videos", videos);
  coverage.set("understood_photos", photos);
  coverage.set("videos_in_candidates", videos_in);
  coverage.set("photos_in_candidates", photos_in);
  coverage.set("videos_recommended", videos_top);
  coverage.set("photos_recommended", photos_top);
  report.set("coverage", std::move(coverage));
  json::Value run = json::Value::object();
  run.set("turns", turns);
  run.set("get_window_calls", get_window_calls);
  run.set("submit_fill_calls", submit_fill_calls);
  run.set("refused_unread_window", refused_unread_window);
  run.set("refused_other", refused_other);
  run.set("elapsed_ms", elapsed_ms);
  run.set("tokens_in", tokens_in);
  run.set("tokens_out", tokens_out);
  run.set("cost", cost);
  // Null means that no turn carried a model time, where 0 would read as a measurement. The
  // searches gathered on the way are dropped in that case too.
  run.set("model_ms", timed ? json::Value(model_ms) : json::Value());
  run.set("tools_ms", timed ? json::Value(tools_ms) : json::Value());
  run.set("turn_times", timed ? std::move(turn_times) : json::Value());
  run.set("search_ms", timed ? json::Value(search_ms) : json::Value());
  run.set("searches", timed ? std::move(searches) : json::Value());
  report.set("run", std::move(run));
  return report;
}

// Loads the visual results of the assets the fill uses, not of the whole project. An asset whose
// results cannot be loaded gets no entry, which effect_report counts under sampled_frames_unknown.
FrameTimes frame_times(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                       const zo_contracts::creative::ScriptFill& fill) {
  std::set<std::string> used;
  for (const auto& slot : fill.beats)
    for (const auto& c : slot.candidates) used.insert(c.asset_id);
  FrameTimes out;
  for (const auto& asset : project.assets) {
    // The second test keeps the first entry when an asset id occurs twice in the project, and
    // saves loading it again.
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

// Returns nothing on purpose of its two writes: each failure goes to stderr alone, a failed file
// write does not prevent the log event, and the caller carries on.
void record_effect_report(const std::filesystem::path& plan_folder, const json::Value& report,
                          const zo_observability::RunLog& log) {
  if (auto written = plans::write_value(plan_folder / "effect-report.json", report); !written)
    std::fprintf(stderr, "effect report not written: %s\n", written.error().to_string().c_str());
  if (auto logged = log.event("creative_effect_report", 0.9, report); !logged)
    std::fprintf(stderr, "effect report event not written: %s\n", logged.error().to_string().c_str());
}

}  // namespace zo_workflows::effect_report
