#include "zo_search/terms.hpp"

#include <string_view>
#include <vector>

#include "zo_contracts/text.hpp"

namespace zo_search::index {

namespace {

using namespace zo_contracts::visual;

bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

std::string_view phrase(ShotSize v) {
  switch (v) {
    case ShotSize::extreme_wide: return "大远景 建立镜头 extreme wide";
    case ShotSize::wide: return "远景 wide shot";
    case ShotSize::full: return "全景 full shot";
    case ShotSize::medium: return "中景 medium shot";
    case ShotSize::medium_close: return "近景 medium close up";
    case ShotSize::close_up: return "特写 close up";
    case ShotSize::extreme_close_up: return "大特写 extreme close up";
    case ShotSize::unknown: break;
  }
  return {};
}

std::string_view phrase(CameraMove v) {
  switch (v) {
    case CameraMove::still: return "固定镜头 静止 still";
    case CameraMove::handheld: return "手持 handheld";
    case CameraMove::tracking: return "跟拍 跟随 tracking";
    case CameraMove::pan: return "摇镜 横摇 pan";
    case CameraMove::tilt: return "俯仰 上摇 下摇 tilt";
    case CameraMove::push_in: return "推镜 推镜头 推近 push in";
    case CameraMove::pull_out: return "拉镜 拉镜头 拉远 pull out";
    case CameraMove::truck: return "横移 移镜 truck";
    case CameraMove::pedestal: return "升降 升降镜头 pedestal";
    case CameraMove::orbit: return "环绕 环绕镜头 orbit";
    case CameraMove::zoom: return "变焦 zoom";
    case CameraMove::whip_pan: return "甩镜 甩镜头 whip pan";
    case CameraMove::aerial: return "航拍 无人机 aerial drone";
    case CameraMove::unknown: break;
  }
  return {};
}

std::string_view phrase(CameraAngle v) {
  switch (v) {
    case CameraAngle::eye_level: return "平视 eye level";
    case CameraAngle::high: return "俯拍 俯视 high angle";
    case CameraAngle::low: return "仰拍 仰视 low angle";
    case CameraAngle::top_down: return "垂直俯拍 顶拍 top down";
    case CameraAngle::dutch: return "倾斜 荷兰角 dutch angle";
    case CameraAngle::unknown: break;
  }
  return {};
}

std::string_view phrase(Subject v) {
  switch (v) {
    case Subject::person: return "人物 person";
    case Subject::crowd: return "人群 crowd";
    case Subject::landscape: return "风景 landscape";
    case Subject::architecture: return "建筑 architecture";
    case Subject::food: return "美食 food";
    case Subject::animal: return "动物 animal";
    case Subject::vehicle: return "交通工具 vehicle";
    case Subject::object: return "物件 object";
    case Subject::text_sign: return "文字标牌 sign";
    case Subject::detail: return "细节 detail";
    case Subject::unknown: break;
  }
  return {};
}

std::string_view phrase(LightDirection v) {
  switch (v) {
    case LightDirection::front: return "顺光 front light";
    case LightDirection::side: return "侧光 side light";
    case LightDirection::back: return "逆光 backlight";
    case LightDirection::top: return "顶光 top light";
    case LightDirection::unknown: break;
  }
  return {};
}

std::string_view phrase(LightQuality v) {
  switch (v) {
    case LightQuality::soft: return "柔光 soft light";
    case LightQuality::hard: return "硬光 hard light";
    case LightQuality::unknown: break;
  }
  return {};
}

std::string_view phrase(LightLook v) {
  switch (v) {
    case LightLook::golden_hour: return "黄金时刻 golden hour";
    case LightLook::blue_hour: return "蓝调 blue hour";
    case LightLook::silhouette: return "剪影 silhouette";
    case LightLook::night_lights: return "夜景灯光 night lights";
    case LightLook::flat_overcast: return "阴天平光 overcast";
    case LightLook::ordinary:
    case LightLook::unknown: break;
  }
  return {};
}

std::string_view phrase(Mood v) {
  switch (v) {
    case Mood::calm: return "平静 calm";
    case Mood::joyful: return "欢快 joyful";
    case Mood::energetic: return "活力 energetic";
    case Mood::romantic: return "浪漫 romantic";
    case Mood::epic: return "壮阔 epic";
    case Mood::nostalgic: return "怀旧 nostalgic";
    case Mood::mysterious: return "神秘 mysterious";
    case Mood::tense: return "紧张 tense";
    case Mood::warm: return "温馨 warm";
    case Mood::playful: return "趣味 playful";
    case Mood::solemn: return "庄重 solemn";
  }
  return {};
}

std::string_view phrase(Weather v) {
  switch (v) {
    case Weather::clear: return "晴天 晴朗 clear sunny";
    case Weather::partly_cloudy: return "多云 partly cloudy";
    case Weather::overcast: return "阴天 overcast";
    case Weather::fog: return "雾 雾气 大雾 fog mist";
    case Weather::rain: return "雨天 下雨 rain rainy";
    case Weather::snow: return "雪天 下雪 雪景 snow";
    case Weather::unknown: break;
  }
  return {};
}

std::string_view phrase(TimeOfDay v) {
  switch (v) {
    case TimeOfDay::dawn: return "清晨 黎明 日出 dawn sunrise";
    case TimeOfDay::morning: return "上午 早上 morning";
    case TimeOfDay::midday: return "中午 正午 midday noon";
    case TimeOfDay::afternoon: return "下午 afternoon";
    case TimeOfDay::dusk: return "傍晚 黄昏 日落 dusk sunset";
    case TimeOfDay::night: return "夜晚 夜景 晚上 night";
    case TimeOfDay::unknown: break;
  }
  return {};
}

}  // namespace

std::string text_terms(std::string_view text) {
  std::string out;
  std::string word;
  auto emit = [&out](std::string_view term) {
    if (!out.empty()) out.push_back(' ');
    out.append(term);
  };
  char32_t previous = 0;
  std::size_t previous_at = 0;
  std::size_t i = 0;
  // One extra step past the end closes the last word.
  while (i <= text.size()) {
    const bool at_end = i == text.size();
    const zo_contracts::text::Step step =
        at_end ? zo_contracts::text::Step{U' ', 0, true} : zo_contracts::text::decode_at(text, i);
    const char32_t c = step.code_point;
    if (c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      word.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      word.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      if (!word.empty()) {
        emit(word);
        word.clear();
      }
      if (is_ideograph(c)) {
        emit(text.substr(i, step.length));
        if (is_ideograph(previous)) emit(text.substr(previous_at, i + step.length - previous_at));
      }
    }
    previous = c;
    previous_at = i;
    if (at_end) break;
    i += step.length;
  }
  return out;
}

std::string shot_terms(const SceneFacts& scene) {
  std::vector<std::string_view> entries{phrase(scene.shot_size),     phrase(scene.camera),
                                        phrase(scene.camera_angle),  phrase(scene.subject),
                                        scene.subject_detail,        phrase(scene.light.direction),
                                        phrase(scene.light.quality), phrase(scene.light.look)};
  for (Mood m : scene.mood) entries.push_back(phrase(m));
  entries.push_back(phrase(scene.weather));
  entries.push_back(phrase(scene.time_of_day));
  for (const VisibleText& t : scene.visible_text) entries.push_back(t.text);
  for (const std::string& e : scene.events) entries.push_back(e);
  std::string out;
  for (std::string_view e : entries) {
    if (zo_contracts::text::is_blank(e)) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(e);
  }
  return out;
}

std::string match_expression(std::string_view query) {
  const std::string terms = text_terms(query);
  std::string out;
  std::size_t start = 0;
  while (start < terms.size()) {
    std::size_t end = terms.find(' ', start);
    if (end == std::string::npos) end = terms.size();
    if (end > start) {
      if (!out.empty()) out.append(" OR ");
      out.push_back('"');
      out.append(terms, start, end - start);
      out.push_back('"');
    }
    start = end + 1;
  }
  return out;
}

}  // namespace zo_search::index
