/*
 * Turns a model's reply for one window into a validated segment, together with notes on what had
 * to be adjusted. The answer object comes from the structured output or is recovered from text;
 * its claims are then read and their citations matched to the ids the context offers. A missing
 * description is built from the claims and a missing title from the description, so those steps
 * must keep that order. Person-group references are derived last, just before validation, which
 * requires them to agree with the citations. One notes list is passed through the steps and is
 * returned only on success.
 */
#include "zo_understanding/window_reply.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adjustment_note.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_understanding/visual_checks.hpp"

namespace zo_understanding {

using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::analysis::AnalysisTool;
using namespace zo_contracts::visual;
namespace json = zo_contracts::json;
namespace text = zo_contracts::text;

namespace {

constexpr std::size_t kTitleChars = 24;

ToolError output_error(const char* message) { return ToolError("invalid_visual_output", message); }

std::optional<json::Value> parse_object(std::string_view candidate) {
  auto v = json::parse_value(candidate);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The first JSON object in the text: inside a fence pair (its language tag removed), else the
// span from the first "{" to the last "}". Never repaired.
std::optional<json::Value> object_from_text(std::string_view all) {
  constexpr std::string_view fence = "```";
  std::size_t at = all.find(fence);
  // Pieces are numbered by the fence that opens them, so odd ones lie inside a fence pair and even
  // ones between pairs. In "a```x```b", piece 1 is "x" and piece 2 is "b".
  for (std::size_t piece = 1; at != std::string_view::npos; ++piece) {
    const std::size_t begin = at + fence.size();
    const std::size_t next = all.find(fence, begin);
    if (piece % 2 == 1) {
      // Without a closing fence the piece runs to the end of the text, so a reply lacking its last
      // fence can still be read.
      std::string_view inside = all.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
      std::size_t tag = 0;
      // Skipping letters cannot eat into the answer, since a JSON object starts with a brace.
      while (tag < inside.size() && ((inside[tag] >= 'a' && inside[tag] <= 'z') || (inside[tag] >= 'A' && inside[tag] <= 'Z')))
        ++tag;
      // A fenced piece that is not an object does not end the search: later pieces are tried, then
      // the brace span.
      if (auto v = parse_object(text::trim_white_space(inside.substr(tag)))) return v;
    }
    at = next;
  }
  const std::size_t open = all.find('{'), close = all.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    return parse_object(all.substr(open, close - open + 1));
  return std::nullopt;
}

// A missing key, a value that is not a string and a blank string all give nullopt, so callers have
// one case to fall back on.
std::optional<std::string> trimmed_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim_white_space(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string description_from(const std::vector<VisualClaim>& claims) {
  std::vector<const std::string*> texts;
  for (const auto& c : claims)
    if (c.kind == VisualClaimKind::observation) texts.push_back(&c.text);
  // Inferences are used only when there is no observation at all, which keeps guesses out of a
  // description that has something seen to rest on.
  if (texts.empty())
    for (const auto& c : claims) texts.push_back(&c.text);
  // The choice covers the whole description: one non-ASCII claim switches every join to no space
  // and every added stop to the ideographic one. With ASCII claims "A dog runs" and "It rains."
  // the result is "A dog runs. It rains."
  const bool ascii = std::all_of(texts.begin(), texts.end(), [](const std::string* t) { return is_ascii(*t); });
  std::string out;
  for (const std::string* t : texts) {
    const std::string_view s = text::trim_white_space(*t);
    if (!out.empty() && ascii) out += ' ';
    out += s;
    const bool closed = s.ends_with(".") || s.ends_with("!") || s.ends_with("?") || s.ends_with("\u3002") ||
                        s.ends_with("\uFF01") || s.ends_with("\uFF1F");
    if (!closed) out += ascii ? "." : "\u3002";
  }
  return out;
}

// Person-group references follow from what a claim cites: every group of a cited person-groups
// entry, and the groups holding a face of a cited person entry (whose entry is then cited too).
void derive_group_refs(VisualClaim& claim, const VisualContext& context) {
  // References already on the claim are discarded, so the result depends only on its citations and
  // the context.
  claim.person_group_refs.clear();
  std::vector<std::string_view> faces;
  // Faces are gathered from all entries before any group is examined, because a person-groups
  // entry may come ahead of the person entry it relates to.
  for (const auto& e : context.local_evidence) {
    if (e.tool != AnalysisTool::person || !contains(claim.evidence_ids, e.id)) continue;
    if (const json::Value* list = e.values.find("observations"); list && list->is_array())
      for (const auto& o : list->as_array())
        if (const json::Value* id = o.find("id"); id && id->is_string()) faces.push_back(id->as_string());
  }
  for (const auto& e : context.local_evidence) {
    if (e.tool != AnalysisTool::person_groups) continue;
    const bool cited = contains(claim.evidence_ids, e.id);
    bool gave = false;
    if (const json::Value* groups = e.values.find("groups"); groups && groups->is_array()) {
      for (const auto& g : groups->as_array()) {
        const json::Value* group_id = g.find("group_id");
        if (!group_id || !group_id->is_string()) continue;
        // Citing the groups entry itself takes in all its groups; otherwise a group needs at least
        // one member among the cited faces.
        bool meets = cited;
        if (const json::Value* members = g.find("observations"); !meets && members && members->is_array())
          meets = std::any_of(members->as_array().begin(), members->as_array().end(), [&](const json::Value& m) {
            const json::Value* id = m.find("observation_id");
            return id && id->is_string() && std::find(faces.begin(), faces.end(), id->as_string()) != faces.end();
          });
        if (!meets) continue;
        claim.person_group_refs.push_back({group_id->as_string(), e.run_id});
        gave = true;
      }
    }
    // Validation accepts a reference only if the claim cites the entry that lists the group, so an
    // entry that supplied one is added. Entries that supplied none stay uncited.
    if (gave && !cited) claim.evidence_ids.push_back(e.id);
  }
}

// The reply's answer object: its "output", else the object recovered from its text blocks.
Result<json::Value> answer_of(const json::Value& reply, AdjustmentNotes& notes) {
  // An "output" that is present but not an object is passed over, and the text blocks are tried
  // instead.
  if (const json::Value* output = reply.find("output"); output && output->is_object()) return *output;
  const json::Value* content = reply.find("content");
  if (!content || !content->is_array()) return std::unexpected(output_error("模型没有返回可用的结构化结果"));
  std::string all;
  bool first = true;
  for (const auto& block : content->as_array()) {
    const json::Value* t = block.find("text");
    if (!t || !t->is_string()) continue;
    // The flag, rather than a test for empty text, keeps the separator even when the first block
    // is an empty string.
    if (!first) all += '\n';
    all += t->as_string();
    first = false;
  }
  std::optional<json::Value> recovered = object_from_text(all);
  if (!recovered) return std::unexpected(output_error("模型没有返回可用的结构化结果"));
  add_note(notes, {.kind = "recovered_from_text"});
  return std::move(*recovered);
}

// The notes of how the answer was obtained: its JSON repaired, the call retried.
void call_notes(const json::Value& reply, AdjustmentNotes& notes) {
  if (const json::Value* repaired = reply.find("repaired_json"); repaired && repaired->is_bool() && repaired->as_bool())
    add_note(notes, {.kind = "repaired_json"});
  if (const json::Value* attempts = reply.find("attempts"); attempts && attempts->is_array())
    add_note(notes, {.kind = "retried", .attempts = attempts->as_array().size()});
}

// Blank entries and entries that are not strings are left out without a note.
std::vector<std::string> uncertainties_of(const json::Value& answer) {
  std::vector<std::string> out;
  if (const json::Value* list = answer.find("uncertainties"); list && list->is_array())
    for (const auto& u : list->as_array())
      if (u.is_string())
        if (std::string_view t = text::trim_white_space(u.as_string()); !t.empty()) out.emplace_back(t);
  return out;
}

// The ids a window offers: its frames' in order, then every id (frames, local evidence, location).
struct OfferedIds {
  std::vector<std::string> frames, known;
};
OfferedIds offered_ids(const VisualContext& context) {
  OfferedIds ids;
  for (const auto& f : context.frames) ids.frames.push_back(f.id);
  ids.known = ids.frames;
  for (const auto& e : context.local_evidence) ids.known.push_back(e.id);
  if (context.location) ids.known.push_back(context.location->id);
  return ids;
}

// The known id a claim cites: the exact one, or the one known id ending in ":" and the cited id
// (noted as completed); none otherwise (noted as dropped).
const std::string* cited_id(const std::string& id, std::size_t claim, const std::vector<std::string>& known_ids,
                            AdjustmentNotes& notes) {
  if (auto it = std::find(known_ids.begin(), known_ids.end(), id); it != known_ids.end()) return &*it;
  // The colon makes the match cover a whole last part: "f3" completes to "w1:f3" but not to
  // "w1:xf3". If "w1:f3" and "w2:f3" are both known, there are two matches and the citation is
  // dropped rather than guessed.
  const std::string suffix = ":" + id;
  const std::string* known = nullptr;
  std::size_t matches = 0;
  for (const auto& k : known_ids)
    if (k.ends_with(suffix)) {
      known = &k;
      ++matches;
    }
  if (matches == 1) {
    add_note(notes, {.kind = "evidence_completed", .was = json::Value(id), .claim = claim, .now = *known});
    return known;
  }
  add_note(notes, {.kind = "evidence_dropped", .was = json::Value(id), .claim = claim});
  return nullptr;
}

// The claim of the reply's item `i`; none when it has no text.
std::optional<VisualClaim> read_claim(const json::Value& item, std::size_t i, const OfferedIds& ids,
                                      AdjustmentNotes& notes) {
  std::optional<std::string> claim_text = item.is_object() ? trimmed_text(item, "text") : std::nullopt;
  if (!claim_text) {
    add_note(notes, {.kind = "claim_dropped", .reason = "no text", .claim = i});
    return std::nullopt;
  }
  VisualClaim claim;
  claim.text = std::move(*claim_text);
  const json::Value* kind = item.find("kind");
  if (kind && kind->is_string() && kind->as_string() == "inference") {
    claim.kind = VisualClaimKind::inference;
  } else if (!kind || !kind->is_string() || kind->as_string() != "observation") {
    add_note(notes, {.kind = "kind_defaulted",
                     .was = kind && kind->is_string() ? json::Value(kind->as_string()) : json::Value(),
                     .claim = i});
  }
  if (const json::Value* cited = item.find("evidence_ids"); cited && cited->is_array()) {
    for (const auto& c : cited->as_array()) {
      if (!c.is_string()) continue;
      const std::string* known = cited_id(c.as_string(), i, ids.known, notes);
      // Duplicates are tested after completion, since a short id and its full form can resolve to
      // the same known id.
      if (known && !contains(claim.evidence_ids, *known)) claim.evidence_ids.push_back(*known);
    }
  }
  // A claim left without a usable citation is tied to all the window's frames. If the window has
  // no frames the list stays empty, and validation later rejects the output.
  if (claim.evidence_ids.empty()) {
    claim.evidence_ids = ids.frames;
    add_note(notes, {.kind = "evidence_defaulted_to_frames", .claim = i});
  }
  return claim;
}

std::vector<VisualClaim> claims_of(const json::Value& answer, const OfferedIds& ids, AdjustmentNotes& notes) {
  std::vector<VisualClaim> claims;
  if (const json::Value* list = answer.find("claims"); list && list->is_array()) {
    const auto& items = list->as_array();
    for (std::size_t i = 0; i < items.size(); ++i)
      if (auto claim = read_claim(items[i], i, ids, notes)) claims.push_back(std::move(*claim));
  }
  return claims;
}

}  // namespace

Result<std::pair<VisualSegment, AdjustmentNotes>> normalize_window_response(const VisualContext& context,
                                                                           const json::Value& reply) {
  AdjustmentNotes notes;
  const json::Value answer = ZO_TRY(answer_of(reply, notes));
  call_notes(reply, notes);
  std::optional<std::string> description = trimmed_text(answer, "description");
  std::optional<std::string> title = trimmed_text(answer, "title");
  std::vector<std::string> uncertainties = uncertainties_of(answer);
  const OfferedIds ids = offered_ids(context);
  std::vector<VisualClaim> claims = claims_of(answer, ids, notes);
  // Claims are mandatory even when the reply has a description; the description only decides which
  // message is returned.
  if (claims.empty())
    return std::unexpected(output_error(description ? "视觉描述没有可用的断言" : "模型没有返回可用的结构化结果"));

  if (!description) {
    add_note(notes, {.kind = "description_from_claims"});
    description = description_from(claims);
  }
  // The description is non-blank by now, either trimmed from the reply or built from claims that
  // have text, so there is always something to cut a title from.
  if (!title) title = text::first_chars(*description, kTitleChars);

  VisualSegment segment;
  segment.id = context.window_id;
  segment.range = context.range;
  segment.output.title = std::move(*title);
  segment.output.description = std::move(*description);
  segment.output.uncertainties = std::move(uncertainties);
  // Scene facts get the same id lists as the claims, and their citations and highlight are checked
  // by the validation below.
  segment.output.scene = normalize_scene_facts(answer.find("scene"), ids.frames, ids.known, notes);
  // This must run while claims still holds the list, before it is moved into the segment.
  for (auto& claim : claims) derive_group_refs(claim, context);
  segment.output.claims = std::move(claims);

  // This call also checks the context itself, so an inconsistent context is reported only here,
  // after the reply has yielded usable claims.
  if (auto checked = visual_checks::validate(segment.output, context); !checked)
    return std::unexpected(std::move(checked).error());
  return std::pair{std::move(segment), std::move(notes)};
}

}  // namespace zo_understanding
