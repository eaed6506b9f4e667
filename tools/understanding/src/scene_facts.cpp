#include "zo_understanding/scene_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "zo_contracts/text.hpp"
#include "zo_understanding/scene_vocabulary.hpp"

namespace zo_understanding {

using namespace zo_contracts::visual;
namespace json = zo_contracts::json;
namespace text = zo_contracts::text;

namespace {

constexpr std::size_t kDetailChars = 20;
constexpr std::size_t kListValues = 2;
constexpr std::size_t kVisibleTexts = 8;
constexpr std::size_t kEvents = 5;
constexpr std::size_t kEntryChars = 80;
constexpr std::size_t kReasonChars = 160;
constexpr std::size_t kBestMoments = 3;

json::Value note(std::string_view kind, std::string_view scene) {
  json::Value n = json::Value::object();
  n.set("kind", kind);
  n.set("scene", scene);
  return n;
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The first n characters of a text (all of it when shorter).
std::string clip(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += text::decode_at(s, i).length;
  return std::string(s.substr(0, i));
}

std::string trimmed_clip(std::string_view s, std::size_t n) { return clip(text::trim_white_space(s), n); }

template <class E>
E read_enum(const json::Value& object, std::string_view key, std::string_view note_name, AdjustmentNotes& notes) {
  const std::string* s = text_member(object, key);
  if (!s) return E::unknown;
  const auto word = classify_scene_word<E>(*s);
  if (word.cls == SceneWordClass::value) return word.value;
  if (word.cls == SceneWordClass::no_match) {
    auto n = note("value_defaulted", note_name);
    n.set("was", *s);
    notes.push_back(std::move(n));
  }
  return E::unknown;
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
      auto n = note("value_defaulted", key);
      n.set("was", *item);
      notes.push_back(std::move(n));
    }
  }
  if (values.size() > kListValues) {
    auto n = note("list_truncated", key);
    n.set("was", values.size());
    notes.push_back(std::move(n));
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

SceneFacts normalize_scene_facts(const json::Value* scene, const std::vector<std::string>& frame_ids,
                                 const std::vector<std::string>& known_ids, AdjustmentNotes& notes) {
  SceneFacts f;
  if (!scene || !scene->is_object()) {
    json::Value n = json::Value::object();
    n.set("kind", "scene_missing");
    notes.push_back(std::move(n));
    return f;
  }
  const json::Value& s = *scene;
  f.weather = read_enum<Weather>(s, "weather", "weather", notes);
  f.time_of_day = read_enum<TimeOfDay>(s, "time_of_day", "time_of_day", notes);
  f.setting = read_enum<Setting>(s, "setting", "setting", notes);
  f.people = read_enum<PeoplePresence>(s, "people", "people", notes);
  f.camera = read_enum<CameraMove>(s, "camera", "camera", notes);
  f.shot_size = read_enum<ShotSize>(s, "shot_size", "shot_size", notes);
  f.camera_angle = read_enum<CameraAngle>(s, "camera_angle", "camera_angle", notes);
  f.subject = read_enum<Subject>(s, "subject", "subject", notes);
  if (const std::string* detail = text_member(s, "subject_detail")) f.subject_detail = subject_detail(*detail);
  f.shot_function = read_enum<ShotFunction>(s, "shot_function", "shot_function", notes);
  if (const json::Value* light = s.find("light"); light && light->is_object()) {
    f.light.direction = read_enum<LightDirection>(*light, "direction", "light.direction", notes);
    f.light.quality = read_enum<LightQuality>(*light, "quality", "light.quality", notes);
    f.light.look = read_enum<LightLook>(*light, "look", "light.look", notes);
  }
  f.mood = read_list<Mood>(s, "mood", notes);
  f.composition = read_list<Composition>(s, "composition", notes);
  f.depth_of_field = read_enum<DepthOfField>(s, "depth_of_field", "depth_of_field", notes);
  if (const json::Value* motion = s.find("subject_motion"); motion && motion->is_object()) {
    f.subject_motion.direction = read_enum<MotionDirection>(*motion, "direction", "subject_motion.direction", notes);
    f.subject_motion.speed = read_enum<MotionSpeed>(*motion, "speed", "subject_motion.speed", notes);
  }

  // One frame cannot show movement; an aerial shot is told from the picture itself.
  if (frame_ids.size() < 2) {
    if (f.camera != CameraMove::aerial && f.camera != CameraMove::unknown) {
      auto n = note("single_frame", "camera");
      n.set("was", name_of(f.camera));
      notes.push_back(std::move(n));
      f.camera = CameraMove::unknown;
    }
    if (f.subject_motion.direction != MotionDirection::unknown || f.subject_motion.speed != MotionSpeed::unknown) {
      json::Value was = json::Value::object();
      was.set("direction", name_of(f.subject_motion.direction));
      was.set("speed", name_of(f.subject_motion.speed));
      auto n = note("single_frame", "subject_motion");
      n.set("was", std::move(was));
      notes.push_back(std::move(n));
      f.subject_motion = {};
    }
  }

  if (const json::Value* list = s.find("visible_text"); list && list->is_array()) {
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
        auto n = note("entry_dropped", "visible_text");
        n.set("index", i);
        notes.push_back(std::move(n));
        continue;
      }
      std::string low = text::lower(t);
      if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
      lowered.push_back(std::move(low));
      TextKind k = TextKind::other;
      if (kind)
        if (const auto word = classify_scene_word<TextKind>(*kind); word.cls == SceneWordClass::value) k = word.value;
      auto ids = resolve_scene_evidence(cited, frame_ids, known_ids, false);
      if (ids.empty()) {
        auto n = note("evidence_defaulted_to_frames", "visible_text");
        n.set("index", i);
        notes.push_back(std::move(n));
      }
      f.visible_text.push_back({std::move(t), k, ids_or_frames(std::move(ids), frame_ids)});
    }
  }

  if (const json::Value* list = s.find("events"); list && list->is_array()) {
    for (const auto& e : list->as_array()) {
      const std::string* given = e.is_string() ? &e.as_string() : e.is_object() ? text_member(e, "text") : nullptr;
      if (!given) continue;
      std::string t = trimmed_clip(*given, kEntryChars);
      if (t.empty() || f.events.size() >= kEvents ||
          std::find(f.events.begin(), f.events.end(), t) != f.events.end())
        continue;
      f.events.push_back(std::move(t));
    }
  }

  {
    const json::Value* h = s.find("highlight");
    const json::Value* score = h;
    const std::string* reason = nullptr;
    if (h && h->is_object()) {
      score = h->find("score");
      reason = text_member(*h, "reason");
    }
    if (!reason) reason = text_member(s, "highlight_reason");
    if (const auto x = score_of(score)) {
      const double r = std::round(*x);
      if (r >= 1 && r <= 5) {
        f.highlight = static_cast<std::uint8_t>(r);
        f.highlight_reason = reason ? trimmed_clip(*reason, kReasonChars) : std::string();
      } else {
        auto n = note("score_dropped", "highlight");
        n.set("was", *x);  // null when not finite
        notes.push_back(std::move(n));
      }
    }
  }

  if (const json::Value* list = s.find("best_moments"); list && list->is_array()) {
    const auto& items = list->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json::Value& e = items[i];
      auto ids = resolve_scene_evidence(e.is_object() ? e.find("evidence_ids") : nullptr, frame_ids, known_ids, true);
      if (ids.empty()) {
        auto n = note("entry_dropped", "best_moments");
        n.set("index", i);
        n.set("reason", "no frame");
        notes.push_back(std::move(n));
        continue;
      }
      const std::string* why = e.is_object() ? text_member(e, "why") : nullptr;
      if (f.best_moments.size() < kBestMoments)
        f.best_moments.push_back({std::move(ids), why ? trimmed_clip(*why, kReasonChars) : std::string()});
    }
  }
  return f;
}

}  // namespace zo_understanding
