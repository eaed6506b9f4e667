#include "zo_contracts/creative/brief.hpp"

namespace zo_contracts::creative {

std::string_view audio_mode_label(AudioMode mode) {
  switch (mode) {
    case AudioMode::music_only: return "纯音乐（music_only）";
    case AudioMode::live_with_bgm: return "现场声＋BGM（live_with_bgm）";
    case AudioMode::narration: return "旁白（narration）";
  }
  return {};
}

Result<std::string> resume_key(const CreativeBrief& brief) {
  auto v = to_json_value(brief);
  if (!v) return std::unexpected(std::move(v).error());
  for (const char* key : {"previous_plan", "requirements", "from_scratch", "feedback", "skip_understanding"})
    v->erase(key);
  auto text = json::write_value(*v);
  if (!text) return std::unexpected(json_error(text.error()));
  return std::move(*text);
}

}  // namespace zo_contracts::creative
