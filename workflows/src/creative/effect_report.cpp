/*
 * Condenses a script fill and the transcript of its run into a JSON report of counts, times and
 * cost. The transcript is walked first, because candidate_checks needs the beats that accepted
 * fills chose and the windows that were read; coverage_of then uses the asset sets that
 * candidate_checks collects. Transcript values of an unexpected type count as absent instead of
 * failing the report. frame_times supplies the sampled moments the checks compare with, and
 * record_effect_report stores the result, printing its failures instead of returning them.
 */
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
  // Static, because the function returns a reference and needs a null value that outlives the
  // call. That also lets calls be nested: at(at(usage, "cost"), "total") is null if either step
  // finds nothing.
  static const json::Value none;
  return v.is_object() ? v[key] : none;
}

// Only unsigned integers count; a float, a text or null adds 0 to a sum.
std::uint64_t count_of(const json::Value& v) { return v.kind() == json::Value::Kind::u64 ? v.as_u64() : 0; }

// Needed beside count_of, which cannot tell a recorded 0 from no value. turn uses it to decide
// whether a turn was timed.
bool is_count(const json::Value& v) { return v.kind() == json::Value::Kind::u64; }

// The pointer leads into v itself and is good only as long as v is.
const std::string* text_of(const json::Value& v) { return v.is_string() ? &v.as_string() : nullptr; }

struct CandidateStats {
  // photos and videos split the candidates whose window the catalog has: 10 candidates with 3
  // photos and 6 videos leave one whose window was not found. The counters after videos concern
  // videos alone.
  std::uint64_t candidates = 0, photos = 0, videos = 0, read_window = 0, at_window_start = 0, no_sampled_frame = 0,
                sampled_frames_unknown = 0, same_interval_as_another = 0;
};
ZO_RECORD(CandidateStats, ZO_F(candidates), ZO_F(photos), ZO_F(videos), ZO_F(read_window), ZO_F(at_window_start),
          ZO_F(no_sampled_frame), ZO_F(sampled_frames_unknown), ZO_F(same_interval_as_another))
ZO_RECORD_DEFINE(CandidateStats)

// One search a tool call made, as its result listed it.
struct SearchRow {
  // Generic values, so that what the transcript recorded passes through unchanged, and null where
  // it recorded nothing.
  json::Value turn, tool, need, ms;
};
ZO_RECORD(SearchRow, ZO_F(turn), ZO_F(tool), ZO_F(need), ZO_F(ms))
ZO_RECORD_DEFINE(SearchRow)

// The timing and usage of one timed model turn.
struct TurnTime {
  json::Value turn;
  // Zero is a real measurement here, as turns without a model time get no entry at all.
  std::uint64_t model_ms = 0;
  std::uint64_t tools_ms = 0;
  json::Value tokens_in, tokens_out, reasoning_tokens;
};
ZO_RECORD(TurnTime, ZO_F(turn), ZO_F(model_ms), ZO_F(tools_ms), ZO_F(tokens_in), ZO_F(tokens_out),
          ZO_F(reasoning_tokens))
ZO_RECORD_DEFINE(TurnTime)

struct Kept {
  // beats counts distinct beat ids, while candidates adds up over all their slots.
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
  // The understood pair counts what the catalog offers, the others how much of it the fill uses.
  // Each asset counts once however often it appears.
  std::uint64_t understood_videos = 0, understood_photos = 0, videos_in_candidates = 0, photos_in_candidates = 0,
                videos_recommended = 0, photos_recommended = 0;
};
ZO_RECORD(Coverage, ZO_F(understood_videos), ZO_F(understood_photos), ZO_F(videos_in_candidates),
          ZO_F(photos_in_candidates), ZO_F(videos_recommended), ZO_F(photos_recommended))
ZO_RECORD_DEFINE(Coverage)

// The totals of the transcript. The timings are null when no turn was timed.
struct RunTotals {
  // The two refused counters split the submit_fill calls whose result was an error; a call without
  // a result is in neither.
  std::uint64_t turns = 0, get_window_calls = 0, submit_fill_calls = 0, refused_unread_window = 0, refused_other = 0,
                elapsed_ms = 0, tokens_in = 0, tokens_out = 0;
  std::optional<double> cost = 0.0;  // null only when the sum is not finite
  // Null sets "no turn was timed" apart from a measured 0.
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
  // shots is the number of slots: one beat filled by three slots is 1 beat and 3 shots.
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
  // The first phrase that matches decides, so a note holding two of them is counted once, under
  // the earlier test. Notes with none of them, or that are not text, fall under "other".
  if (text->find(notes::kMovedIntoWindow) != std::string::npos) return "moved_into_window";
  if (text->find(notes::kIdsCompleted) != std::string::npos) return "ids_completed";
  if (text->find(notes::kOverlappingDropped) != std::string::npos) return "overlapping_dropped";
  return "other";
}

// A transcript line as the report reads it: an assistant turn or a tool result. Each member is
// taken as it stands; one of another type than the report expects counts as absent.
struct TranscriptLine {
  json::Value role;
  json::Value turn, model_ms, usage, tool_calls;      // assistant turns
  json::Value call_id, ms, searches, is_error, text;  // tool results
};
ZO_RECORD(TranscriptLine, ZO_F(role).def(), ZO_F(turn).def(), ZO_F(model_ms).def(), ZO_F(usage).def(),
          ZO_F(tool_calls).def(), ZO_F(call_id).def(), ZO_F(ms).def(), ZO_F(searches).def(), ZO_F(is_error).def(),
          ZO_F(text).def())
ZO_RECORD_DEFINE(TranscriptLine)

// Only an object is a line: anything else reads as a line with every member absent.
TranscriptLine transcript_line(const json::Value& v) {
  if (!v.is_object()) return {};
  auto line = json::from_value<TranscriptLine>(v);
  // A failed conversion gives the empty line too. It has no role, so the walk passes over it and
  // the report goes on.
  return line ? std::move(*line) : TranscriptLine{};
}

bool has_role(const TranscriptLine& line, std::string_view role) {
  const std::string* text = text_of(line.role);
  return text && *text == role;
}

// What the transcript says: the run's totals (all but the elapsed time), the notes the program
// made on accepted fills, the beats those fills chose and the windows read.
struct TranscriptFacts {
  RunTotals run;
  std::map<std::string, std::uint64_t> program_notes;
  std::set<std::string> chosen;
  std::set<std::pair<std::string, std::string>> read;  // asset id, window id
};

// One walk over the assistant turns, each tool call matched with its (latest) result.
class TranscriptWalk {
 public:
  // Converts the lines and indexes the tool results before a turn is looked at, so a call finds
  // its result wherever that stands in the transcript.
  explicit TranscriptWalk(const std::vector<json::Value>& transcript) {
    lines_.reserve(transcript.size());
    for (const auto& entry : transcript) lines_.push_back(transcript_line(entry));
    // Starts only after lines_ is complete: results_ stores pointers to its elements, which a
    // growing vector could move. A later result with the same call id replaces the earlier one.
    for (const auto& line : lines_)
      if (has_role(line, "tool"))
        if (const std::string* id = text_of(line.call_id)) results_[*id] = &line;
  }

  // Callable on an expiring walk only, since it moves the collected facts out and leaves the
  // object spent.
  TranscriptFacts facts() && {
    for (const auto& line : lines_)
      if (has_role(line, "assistant")) turn(line);
    RunTotals& run = facts_.run;
    run.cost = cost_;
    // Without a timed turn the optional members stay null, even if searches were collected on the
    // way.
    if (timed_) {
      run.model_ms = model_ms_;
      run.tools_ms = tools_ms_;
      run.turn_times = std::move(turn_times_);
      run.search_ms = search_ms_;
      run.searches = std::move(searches_);
    }
    return std::move(facts_);
  }

 private:
  // Counts the turn and its tokens whether or not it was timed; input or output tokens that are
  // not a count add 0.
  void turn(const TranscriptLine& message) {
    RunTotals& run = facts_.run;
    ++run.turns;
    const json::Value& usage = message.usage;
    run.tokens_in += count_of(at(usage, "input"));
    run.tokens_out += count_of(at(usage, "output"));
    // Accepts a number of any kind, as cost is a fraction, where the token counts have to be
    // unsigned integers.
    if (const json::Value& total = at(at(usage, "cost"), "total"); total.is_number()) cost_ += total.number();
    std::uint64_t turn_tools_ms = 0;
    if (message.tool_calls.is_array())
      for (const auto& call : message.tool_calls.as_array()) turn_tools_ms += tool_call(message, call);
    // Tool time joins the totals only for turns with a model time, so both sums cover the same
    // turns. A turn with model_ms 1200 and tools of 300 and 50 adds 1200 and 350; without model_ms
    // it adds nothing to either.
    if (const json::Value& ms = message.model_ms; is_count(ms)) {
      timed_ = true;
      model_ms_ += ms.as_u64();
      tools_ms_ += turn_tools_ms;
      turn_times_.push_back({message.turn, ms.as_u64(), turn_tools_ms, at(usage, "input"), at(usage, "output"),
                             at(usage, "reasoning")});
    }
  }

  // Counts one call with its result; answers the time its tool took.
  std::uint64_t tool_call(const TranscriptLine& message, const json::Value& call) {
    // Stays null if the call has no text id or no line answers it. Such a call is still counted by
    // name, but takes 0 ms and is neither accepted nor refused.
    const TranscriptLine* result = nullptr;
    if (const std::string* id = text_of(at(call, "id")))
      if (auto it = results_.find(*id); it != results_.end()) result = it->second;
    std::uint64_t ms = 0;
    bool refused = false;
    if (result) {
      ms = count_of(result->ms);
      if (result->searches.is_array())
        for (const auto& search : result->searches.as_array()) {
          // Recorded for each search listed, refused calls included, under the turn and the tool
          // that made it.
          searches_.push_back({message.turn, at(call, "name"), at(search, "need"), at(search, "ms")});
          search_ms_ += count_of(at(search, "ms"));
        }
      // Only a boolean true means refused; an absent or odd is_error reads as accepted.
      refused = result->is_error.is_bool() && result->is_error.as_bool();
    }
    const std::string* name = text_of(at(call, "name"));
    // A call without a name has contributed its time and searches by now, and has nothing more to
    // count.
    if (!name) return ms;
    const std::string* reply = result ? text_of(result->text) : nullptr;
    if (*name == "submit_fill") {
      ++facts_.run.submit_fill_calls;
      if (result) submitted_fill(call, refused, reply);
    } else if (*name == "get_window") {
      ++facts_.run.get_window_calls;
      // A window counts as read only when the tool answered without an error, as its ids are taken
      // from that answer.
      if (result && !refused && reply) read_window(*reply);
    }
    return ms;
  }

  // A refused fill is counted by its reason and returns early, so its beats do not become chosen.
  // For an accepted one the beats come from the call's arguments and the notes from the reply.
  void submitted_fill(const json::Value& call, bool refused, const std::string* reply) {
    RunTotals& run = facts_.run;
    if (refused) {
      if (reply && reply->find(zo_creative_agent::fill_notes::kUnreadWindow) != std::string::npos)
        ++run.refused_unread_window;
      else
        ++run.refused_other;
      return;
    }
    if (const json::Value& beats = at(at(call, "arguments"), "beats"); beats.is_array())
      for (const auto& beat : beats.as_array())
        if (const std::string* id = text_of(at(beat, "beat_id"))) facts_.chosen.insert(*id);
    // A reply that is not valid JSON adds no notes, but the beats gathered above stay chosen.
    if (reply)
      if (auto parsed = json::parse_value(*reply))
        if (const json::Value& adjusted = at(*parsed, "adjusted"); adjusted.is_array())
          for (const auto& note : adjusted.as_array()) ++facts_.program_notes[std::string(note_category(note))];
  }

  void read_window(const std::string& reply) {
    if (auto parsed = json::parse_value(reply)) {
      const std::string* asset = text_of(at(*parsed, "asset_id"));
      const std::string* window = text_of(at(at(*parsed, "window"), "id"));
      // Both ids are needed, as check_chosen looks windows up by the pair. emplace copies them
      // before parsed, which owns the texts, goes out of scope.
      if (asset && window) facts_.read.emplace(*asset, *window);
    }
  }

  std::vector<TranscriptLine> lines_;
  std::map<std::string, const TranscriptLine*> results_;  // call id → its (latest) tool result
  TranscriptFacts facts_;
  std::uint64_t model_ms_ = 0, tools_ms_ = 0, search_ms_ = 0;
  double cost_ = 0;
  // Set by the first turn with a model time and never cleared; it decides whether facts reports
  // any timings.
  bool timed_ = false;
  std::vector<TurnTime> turn_times_;
  std::vector<SearchRow> searches_;
};

// The candidates of the fill: those of beats kept from before, the checks of those chosen in this
// run, and which assets they use.
struct CandidateFacts {
  Kept kept;
  Chosen chosen;
  // The two asset sets cover kept and newly chosen beats alike, so coverage describes the whole
  // fill.
  std::set<std::string> beat_ids, in_candidates, in_recommended;
};

// The mechanical checks of one chosen candidate; `intervals` holds those of its beat so far.
void check_chosen(const BeatCandidate& c, const zo_contracts::creative::PlanCatalog& catalog,
                  const FrameTimes& frame_times, const std::set<std::pair<std::string, std::string>>& read,
                  std::set<std::pair<std::int64_t, std::int64_t>>& intervals, CandidateStats& stats) {
  // Counted ahead of the lookup, so a candidate whose window the catalog does not have shows up in
  // this total only.
  ++stats.candidates;
  auto found = zo_creative_tools::PlanCatalogExt::window(catalog, c.asset_id, c.window_id);
  if (!found) return;
  if (found->asset->kind == MediaKind::image) {
    ++stats.photos;
    // Photos stop here: read windows, sampled frames and intervals are checked for videos alone.
    return;
  }
  ++stats.videos;
  if (read.contains({c.asset_id, c.window_id})) ++stats.read_window;
  // Exact equality in microseconds; a start one microsecond later does not count.
  if (c.source_in_us == found->window->range.start_us) ++stats.at_window_start;
  auto times = frame_times.find(c.asset_id);
  // No entry and an empty list both mean that nothing is known about the samples, which is counted
  // apart from a known lack of a frame.
  if (times != frame_times.end() && !times->second.empty()) {
    // Both ends belong to the interval. From 2000000 to 4000000, a sample at 4000000 is inside;
    // with samples at 1000000 and 5000000 only, the candidate counts under no_sampled_frame.
    const bool inside = std::any_of(times->second.begin(), times->second.end(),
                                    [&](std::int64_t t) { return c.source_in_us <= t && t <= c.source_out_us; });
    if (!inside) ++stats.no_sampled_frame;
  } else {
    ++stats.sampled_frames_unknown;
  }
  if (!intervals.emplace(c.source_in_us, c.source_out_us).second) ++stats.same_interval_as_another;
}

CandidateFacts candidate_checks(const zo_contracts::creative::ScriptFill& fill,
                                const zo_contracts::creative::PlanCatalog& catalog, const FrameTimes& frame_times,
                                const TranscriptFacts& transcript) {
  CandidateFacts out;
  std::set<std::string> kept_beats;
  for (const auto& slot : fill.beats) {
    out.beat_ids.insert(slot.beat_id);
    // A slot without a recommendation matches no candidate, so all of its candidates count as
    // alternatives.
    auto is_recommended = [&](const BeatCandidate& c) { return slot.recommended && c.id == *slot.recommended; };
    std::vector<const BeatCandidate*> ordered;
    for (const auto& c : slot.candidates) ordered.push_back(&c);
    // Brings the recommended candidate to the front and leaves the rest in order. It therefore
    // enters its interval first, and a repeat is counted against the alternative.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const BeatCandidate* a, const BeatCandidate* b) { return is_recommended(*a) && !is_recommended(*b); });
    const bool chosen = transcript.chosen.contains(slot.beat_id);
    // A beat that no accepted fill of this run submitted was kept from before. Two kept slots of
    // one beat with 3 and 2 candidates give 1 beat and 5 candidates.
    if (!chosen) {
      kept_beats.insert(slot.beat_id);
      out.kept.candidates += ordered.size();
    }
    // Begins empty for each slot, so intervals are compared only among the candidates of one slot.
    std::set<std::pair<std::int64_t, std::int64_t>> intervals;
    for (const auto* c : ordered) {
      out.in_candidates.insert(c->asset_id);
      const bool top = is_recommended(*c);
      if (top) out.in_recommended.insert(c->asset_id);
      if (chosen)
        check_chosen(*c, catalog, frame_times, transcript.read, intervals,
                     top ? out.chosen.recommended : out.chosen.alternatives);
    }
  }
  out.kept.beats = kept_beats.size();
  return out;
}

Coverage coverage_of(const zo_contracts::creative::PlanCatalog& catalog, const CandidateFacts& candidates) {
  // Walks the catalog and not the candidates, so an asset that the fill uses but the catalog does
  // not list is not counted.
  Coverage coverage;
  for (const auto& asset : catalog.assets) {
    const bool photo = asset.kind == MediaKind::image;
    (photo ? coverage.understood_photos : coverage.understood_videos) += 1;
    if (candidates.in_candidates.contains(asset.asset_id))
      (photo ? coverage.photos_in_candidates : coverage.videos_in_candidates) += 1;
    if (candidates.in_recommended.contains(asset.asset_id))
      (photo ? coverage.photos_recommended : coverage.videos_recommended) += 1;
  }
  return coverage;
}

}  // namespace

// Changes none of its inputs and reads no files; the frame times and the elapsed time have to be
// supplied by the caller.
json::Value effect_report(const zo_contracts::creative::ScriptFill& fill,
                          const zo_contracts::creative::PlanCatalog& catalog, const FrameTimes& frame_times,
                          const std::vector<json::Value>& transcript, std::string_view prompt_version,
                          std::uint64_t elapsed_ms) {
  TranscriptFacts facts = TranscriptWalk(transcript).facts();
  const CandidateFacts candidates = candidate_checks(fill, catalog, frame_times, facts);
  Report report;
  report.prompt_version = prompt_version;
  report.beats = candidates.beat_ids.size();
  report.shots = fill.beats.size();
  report.kept_from_previous = candidates.kept;
  report.chosen_this_run = candidates.chosen;
  // Moves out of facts begin here, which is possible because candidate_checks has already read it.
  report.program_notes = std::move(facts.program_notes);
  report.coverage = coverage_of(catalog, candidates);
  report.run = std::move(facts.run);
  report.run.elapsed_ms = elapsed_ms;
  // Integers, texts, generic values and an optional float: the conversion cannot fail.
  return json::value_of(report);
}

FrameTimes frame_times(const zo_contracts::Project& project, const zo_media::files::MediaFiles& files,
                       const zo_contracts::creative::ScriptFill& fill) {
  // Collected first so that visual results are loaded only for assets that some candidate uses.
  std::set<std::string> used;
  for (const auto& slot : fill.beats)
    for (const auto& c : slot.candidates) used.insert(c.asset_id);
  FrameTimes out;
  for (const auto& asset : project.assets) {
    if (!used.contains(asset.id) || out.contains(asset.id)) continue;
    // An asset whose result cannot be loaded gets no entry, and check_chosen then counts its
    // videos under sampled_frames_unknown.
    auto loaded = zo_search::catalog::load_visual(asset, files, project.id);
    if (!loaded) continue;
    std::vector<std::int64_t> times;
    for (const auto& e : loaded->result.evidence) times.push_back(e.sample.source_time_us);
    std::sort(times.begin(), times.end());
    out.emplace(asset.id, std::move(times));
  }
  return out;
}

// The file and the log event are written independently: if one fails, the other is still tried.
// Neither failure reaches the caller, so a report that cannot be stored does not fail the run.
void record_effect_report(const std::filesystem::path& plan_folder, const json::Value& report,
                          const zo_observability::RunLog& log) {
  if (auto written = plans::write_value(plan_folder / "effect-report.json", report); !written)
    std::fprintf(stderr, "effect report not written: %s\n", written.error().to_string().c_str());
  if (auto logged = log.event("creative_effect_report", 0.9, report); !logged)
    std::fprintf(stderr, "effect report event not written: %s\n", logged.error().to_string().c_str());
}

}  // namespace zo_workflows::effect_report
