#include "zo_contracts/timeline.hpp"

#include <fmt/format.h>

namespace zo_contracts {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

Result<std::string> Timeline::fingerprint() const {
  // The same bytes as the compact writer gives for the three-element array, without copying clips.
  std::string text = "[";
  text += ZO_TRY(to_json(clips));
  text += ',';
  text += bgm ? ZO_TRY(to_json(*bgm)) : std::string("null");
  text += original_audio_muted ? ",true]" : ",false]";
  return fmt::format("{:016x}", fnv1a64(text));
}

}  // namespace zo_contracts
