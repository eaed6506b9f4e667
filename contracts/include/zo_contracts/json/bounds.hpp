#pragma once
// The bounds of one record read from a file or a peer: its bytes, the JSON values it holds, and how
// deep its containers nest (the JSON reader's own limit). Past them a record is refused before a
// tree many times its size is built.

#include <cstddef>
#include <string_view>

namespace zo_contracts::json {

inline constexpr std::size_t kRecordBytes = std::size_t{8} << 20;
inline constexpr std::size_t kRecordValues = 500'000;
inline constexpr std::size_t kRecordDepth = 127;

// An upper bound of the JSON values a text holds (one, and one more for each container and each
// separator outside strings), and how deep its containers nest; one pass, without parsing.
struct TextShape {
  std::size_t values;
  std::size_t depth;
};
TextShape shape_of(std::string_view text);
inline std::size_t values_in(std::string_view text) { return shape_of(text).values; }

// Whether a text lies within the bytes and values of a record.
inline bool within_record_bounds(std::string_view text) {
  return text.size() <= kRecordBytes && values_in(text) <= kRecordValues;
}

}  // namespace zo_contracts::json
