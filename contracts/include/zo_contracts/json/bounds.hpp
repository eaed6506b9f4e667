#pragma once
// The bounds of one record read from a file or a peer: its bytes, the JSON values it holds, and how
// deep its containers nest (the JSON reader's own limit). Past them a record is refused before a
// tree many times its size is built.

#include <cstddef>
#include <string>
#include <string_view>

namespace zo_contracts::json {

inline constexpr std::size_t kRecordBytes = std::size_t{8} << 20;
inline constexpr std::size_t kRecordValues = 500'000;
inline constexpr std::size_t kRecordDepth = 127;

// The most bytes of a request body the studio's API takes, and so of any one text a save here
// writes into a record: every text a user or a client gives comes in such a body. A text a peer
// writes into a record is held to it as well.
inline constexpr std::size_t kApiBodyBytes = std::size_t{2} << 20;

// An upper bound of the JSON values a text holds (one, and one more for each container and each
// separator outside strings), and how deep its containers nest; and its longest text (a string or
// a member's name) in bytes as read, escapes decoded, with the place of its opening quote. One
// pass, without parsing.
struct TextShape {
  std::size_t values;
  std::size_t depth;
  std::size_t longest_text = 0;
  std::size_t longest_at = 0;
};
TextShape shape_of(std::string_view text);
inline std::size_t values_in(std::string_view text) { return shape_of(text).values; }

// The field of the string (a value or a member's name) whose opening quote is at `at`, named as the
// record layer names a failing field ("plans[0].brief.intent", "comments[1].text"; "." for the
// top level); each member's name as it is written, cut to a short start.
std::string field_at(std::string_view text, std::size_t at);

// Whether a text lies within the bytes and values of a record.
inline bool within_record_bounds(std::string_view text) {
  return text.size() <= kRecordBytes && values_in(text) <= kRecordValues;
}

}  // namespace zo_contracts::json
