#pragma once
// A reader of "tokenizer.json" files (the Hugging Face tokenizers format) for the search models:
// added tokens, normalisers (Precompiled charsmap, Replace, NFC/NFD/NFKC/NFKD, Lowercase, Strip,
// Prepend, Sequence), pre-tokenisers (Metaspace, WhitespaceSplit, Whitespace, Sequence), the
// Unigram model with Viterbi decoding and byte fallback, the post-processors TemplateProcessing,
// RobertaProcessing and BertProcessing, longest-first truncation from the right, and padding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_search::tokenizer {

// "search_model_error" "本地搜索模型运行失败" with `details`.
zo_contracts::ToolError search_model_error(std::string_view details);

// A text is cut to its first kMaxTextBytes bytes (at a character boundary) before it is encoded,
// which bounds the lattice work per text. The first 512 tokens of any real text lie far inside.
inline constexpr std::size_t kMaxTextBytes = 256 * 1024;
// A "tokenizer.json" larger than this is refused unread (the real files are a few tens of MB).
inline constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{256} << 20;

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::string> tokens;
};

// Truncation of the encodings, special tokens included: longest first, tokens dropped at the end.
struct Truncation {
  std::size_t max_length = 512;
  std::size_t stride = 0;
};

class Tokenizer {
 public:
  // Every failure (unreadable or invalid file, an unknown component) is search_model_error.
  static zo_contracts::Result<Tokenizer> from_file(const std::filesystem::path& file);
  static zo_contracts::Result<Tokenizer> from_json(std::string_view text);

  // Replaces the file's truncation; refused when the special tokens leave no room for the stride.
  zo_contracts::Result<void> set_truncation(const Truncation& truncation);

  // One text or a pair, with the special tokens of the post-processor, truncated and padded.
  zo_contracts::Result<Encoding> encode(std::string_view text) const;
  zo_contracts::Result<Encoding> encode_pair(std::string_view first, std::string_view second) const;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zo_search::tokenizer
