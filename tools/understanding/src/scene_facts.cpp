#include "zo_understanding/scene_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "adjustment_note.hpp"
#include "zo_contracts/json/object_of.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/text.hpp"
#include "zo_understanding/scene_vocabulary.hpp"

namespace zo_understanding {

using namespace zo_contracts::visual;
namespace json = zo_contracts::json;
namespace text = zo_contracts::text;

ZO_RECORD_DEFINE(AdjustmentNote)

void add_note(AdjustmentNotes& notes, const AdjustmentNote& note) {
  auto v = json::to_value(note);
  notes.push_back(v ? std::move(*v) : json::Value());
}

namespace {

constexpr std::size_t kDetailChars = 20;
constexpr std::size_t kListValues = 2;
constexpr std::size_t kVisibleTexts = 8;
constexpr std::size_t kEvents = 5;
constexpr std::size_t kEntryChars = 80;
constexpr std::size_t kReasonChars = 160;
constexpr std::size_t kBestMoments = 3;

// The note path of a member: its key, under its group's key when it has one.
std::string member_path(std::string_view group, std::string_view key) {
  return group.empty() ? std::string(key) : std::string(group) + "." + std::string(key);
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::string trimmed_clip(std::string_view s, std::size_t n) { return text::first_chars(text::trim_white_space(s), n); }

// The member `key` of `object` (of the group `group`, "" at the top) read into `out`.
template <class E>
void read_enum(const json::Value& object, std::string_view group, std::string_view key, E& out,
               AdjustmentNotes& notes) {
  out = E::unknown;
  const std::string* s = text_member(object, key);
  if (!s) return;
  const auto word = classify_scene_word<E>(*s);
  if (word.cls == SceneWordClass::value) out = word.value;
  else if (word.cls == SceneWordClass::no_match)
    add_note(notes, {.kind = "value_defaulted", .scene = member_path(group, key), .was = json::Value(*s)});
}

template <class E>
std::vector<E> read_list(const json::Value& scene, std::string_view key, AdjustmentNotes& notes) {
  std::vector<const std::string*> items;
  if (const json::Value* v = scene.find(key)) {
    if (v->is_string()) items.push_back(&v->as_string());
    else if (v->is_array())
      for (const auto& e : v->as_array())
        if (e.is_string()) items.push_back(&e.as_string());
  }
  std::vector<E> values;
  for (const std::string* item : items) {
    const auto word = classify_scene_word<E>(*item);
    if (word.cls == SceneWordClass::value) {
      if (std::find(values.begin(), values.end(), word.value) == values.end()) values.push_back(word.value);
    } else if (word.cls == SceneWordClass::no_match) {
      add_note(notes, {.kind = "value_defaulted", .scene = std::string(key), .was = json::Value(*item)});
    }
  }
  if (values.size() > kListValues) {
    add_note(notes, {.kind = "list_truncated", .scene = std::string(key), .was = json::Value(values.size())});
    values.resize(kListValues);
  }
  return values;
}

// At most 20 characters; a cut inside an ASCII word falls back to the last white space.
std::string subject_detail(std::string_view given) {
  const std::u32string all = text::decode(text::trim_white_space(given));
  if (all.size() <= kDetailChars) return text::encode(all);
  std::u32string_view head(all.data(), kDetailChars);
  const char32_t next = all[kDetailChars];
  const char32_t last = head.back();
  const bool ascii_word_char = last < 0x80 && std::isalnum(static_cast<unsigned char>(last));
  if (text::is_alphanumeric(next) && ascii_word_char) {
    for (std::size_t i = head.size(); i-- > 0;)
      if (text::is_white_space(head[i])) {
        head = head.substr(0, i);
        break;
      }
  }
  while (!head.empty() && text::is_white_space(head.back())) head.remove_suffix(1);
  return text::encode(head);
}

// A number as the model wrote it: any JSON number, or a text holding a decimal float (the words
// inf, infinity and nan included).
std::optional<double> score_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->number();
  if (!v->is_string()) return std::nullopt;
  std::string_view s = text::trim_white_space(v->as_string());
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;  // no "nan(…)"
  double x = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: an overflow reads as an infinity, an underflow (only a negative
    // exponent gives one) as zero, as a correctly rounding parser would give.
    const bool negative = s.front() == '-';
    const std::size_t e = s.find_first_of("eE");
    const bool underflow = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    const double magnitude = underflow ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc()) return std::nullopt;
  return x;
}

std::vector<std::string> ids_or_frames(std::vector<std::string> ids, const std::vector<std::string>& frame_ids) {
  return ids.empty() ? frame_ids : ids;
}

}  // namespace

std::vector<std::string> resolve_scene_evidence(const json::Value* cited, const std::vector<std::string>& frame_ids,
                                                const std::vector<std::string>& known_ids, bool frames_only) {
  std::vector<std::string> out;
  if (!cited || !cited->is_array()) return out;
  for (const auto& e : cited->as_array()) {
    if (!e.is_string()) continue;
    const std::string& id = e.as_string();
    const std::string* candidate = nullptr;
    if (auto it = std::find(known_ids.begin(), known_ids.end(), id); it != known_ids.end()) {
      candidate = &*it;
    } else {
      const std::string suffix = ":" + id;
      std::size_t matches = 0;
      for (const auto& k : known_ids)
        if (k.ends_with(suffix)) {
          candidate = &k;
          ++matches;
        }
      if (matches != 1) candidate = nullptr;
    }
    if (!candidate) continue;
    if (frames_only && std::find(frame_ids.begin(), frame_ids.end(), *candidate) == frame_ids.end()) continue;
    if (std::find(out.begin(), out.end(), *candidate) == out.end()) out.push_back(*candidate);
  }
  return out;
}

namespace {

// The window a reply describes.
struct WindowIds {
  const std::vector<std::string>& frame_ids;
  const std::vector<std::string>& known_ids;
};

// The vocabulary words, in the order of the facts.
void read_words(const json::Value& s, const WindowIds&, SceneFacts& f, AdjustmentNotes& notes) {
  read_enum(s, "", "weather", f.weather, notes);
  read_enum(s, "", "time_of_day", f.time_of_day, notes);
  read_enum(s, "", "setting", f.setting, notes);
  read_enum(s, "", "people", f.people, notes);
  read_enum(s, "", "camera", f.camera, notes);
  read_enum(s, "", "shot_size", f.shot_size, notes);
  read_enum(s, "", "camera_angle", f.camera_angle, notes);
  read_enum(s, "", "subject", f.subject, notes);
  if (const std::string* detail = text_member(s, "subject_detail")) f.subject_detail = subject_detail(*detail);
  read_enum(s, "", "shot_function", f.shot_function, notes);
  if (const json::Value* light = s.find("light"); light && light->is_object()) {
    read_enum(*light, "light", "direction", f.light.direction, notes);
    read_enum(*light, "light", "quality", f.light.quality, notes);
    read_enum(*light, "light", "look", f.light.look, notes);
  }
  f.mood = read_list<Mood>(s, "mood", notes);
  f.composition = read_list<Composition>(s, "composition", notes);
  read_enum(s, "", "depth_of_field", f.depth_of_field, notes);
  if (const json::Value* motion = s.find("subject_motion"); motion && motion->is_object()) {
    read_enum(*motion, "subject_motion", "direction", f.subject_motion.direction, notes);
    read_enum(*motion, "subject_motion", "speed", f.subject_motion.speed, notes);
  }
}

// One frame cannot show movement; an aerial shot is told from the picture itself.
void single_frame(const json::Value&, const WindowIds& w, SceneFacts& f, AdjustmentNotes& notes) {
  if (w.frame_ids.size() >= 2) return;
  if (f.camera != CameraMove::aerial && f.camera != CameraMove::unknown) {
    add_note(notes, {.kind = "single_frame", .scene = "camera", .was = json::Value(name_of(f.camera))});
    f.camera = CameraMove::unknown;
  }
  if (f.subject_motion.direction != MotionDirection::unknown || f.subject_motion.speed != MotionSpeed::unknown) {
    json::Value was = json::object_of({{"direction", name_of(f.subject_motion.direction)},
                                       {"speed", name_of(f.subject_motion.speed)}});
    add_note(notes, {.kind = "single_frame", .scene = "subject_motion", .was = std::move(was)});
    f.subject_motion = {};
  }
}

void visible_text(const json::Value& s, const WindowIds& w, SceneFacts& f, AdjustmentNotes& notes) {
  const json::Value* list = s.find("visible_text");
  if (!list || !list->is_array()) return;
  std::vector<std::string> lowered;
  const auto& items = list->as_array();
  for (std::size_t i = 0; i < items.size() && f.visible_text.size() < kVisibleTexts; ++i) {
    const json::Value& e = items[i];
    const std::string* given = nullptr;
    const std::string* kind = nullptr;
    const json::Value* cited = nullptr;
    if (e.is_string()) {
      given = &e.as_string();
    } else if (e.is_object()) {
      given = text_member(e, "text");
      kind = text_member(e, "kind");
      cited = e.find("evidence_ids");
    }
    std::string t = given ? trimmed_clip(*given, kEntryChars) : std::string();
    if (t.empty()) {
      add_note(notes, {.kind = "entry_dropped", .scene = "visible_text", .index = i});
      continue;
    }
    std::string low = text::lower(t);
    if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
    lowered.push_back(std::move(low));
    TextKind k = TextKind::other;
    if (kind)
      if (const auto word = classify_scene_word<TextKind>(*kind); word.cls == SceneWordClass::value) k = word.value;
    auto ids = resolve_scene_evidence(cited, w.frame_ids, w.known_ids, false);
    if (ids.empty()) add_note(notes, {.kind = "evidence_defaulted_to_frames", .scene = "visible_text", .index = i});
    f.visible_text.push_back({std::move(t), k, ids_or_frames(std::move(ids), w.frame_ids)});
  }
}

void events(const json::Value& s, const WindowIds&, SceneFacts& f, AdjustmentNotes&) {
  const json::Value* list = s.find("events");
  if (!list || !list->is_array()) return;
  for (const auto& e : list->as_array()) {
    const std::string* given = e.is_string() ? &e.as_string() : e.is_object() ? text_member(e, "text") : nullptr;
    if (!given) continue;
    std::string t = trimmed_clip(*given, kEntryChars);
    if (t.empty() || f.events.size() >= kEvents || std::find(f.events.begin(), f.events.end(), t) != f.events.end())
      continue;
    f.events.push_back(std::move(t));
  }
}

void highlight(const json::Value& s, const WindowIds&, SceneFacts& f, AdjustmentNotes& notes) {
  const json::Value* h = s.find("highlight");
  const json::Value* score = h;
  const std::string* reason = nullptr;
  if (h && h->is_object()) {
    score = h->find("score");
    reason = text_member(*h, "reason");
  }
  if (!reason) reason = text_member(s, "highlight_reason");
  const auto x = score_of(score);
  if (!x) return;
  const double r = std::round(*x);
  if (r >= 1 && r <= 5) {
    f.highlight = static_cast<std::uint8_t>(r);
    f.highlight_reason = reason ? trimmed_clip(*reason, kReasonChars) : std::string();
  } else {
    add_note(notes, {.kind = "score_dropped", .scene = "highlight", .was = json::Value(*x)});  // null when not finite
  }
}

void best_moments(const json::Value& s, const WindowIds& w, SceneFacts& f, AdjustmentNotes& notes) {
  const json::Value* list = s.find("best_moments");
  if (!list || !list->is_array()) return;
  const auto& items = list->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& e = items[i];
    auto ids = resolve_scene_evidence(e.is_object() ? e.find("evidence_ids") : nullptr, w.frame_ids, w.known_ids, true);
    if (ids.empty()) {
      add_note(notes, {.kind = "entry_dropped", .scene = "best_moments", .index = i, .reason = "no frame"});
      continue;
    }
    const std::string* why = e.is_object() ? text_member(e, "why") : nullptr;
    if (f.best_moments.size() < kBestMoments)
      f.best_moments.push_back({std::move(ids), why ? trimmed_clip(*why, kReasonChars) : std::string()});
  }
}

// The checks of a scene, in the order their notes are made.
using SceneCheck = void (*)(const json::Value& scene, const WindowIds& window, SceneFacts& facts,
                            AdjustmentNotes& notes);
constexpr SceneCheck kSceneChecks[] = {read_words, single_frame, visible_text, events, highlight, best_moments};

}  // namespace

SceneFacts normalize_scene_facts(const json::Value* scene, const std::vector<std::string>& frame_ids,
                                 const std::vector<std::string>& known_ids, AdjustmentNotes& notes) {
  SceneFacts f;
  if (!scene || !scene->is_object()) {
    add_note(notes, {.kind = "scene_missing"});
    return f;
  }
  const WindowIds window{frame_ids, known_ids};
  for (SceneCheck check : kSceneChecks) check(*scene, window, f, notes);
  return f;
}

}  // namespace zo_understanding
