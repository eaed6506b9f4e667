#include "tokenizer.hpp"

// Oniguruma's UChar alias would clash with ICU's.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_contracts/json/value.hpp"
#include "zo_contracts/text.hpp"

namespace zo_search::tokenizer {

namespace fs = std::filesystem;
namespace text = zo_contracts::text;
using zo_contracts::Result;
using zo_contracts::ToolError;
using zo_contracts::json::Value;

ToolError search_model_error(std::string_view details) {
  return ToolError("search_model_error", "本地搜索模型运行失败").with_details(details);
}

namespace {

std::unexpected<ToolError> fail(std::string_view details) { return std::unexpected(search_model_error(details)); }

template <class... A>
std::unexpected<ToolError> invalid(fmt::format_string<A...> f, A&&... a) {
  return fail("invalid tokenizer.json: " + fmt::format(f, std::forward<A>(a)...));
}

// ---------------------------------------------------------------- JSON access

Result<std::string> string_of(const Value& v, std::string_view what) {
  if (!v.is_string()) return invalid("{} must be a string", what);
  return v.as_string();
}

Result<bool> bool_of(const Value& v, std::string_view what, bool absent) {
  if (v.is_null()) return absent;
  if (!v.is_bool()) return invalid("{} must be true or false", what);
  return v.as_bool();
}

Result<std::uint32_t> id_of(const Value& v, std::string_view what) {
  if (!v.is_integer() || v.kind() == Value::Kind::i64 || v.as_u64() > 0xFFFFFFFFu)
    return invalid("{} must be a token id", what);
  return static_cast<std::uint32_t>(v.as_u64());
}

Result<std::size_t> size_of(const Value& v, std::string_view what) {
  if (!v.is_integer() || v.kind() == Value::Kind::i64) return invalid("{} must be a count", what);
  return static_cast<std::size_t>(std::min<std::uint64_t>(v.as_u64(), std::uint64_t{1} << 32));
}

std::string type_of(const Value& v) {
  const Value& t = v["type"];
  return t.is_string() ? t.as_string() : std::string();
}

// ---------------------------------------------------------------- UTF-8 steps

// Texts here are well-formed UTF-8 (inputs are made so first).
std::size_t char_length(std::string_view s, std::size_t i) { return text::decode_at(s, i).length; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  s = std::move(out);
}

bool is_word_char(char32_t c) {
  // Letters and digits in the sense of Unicode general categories L and N, and '_'.
  if (c == U'_') return true;
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  return u_isalnum(static_cast<UChar32>(c)) != 0;
}

// ---------------------------------------------------------------- regular expressions

// An Oniguruma pattern in the default (Ruby) syntax over UTF-8.
class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern) {
    static const int ready = [] {
      OnigEncoding use[] = {ONIG_ENCODING_UTF8};
      return onig_initialize(use, 1);
    }();
    if (ready != ONIG_NORMAL) return fail("the regular expression library could not start");
    OnigRegex reg = nullptr;
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    if (r != ONIG_NORMAL) {
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, r, &info);
      return invalid("pattern {:?}: {}", std::string(pattern), reinterpret_cast<const char*>(buf));
    }
    return std::shared_ptr<const Regex>(new Regex(reg));
  }
  ~Regex() { onig_free(reg_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The non-empty, non-overlapping matches from left to right as byte ranges.
  Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view s) const {
    std::vector<std::pair<std::size_t, std::size_t>> hits;
    std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                               [](OnigRegion* r) { onig_region_free(r, 1); });
    std::unique_ptr<OnigMatchParam, void (*)(OnigMatchParam*)> param(onig_new_match_param(), onig_free_match_param);
    if (!region || !param) return fail("out of memory in the regular expression library");
    onig_initialize_match_param(param.get());
    // A pathological pattern gives up instead of backtracking without end.
    onig_set_retry_limit_in_match_of_match_param(param.get(), kRetryLimit);
    const auto* str = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = str + s.size();
    std::size_t pos = 0;
    while (pos <= s.size()) {
      const int r = onig_search_with_param(reg_, str, end, str + pos, end, region.get(), ONIG_OPTION_NONE, param.get());
      if (r == ONIG_MISMATCH) break;
      if (r < 0) {
        OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(buf, r);
        return fail(fmt::format("regular expression: {}", reinterpret_cast<const char*>(buf)));
      }
      const auto b = static_cast<std::size_t>(region->beg[0]);
      const auto e = static_cast<std::size_t>(region->end[0]);
      if (e == b) {
        if (b >= s.size()) break;
        pos = b + char_length(s, b);
        continue;
      }
      hits.emplace_back(b, e);
      pos = e;
    }
    return hits;
  }

 private:
  static constexpr unsigned long kRetryLimit = 1'000'000;
  explicit Regex(OnigRegex reg) : reg_(reg) {}
  OnigRegex reg_;
};

// A pattern of the file: {"String": "…"} or {"Regex": "…"}.
struct Pattern {
  std::string literal;
  std::shared_ptr<const Regex> regex;

  static Result<Pattern> read(const Value& v, std::string_view what) {
    Pattern p;
    if (const Value* s = v.find("String"); s && s->is_string()) {
      p.literal = s->as_string();
      if (p.literal.empty()) return invalid("{} has an empty string pattern", what);
      return p;
    }
    if (const Value* r = v.find("Regex"); r && r->is_string()) {
      p.regex = ZO_TRY(Regex::compile(r->as_string()));
      return p;
    }
    return invalid("{} needs a String or Regex pattern", what);
  }

  Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view s) const {
    if (regex) return regex->find_all(s);
    std::vector<std::pair<std::size_t, std::size_t>> hits;
    for (std::size_t pos = 0, hit; (hit = s.find(literal, pos)) != std::string_view::npos; pos = hit + literal.size())
      hits.emplace_back(hit, hit + literal.size());
    return hits;
  }
};

// ---------------------------------------------------------------- base64

Result<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) return invalid("precompiled_charsmap is not base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// ---------------------------------------------------------------- normalisers

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Result<void> apply(std::string& s) const = 0;
};

using NormalizerPtr = std::unique_ptr<const Normalizer>;

// The charsmap of a sentencepiece model: a double-array trie over UTF-8 byte sequences whose
// values are offsets of NUL-terminated replacements. At each position the longest matching
// sequence is replaced; an unmatched character stays.
class Precompiled final : public Normalizer {
 public:
  static Result<NormalizerPtr> read(const Value& v) {
    const Value& map = v["precompiled_charsmap"];
    auto out = std::make_unique<Precompiled>();
    if (map.is_null()) return NormalizerPtr(std::move(out));
    const std::string blob = ZO_TRY(base64_decode(ZO_TRY(string_of(map, "precompiled_charsmap"))));
    if (blob.empty()) return NormalizerPtr(std::move(out));
    if (blob.size() < 4) return invalid("precompiled_charsmap is cut short");
    const std::uint32_t trie_bytes = le32(blob.data());
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) return invalid("precompiled_charsmap has a bad trie size");
    out->units_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < out->units_.size(); ++i) out->units_[i] = le32(blob.data() + 4 + 4 * i);
    out->replacements_ = blob.substr(4 + trie_bytes);
    return NormalizerPtr(std::move(out));
  }

  Result<void> apply(std::string& s) const override {
    if (units_.empty()) return {};
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      const std::string_view rest(s.data() + i, s.size() - i);
      if (auto m = longest_match(rest)) {
        if (m->second >= replacements_.size()) return invalid("precompiled_charsmap points past its strings");
        const std::size_t end = replacements_.find('\0', m->second);
        out.append(replacements_, m->second, (end == std::string::npos ? replacements_.size() : end) - m->second);
        i += m->first;
      } else {
        const std::size_t n = char_length(s, i);
        out.append(s, i, n);
        i += n;
      }
    }
    s = std::move(out);
    return {};
  }

 private:
  static std::uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{u[0]} | (std::uint32_t{u[1]} << 8) | (std::uint32_t{u[2]} << 16) | (std::uint32_t{u[3]} << 24);
  }
  static bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) != 0; }
  static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
  static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

  // The longest key that prefixes `s`: its length in bytes and its value. Every step is checked
  // against the array, so a damaged file cannot read outside it.
  std::optional<std::pair<std::size_t, std::uint32_t>> longest_match(std::string_view s) const {
    std::optional<std::pair<std::size_t, std::uint32_t>> best;
    std::size_t node = offset(units_[0]);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      node ^= c;
      if (node >= units_.size()) break;
      const std::uint32_t u = units_[node];
      if (label(u) != c) break;
      node ^= offset(u);
      if (node >= units_.size()) break;
      if (has_leaf(u)) best = std::pair{i + 1, value(units_[node])};
    }
    return best;
  }

  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  Result<void> apply(std::string& s) const override {
    const auto hits = ZO_TRY(pattern_.find_all(s));
    if (hits.empty()) return {};
    std::string out;
    std::size_t pos = 0;
    for (const auto& [b, e] : hits) {
      out.append(s, pos, b - pos);
      out += content_;
      pos = e;
    }
    out.append(s, pos);
    s = std::move(out);
    return {};
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class UnicodeForm final : public Normalizer {
 public:
  enum class Form { nfc, nfd, nfkc, nfkd };
  explicit UnicodeForm(Form f) : form_(f) {}
  Result<void> apply(std::string& s) const override {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (form_) {
      case Form::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
      case Form::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
      case Form::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
      case Form::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status)) return fail(fmt::format("Unicode normalisation: {}", u_errorName(status)));
    const icu::UnicodeString done = n->normalize(icu::UnicodeString::fromUTF8(s), status);
    if (U_FAILURE(status)) return fail(fmt::format("Unicode normalisation: {}", u_errorName(status)));
    s.clear();
    done.toUTF8String(s);
    return {};
  }

 private:
  Form form_;
};

class Lowercase final : public Normalizer {
 public:
  Result<void> apply(std::string& s) const override {
    s = text::lower(s);
    return {};
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Result<void> apply(std::string& s) const override {
    std::size_t b = 0, e = s.size();
    while (left_ && b < e) {
      const auto step = text::decode_at(s, b);
      if (!text::is_white_space(step.code_point)) break;
      b += step.length;
    }
    while (right_ && e > b) {
      const auto step = text::decode_before(s, b, e);
      if (!text::is_white_space(step.code_point)) break;
      e -= step.length;
    }
    s = s.substr(b, e - b);
    return {};
  }

 private:
  bool left_, right_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string p) : prefix_(std::move(p)) {}
  Result<void> apply(std::string& s) const override {
    if (!s.empty()) s.insert(0, prefix_);
    return {};
  }

 private:
  std::string prefix_;
};

class NormalizerSequence final : public Normalizer {
 public:
  explicit NormalizerSequence(std::vector<NormalizerPtr> parts) : parts_(std::move(parts)) {}
  Result<void> apply(std::string& s) const override {
    for (const auto& p : parts_) ZO_TRY(p->apply(s));
    return {};
  }

 private:
  std::vector<NormalizerPtr> parts_;
};

// Nesting of sequences in a file is bounded, so a hostile file cannot exhaust the stack.
constexpr int kMaxNesting = 16;

Result<NormalizerPtr> read_normalizer(const Value& v, int depth) {
  if (depth > kMaxNesting) return invalid("normalizers nested too deeply");
  if (!v.is_object()) return invalid("a normalizer must be an object");
  const std::string type = type_of(v);
  if (type == "Sequence") {
    const Value& list = v["normalizers"];
    if (!list.is_array()) return invalid("Sequence normalizer needs a normalizers list");
    std::vector<NormalizerPtr> parts;
    for (const Value& item : list.as_array()) parts.push_back(ZO_TRY(read_normalizer(item, depth + 1)));
    return NormalizerPtr(std::make_unique<NormalizerSequence>(std::move(parts)));
  }
  if (type == "Precompiled") return Precompiled::read(v);
  if (type == "Replace") {
    Pattern p = ZO_TRY(Pattern::read(v["pattern"], "Replace normalizer"));
    std::string content = ZO_TRY(string_of(v["content"], "Replace content"));
    return NormalizerPtr(std::make_unique<Replace>(std::move(p), std::move(content)));
  }
  if (type == "NFC") return NormalizerPtr(std::make_unique<UnicodeForm>(UnicodeForm::Form::nfc));
  if (type == "NFD") return NormalizerPtr(std::make_unique<UnicodeForm>(UnicodeForm::Form::nfd));
  if (type == "NFKC") return NormalizerPtr(std::make_unique<UnicodeForm>(UnicodeForm::Form::nfkc));
  if (type == "NFKD") return NormalizerPtr(std::make_unique<UnicodeForm>(UnicodeForm::Form::nfkd));
  if (type == "Lowercase") return NormalizerPtr(std::make_unique<Lowercase>());
  if (type == "Strip") {
    const bool left = ZO_TRY(bool_of(v["strip_left"], "strip_left", true));
    const bool right = ZO_TRY(bool_of(v["strip_right"], "strip_right", true));
    return NormalizerPtr(std::make_unique<Strip>(left, right));
  }
  if (type == "Prepend") return NormalizerPtr(std::make_unique<Prepend>(ZO_TRY(string_of(v["prepend"], "prepend"))));
  return invalid("unknown normalizer type {:?}", type);
}

// ---------------------------------------------------------------- pre-tokenisers

struct Split {
  std::string text;
  bool at_start = false;  // begins where the input text begins
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual Result<void> apply(std::vector<Split>& splits) const = 0;
};

using PreTokenizerPtr = std::unique_ptr<const PreTokenizer>;

// Pieces of `s` cut before every occurrence of `delimiter` (which starts the next piece).
std::vector<std::string> split_before(const std::string& s, std::string_view delimiter) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t hit = s.find(delimiter, 1); hit != std::string::npos; hit = s.find(delimiter, hit + delimiter.size())) {
    if (hit > start) out.push_back(s.substr(start, hit - start));
    start = hit;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

class Metaspace final : public PreTokenizer {
 public:
  enum class Prepend { always, never, first };
  Metaspace(std::string replacement, Prepend prepend, bool split)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}

  Result<void> apply(std::vector<Split>& splits) const override {
    std::vector<Split> out;
    for (auto& piece : splits) {
      std::string s = std::move(piece.text);
      replace_all(s, " ", replacement_);
      const bool starts = s.starts_with(replacement_);
      if (!starts && (prepend_ == Prepend::always || (prepend_ == Prepend::first && piece.at_start)))
        s.insert(0, replacement_);
      if (!split_) {
        if (!s.empty()) out.push_back({std::move(s), piece.at_start});
        continue;
      }
      bool first = true;
      for (auto& part : split_before(s, replacement_)) {
        out.push_back({std::move(part), first && piece.at_start});
        first = false;
      }
    }
    splits = std::move(out);
    return {};
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

class WhitespaceSplit final : public PreTokenizer {
 public:
  Result<void> apply(std::vector<Split>& splits) const override {
    std::vector<Split> out;
    for (const auto& piece : splits) {
      const std::string& s = piece.text;
      std::size_t i = 0, start = 0;
      auto flush = [&](std::size_t end) {
        if (end > start) out.push_back({s.substr(start, end - start), piece.at_start && start == 0});
      };
      while (i < s.size()) {
        const auto step = text::decode_at(s, i);
        if (text::is_white_space(step.code_point)) {
          flush(i);
          start = i + step.length;
        }
        i += step.length;
      }
      flush(s.size());
    }
    splits = std::move(out);
    return {};
  }
};

// Runs of word characters and runs of other non-blank characters.
class Whitespace final : public PreTokenizer {
 public:
  static Result<PreTokenizerPtr> make() {
    auto re = ZO_TRY(Regex::compile(R"(\w+|[^\w\s]+)"));
    return PreTokenizerPtr(std::make_unique<Whitespace>(std::move(re)));
  }
  explicit Whitespace(std::shared_ptr<const Regex> re) : re_(std::move(re)) {}
  Result<void> apply(std::vector<Split>& splits) const override {
    std::vector<Split> out;
    for (const auto& piece : splits)
      for (const auto& [b, e] : ZO_TRY(re_->find_all(piece.text)))
        out.push_back({piece.text.substr(b, e - b), piece.at_start && b == 0});
    splits = std::move(out);
    return {};
  }

 private:
  std::shared_ptr<const Regex> re_;
};

class PreTokenizerSequence final : public PreTokenizer {
 public:
  explicit PreTokenizerSequence(std::vector<PreTokenizerPtr> parts) : parts_(std::move(parts)) {}
  Result<void> apply(std::vector<Split>& splits) const override {
    for (const auto& p : parts_) ZO_TRY(p->apply(splits));
    return {};
  }

 private:
  std::vector<PreTokenizerPtr> parts_;
};

Result<PreTokenizerPtr> read_pre_tokenizer(const Value& v, int depth) {
  if (depth > kMaxNesting) return invalid("pre-tokenizers nested too deeply");
  if (!v.is_object()) return invalid("a pre_tokenizer must be an object");
  const std::string type = type_of(v);
  if (type == "Sequence") {
    const Value& list = v["pretokenizers"];
    if (!list.is_array()) return invalid("Sequence pre_tokenizer needs a pretokenizers list");
    std::vector<PreTokenizerPtr> parts;
    for (const Value& item : list.as_array()) parts.push_back(ZO_TRY(read_pre_tokenizer(item, depth + 1)));
    return PreTokenizerPtr(std::make_unique<PreTokenizerSequence>(std::move(parts)));
  }
  if (type == "Metaspace") {
    const std::string replacement = ZO_TRY(string_of(v["replacement"], "Metaspace replacement"));
    if (replacement.empty() || char_length(replacement, 0) != replacement.size() || !text::valid_utf8(replacement))
      return invalid("Metaspace replacement must be one character");
    Metaspace::Prepend prepend = Metaspace::Prepend::always;
    if (const Value& scheme = v["prepend_scheme"]; !scheme.is_null()) {
      const std::string s = ZO_TRY(string_of(scheme, "prepend_scheme"));
      if (s == "always") prepend = Metaspace::Prepend::always;
      else if (s == "never") prepend = Metaspace::Prepend::never;
      else if (s == "first") prepend = Metaspace::Prepend::first;
      else return invalid("unknown prepend_scheme {:?}", s);
    } else if (!ZO_TRY(bool_of(v["add_prefix_space"], "add_prefix_space", true))) {
      prepend = Metaspace::Prepend::never;
    }
    const bool split = ZO_TRY(bool_of(v["split"], "Metaspace split", true));
    return PreTokenizerPtr(std::make_unique<Metaspace>(replacement, prepend, split));
  }
  if (type == "WhitespaceSplit") return PreTokenizerPtr(std::make_unique<WhitespaceSplit>());
  if (type == "Whitespace") return Whitespace::make();
  return invalid("unknown pre_tokenizer type {:?}", type);
}

// ---------------------------------------------------------------- Unigram

// A byte trie of the vocabulary: the children of a node are consecutive nodes sorted by byte.
class Trie {
 public:
  void build(const std::vector<std::string>& pieces) {
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < pieces.size(); ++i)
      if (!pieces[i].empty()) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return pieces[a] < pieces[b]; });
    nodes_.assign(1, Node{});
    struct Work {
      std::size_t node, lo, hi, depth;
    };
    std::deque<Work> queue{{0, 0, order.size(), 0}};
    while (!queue.empty()) {
      const Work w = queue.front();
      queue.pop_front();
      std::size_t i = w.lo;
      // Equal pieces: the last one in the vocabulary holds the id.
      while (i < w.hi && pieces[order[i]].size() == w.depth) nodes_[w.node].id = static_cast<std::int32_t>(order[i++]);
      nodes_[w.node].first_child = static_cast<std::uint32_t>(nodes_.size());
      while (i < w.hi) {
        const unsigned char c = static_cast<unsigned char>(pieces[order[i]][w.depth]);
        std::size_t j = i;
        while (j < w.hi && static_cast<unsigned char>(pieces[order[j]][w.depth]) == c) ++j;
        Node child;
        child.byte = c;
        nodes_.push_back(child);
        ++nodes_[w.node].children;
        queue.push_back({nodes_.size() - 1, i, j, w.depth + 1});
        i = j;
      }
    }
  }

  // Calls f(length, id) for every piece that prefixes `s`, shortest first.
  template <class F>
  void prefixes(std::string_view s, F&& f) const {
    std::size_t node = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const Node& n = nodes_[node];
      const auto c = static_cast<unsigned char>(s[i]);
      const auto* begin = nodes_.data() + n.first_child;
      const auto* end = begin + n.children;
      const auto* hit = std::lower_bound(begin, end, c, [](const Node& x, unsigned char b) { return x.byte < b; });
      if (hit == end || hit->byte != c) return;
      node = static_cast<std::size_t>(hit - nodes_.data());
      if (nodes_[node].id >= 0) f(i + 1, static_cast<std::uint32_t>(nodes_[node].id));
    }
  }

 private:
  struct Node {
    std::uint32_t first_child = 0;
    std::uint16_t children = 0;
    unsigned char byte = 0;
    std::int32_t id = -1;
  };
  std::vector<Node> nodes_;
};

class Unigram {
 public:
  static Result<Unigram> read(const Value& v) {
    Unigram u;
    const Value& vocab = v["vocab"];
    if (!vocab.is_array() || vocab.as_array().empty()) return invalid("Unigram model needs a vocab list");
    if (vocab.as_array().size() > 0x7FFFFFFF) return invalid("Unigram vocab is too large");
    double min_score = INFINITY;
    for (const Value& entry : vocab.as_array()) {
      if (!entry.is_array() || entry.as_array().size() != 2 || !entry.as_array()[0].is_string() ||
          !entry.as_array()[1].is_number())
        return invalid("Unigram vocab entries must be [piece, score]");
      const double score = entry.as_array()[1].number();
      if (!std::isfinite(score)) return invalid("Unigram score must be finite");
      u.ids_.insert_or_assign(entry.as_array()[0].as_string(), static_cast<std::uint32_t>(u.pieces_.size()));
      u.pieces_.push_back(entry.as_array()[0].as_string());
      u.scores_.push_back(score);
      min_score = std::min(min_score, score);
    }
    if (const Value& unk = v["unk_id"]; !unk.is_null()) {
      u.unk_id_ = ZO_TRY(id_of(unk, "unk_id"));
      if (*u.unk_id_ >= u.pieces_.size()) return invalid("unk_id is outside the vocab");
    }
    u.byte_fallback_ = ZO_TRY(bool_of(v["byte_fallback"], "byte_fallback", false));
    // An unknown character costs more than any piece.
    u.unk_score_ = min_score - 10.0;
    u.trie_.build(u.pieces_);
    return u;
  }

  std::size_t size() const { return pieces_.size(); }

  // The best segmentation of one pre-token (Viterbi over the pieces; a character no piece starts
  // with is an unknown node, and neighbouring unknowns are fused into one).
  Result<void> tokenize(std::string_view s, Encoding& out) const {
    struct Best {
      double score = 0;
      std::size_t start = 0;
      std::uint32_t id = 0;
      bool reached = false;
    };
    std::vector<Best> best(s.size() + 1);
    best[0].reached = true;
    for (std::size_t pos = 0; pos < s.size();) {
      const double here = best[pos].score;
      const std::size_t len = char_length(s, pos);
      bool single = false;
      trie_.prefixes(s.substr(pos), [&](std::size_t n, std::uint32_t id) {
        Best& b = best[pos + n];
        const double score = here + scores_[id];
        if (!b.reached || score > b.score) b = {score, pos, id, true};
        if (n == len) single = true;
      });
      if (!single) {
        if (!unk_id_) return fail("the text holds a character the vocabulary lacks and the model has no unk_id");
        Best& b = best[pos + len];
        const double score = here + unk_score_;
        if (!b.reached || score > b.score) b = {score, pos, *unk_id_, true};
      }
      pos += len;
    }
    std::vector<std::string_view> parts;
    std::size_t unk_end = 0;
    bool in_unk = false;
    for (std::size_t end = s.size(); end > 0;) {
      const Best& b = best[end];
      if (unk_id_ && b.id == *unk_id_) {
        if (!in_unk) unk_end = end;
        in_unk = true;
      } else {
        if (in_unk) parts.push_back(s.substr(end, unk_end - end));
        in_unk = false;
        parts.push_back(s.substr(b.start, end - b.start));
      }
      end = b.start;
    }
    if (in_unk) parts.push_back(s.substr(0, unk_end));
    std::reverse(parts.begin(), parts.end());
    for (std::string_view part : parts) push_piece(part, out);
    return {};
  }

 private:
  void push(std::uint32_t id, Encoding& out) const {
    out.ids.push_back(id);
    out.tokens.push_back(pieces_[id]);
  }

  void push_piece(std::string_view part, Encoding& out) const {
    if (auto it = ids_.find(std::string(part)); it != ids_.end()) return push(it->second, out);
    if (byte_fallback_) {
      std::vector<std::uint32_t> bytes;
      for (unsigned char c : part) {
        auto it = ids_.find(fmt::format("<0x{:02X}>", c));
        if (it == ids_.end()) break;
        bytes.push_back(it->second);
      }
      if (bytes.size() == part.size()) {
        for (auto id : bytes) push(id, out);
        return;
      }
    }
    push(*unk_id_, out);
  }

  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  Trie trie_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double unk_score_ = 0;
};

// ---------------------------------------------------------------- added tokens

struct AddedToken {
  std::string content;  // normalised already when `normalized`
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

struct Segment {
  std::string text;
  bool added = false;
  std::uint32_t id = 0;
  bool at_start = false;
};

// Cuts `s` at the matches of `tokens` (leftmost, then longest), the matches becoming added segments.
void split_added(const std::string& s, bool at_start, const std::vector<const AddedToken*>& tokens,
                 std::vector<Segment>& out) {
  std::size_t pos = 0, rest = 0;
  auto white_before = [&](std::size_t i, std::size_t floor) {
    while (i > floor) {
      const auto step = text::decode_before(s, floor, i);
      if (!text::is_white_space(step.code_point)) break;
      i -= step.length;
    }
    return i;
  };
  auto white_after = [&](std::size_t i) {
    while (i < s.size()) {
      const auto step = text::decode_at(s, i);
      if (!text::is_white_space(step.code_point)) break;
      i += step.length;
    }
    return i;
  };
  auto word_at = [&](std::size_t i) { return i < s.size() && is_word_char(text::decode_at(s, i).code_point); };
  auto word_before = [&](std::size_t i) { return i > 0 && is_word_char(text::decode_before(s, 0, i).code_point); };
  while (pos < s.size() && !tokens.empty()) {
    const AddedToken* found = nullptr;
    for (const AddedToken* t : tokens)
      if (s.compare(pos, t->content.size(), t->content) == 0 && (!found || t->content.size() > found->content.size()))
        found = t;
    if (!found || (found->single_word && (word_before(pos) || word_at(pos + found->content.size())))) {
      pos += char_length(s, pos);
      continue;
    }
    std::size_t b = pos, e = pos + found->content.size();
    if (found->lstrip) b = white_before(b, rest);
    if (found->rstrip) e = white_after(e);
    if (b > rest) out.push_back({s.substr(rest, b - rest), false, 0, at_start && rest == 0});
    out.push_back({found->content, true, found->id, false});
    rest = pos = e;
  }
  if (rest < s.size()) out.push_back({s.substr(rest), false, 0, at_start && rest == 0});
}

// ---------------------------------------------------------------- post-processing

struct TemplatePiece {
  bool special = false;
  std::string special_id;  // the key in `specials`
  bool second = false;     // $B rather than $A
  std::uint32_t type_id = 0;
};

struct SpecialTokens {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

struct Template {
  std::vector<TemplatePiece> single;
  std::vector<TemplatePiece> pair;
  std::map<std::string, SpecialTokens> specials;

  std::size_t added(bool is_pair) const {
    std::size_t n = 0;
    for (const auto& p : is_pair ? pair : single)
      if (p.special) n += specials.at(p.special_id).ids.size();
    return n;
  }
};

Result<std::vector<TemplatePiece>> read_template_list(const Value& v, std::string_view what) {
  if (!v.is_array()) return invalid("TemplateProcessing {} must be a list", what);
  std::vector<TemplatePiece> out;
  for (const Value& item : v.as_array()) {
    TemplatePiece p;
    const Value* body = nullptr;
    if ((body = item.find("SpecialToken"))) {
      p.special = true;
      p.special_id = ZO_TRY(string_of((*body)["id"], "special token id"));
    } else if ((body = item.find("Sequence"))) {
      const std::string id = ZO_TRY(string_of((*body)["id"], "sequence id"));
      if (id != "A" && id != "B") return invalid("sequence id must be A or B");
      p.second = id == "B";
    } else {
      return invalid("TemplateProcessing {} holds an unknown piece", what);
    }
    p.type_id = ZO_TRY(id_of((*body)["type_id"], "type_id"));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::pair<std::string, std::uint32_t>> read_token_pair(const Value& v, std::string_view what) {
  if (!v.is_array() || v.as_array().size() != 2 || !v.as_array()[0].is_string())
    return invalid("{} must be [token, id]", what);
  return std::pair{v.as_array()[0].as_string(), ZO_TRY(id_of(v.as_array()[1], what))};
}

Result<std::optional<Template>> read_post_processor(const Value& v) {
  if (v.is_null()) return std::optional<Template>();
  if (!v.is_object()) return invalid("post_processor must be an object");
  const std::string type = type_of(v);
  Template t;
  if (type == "TemplateProcessing") {
    t.single = ZO_TRY(read_template_list(v["single"], "single"));
    t.pair = ZO_TRY(read_template_list(v["pair"], "pair"));
    const Value& specials = v["special_tokens"];
    if (!specials.is_object()) return invalid("TemplateProcessing needs special_tokens");
    for (const auto& [key, entry] : specials.as_object()) {
      SpecialTokens st;
      const Value& ids = entry["ids"];
      const Value& tokens = entry["tokens"];
      if (!ids.is_array() || !tokens.is_array() || ids.as_array().size() != tokens.as_array().size())
        return invalid("special token {:?} needs ids and tokens of one length", key);
      for (const Value& id : ids.as_array()) st.ids.push_back(ZO_TRY(id_of(id, "special token id")));
      for (const Value& tok : tokens.as_array()) st.tokens.push_back(ZO_TRY(string_of(tok, "special token")));
      t.specials.emplace(key, std::move(st));
    }
    for (const auto* list : {&t.single, &t.pair})
      for (const auto& p : *list)
        if (p.special && !t.specials.contains(p.special_id))
          return invalid("template names the unknown special token {:?}", p.special_id);
    return std::optional<Template>(std::move(t));
  }
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    const auto [sep, sep_id] = ZO_TRY(read_token_pair(v["sep"], "sep"));
    const auto [cls, cls_id] = ZO_TRY(read_token_pair(v["cls"], "cls"));
    t.specials["cls"] = {{cls_id}, {cls}};
    t.specials["sep"] = {{sep_id}, {sep}};
    auto special = [](std::string id, std::uint32_t type_id) { return TemplatePiece{true, std::move(id), false, type_id}; };
    auto seq = [](bool second, std::uint32_t type_id) { return TemplatePiece{false, {}, second, type_id}; };
    t.single = {special("cls", 0), seq(false, 0), special("sep", 0)};
    if (type == "BertProcessing")
      t.pair = {special("cls", 0), seq(false, 0), special("sep", 0), seq(true, 1), special("sep", 1)};
    else  // RoBERTa has no segment embeddings: every type id is 0.
      t.pair = {special("cls", 0), seq(false, 0), special("sep", 0), special("sep", 0), seq(true, 0), special("sep", 0)};
    return std::optional<Template>(std::move(t));
  }
  return invalid("unknown post_processor type {:?}", type);
}

struct Padding {
  std::optional<std::size_t> fixed;  // else the longest of the batch: the encoding itself
  bool left = false;
  std::size_t multiple_of = 0;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token;
};

// Far beyond the 512 tokens of truncation: a file asking for more is refused.
constexpr std::size_t kMaxPadLength = 1 << 16;

Result<std::optional<Padding>> read_padding(const Value& v) {
  if (v.is_null()) return std::optional<Padding>();
  if (!v.is_object()) return invalid("padding must be an object");
  Padding p;
  const Value& strategy = v["strategy"];
  if (strategy.is_string()) {
    if (strategy.as_string() != "BatchLongest") return invalid("unknown padding strategy {:?}", strategy.as_string());
  } else if (const Value* fixed = strategy.find("Fixed")) {
    p.fixed = ZO_TRY(size_of(*fixed, "Fixed padding"));
  } else if (!strategy.is_null()) {
    return invalid("unknown padding strategy");
  }
  if (const Value& d = v["direction"]; !d.is_null()) {
    const std::string dir = ZO_TRY(string_of(d, "padding direction"));
    if (dir != "Left" && dir != "Right") return invalid("unknown padding direction {:?}", dir);
    p.left = dir == "Left";
  }
  if (const Value& m = v["pad_to_multiple_of"]; !m.is_null()) p.multiple_of = ZO_TRY(size_of(m, "pad_to_multiple_of"));
  if (const Value& id = v["pad_id"]; !id.is_null()) p.pad_id = ZO_TRY(id_of(id, "pad_id"));
  if (const Value& id = v["pad_type_id"]; !id.is_null()) p.pad_type_id = ZO_TRY(id_of(id, "pad_type_id"));
  if (const Value& t = v["pad_token"]; !t.is_null()) p.pad_token = ZO_TRY(string_of(t, "pad_token"));
  if ((p.fixed && *p.fixed > kMaxPadLength) || p.multiple_of > kMaxPadLength) return invalid("padding length is too large");
  return std::optional<Padding>(std::move(p));
}

// Keeps the first `n` tokens.
void truncate(Encoding& e, std::size_t n) {
  if (e.ids.size() <= n) return;
  e.ids.resize(n);
  e.tokens.resize(n);
}

}  // namespace

// ---------------------------------------------------------------- the tokenizer

struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  std::vector<const AddedToken*> raw_added;         // matched before normalisation
  std::vector<const AddedToken*> normalized_added;  // matched in the normalised text
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  Unigram model;
  std::optional<Template> post;
  std::optional<Padding> padding;
  std::optional<Truncation> truncation;

  std::size_t added_count(bool pair) const { return post ? post->added(pair) : 0; }

  // The model's tokens of one text (type ids not yet set).
  Result<Encoding> tokens_of(std::string_view input) const {
    std::string owned = text::valid_utf8(input) ? std::string(input) : text::lossy_utf8(input);
    if (owned.size() > kMaxTextBytes) {
      std::size_t cut = kMaxTextBytes;
      while (cut > 0 && (static_cast<unsigned char>(owned[cut]) & 0xC0) == 0x80) --cut;
      owned.resize(cut);
    }
    std::vector<Segment> raw;
    split_added(owned, true, raw_added, raw);
    Encoding out;
    for (auto& seg : raw) {
      if (seg.added) {
        out.ids.push_back(seg.id);
        out.tokens.push_back(seg.text);
        continue;
      }
      if (normalizer) ZO_TRY(normalizer->apply(seg.text));
      std::vector<Segment> parts;
      split_added(seg.text, seg.at_start, normalized_added, parts);
      for (auto& part : parts) {
        if (part.added) {
          out.ids.push_back(part.id);
          out.tokens.push_back(part.text);
          continue;
        }
        std::vector<Split> splits{{std::move(part.text), part.at_start}};
        if (pre_tokenizer) ZO_TRY(pre_tokenizer->apply(splits));
        for (const auto& sp : splits)
          if (!sp.text.empty()) ZO_TRY(model.tokenize(sp.text, out));
      }
    }
    return out;
  }

  Result<Encoding> finish(Encoding a, std::optional<Encoding> b) const {
    if (truncation) {
      const std::size_t added = added_count(b.has_value());
      const std::size_t max = truncation->max_length - std::min(added, truncation->max_length);
      if (!b) {
        truncate(a, max);
      } else {
        std::size_t n1 = a.ids.size(), n2 = b->ids.size();
        if (n1 + n2 > max) {
          const bool swap = n1 > n2;
          if (swap) std::swap(n1, n2);
          n2 = n1 > max ? n1 : std::max(n1, max - n1);
          if (n1 + n2 > max) {
            n1 = max / 2;
            n2 = n1 + max % 2;
          }
          if (swap) std::swap(n1, n2);
          truncate(a, n1);
          truncate(*b, n2);
        }
      }
    }
    Encoding out;
    auto append_seq = [&](const Encoding& e, std::uint32_t type_id) {
      out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
      out.tokens.insert(out.tokens.end(), e.tokens.begin(), e.tokens.end());
      out.type_ids.insert(out.type_ids.end(), e.ids.size(), type_id);
    };
    if (post) {
      for (const auto& piece : b ? post->pair : post->single) {
        if (piece.special) {
          const auto& st = post->specials.at(piece.special_id);
          out.ids.insert(out.ids.end(), st.ids.begin(), st.ids.end());
          out.tokens.insert(out.tokens.end(), st.tokens.begin(), st.tokens.end());
          out.type_ids.insert(out.type_ids.end(), st.ids.size(), piece.type_id);
        } else if (!piece.second) {
          append_seq(a, piece.type_id);
        } else if (b) {
          append_seq(*b, piece.type_id);
        }
      }
    } else {
      append_seq(a, 0);
      if (b) append_seq(*b, 1);
    }
    out.attention_mask.assign(out.ids.size(), 1);
    if (padding) {
      std::size_t target = padding->fixed.value_or(out.ids.size());
      if (padding->multiple_of > 0 && target % padding->multiple_of != 0)
        target += padding->multiple_of - target % padding->multiple_of;
      if (target > out.ids.size()) {
        const std::size_t n = target - out.ids.size();
        const auto at = [&](auto& v) { return padding->left ? v.begin() : v.end(); };
        out.ids.insert(at(out.ids), n, padding->pad_id);
        out.type_ids.insert(at(out.type_ids), n, padding->pad_type_id);
        out.attention_mask.insert(at(out.attention_mask), n, 0);
        out.tokens.insert(at(out.tokens), n, padding->pad_token);
      }
    }
    return out;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const fs::path& file) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) return fail(fmt::format("{} is a folder, not a tokenizer file", file.string()));
  auto bytes = zo_basics::read_resource_bytes(file, kMaxFileBytes);
  if (!bytes) return fail(fmt::format("{}: {}", file.string(), bytes.error().text()));
  // A file that is not a tokenizer names itself.
  auto read = from_json(*bytes);
  if (!read) return std::unexpected(zo_basics::naming_file(std::move(read).error(), file));
  return read;
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  auto root = zo_contracts::json::parse_value(json_text);
  if (!root) return fail(root.error().text());
  if (!root->is_object()) return invalid("the top level must be an object");
  auto impl = std::make_unique<Impl>();

  const Value& model = (*root)["model"];
  if (!model.is_object()) return invalid("model must be an object");
  if (const std::string type = type_of(model); type != "Unigram" && !(type.empty() && model.find("unk_id")))
    return invalid("unsupported model type {:?}", type);
  impl->model = ZO_TRY(Unigram::read(model));

  if (const Value& n = (*root)["normalizer"]; !n.is_null()) impl->normalizer = ZO_TRY(read_normalizer(n, 0));
  if (const Value& p = (*root)["pre_tokenizer"]; !p.is_null()) impl->pre_tokenizer = ZO_TRY(read_pre_tokenizer(p, 0));
  impl->post = ZO_TRY(read_post_processor((*root)["post_processor"]));
  impl->padding = ZO_TRY(read_padding((*root)["padding"]));

  if (const Value& list = (*root)["added_tokens"]; !list.is_null()) {
    if (!list.is_array()) return invalid("added_tokens must be a list");
    for (const Value& item : list.as_array()) {
      if (!item.is_object()) return invalid("an added token must be an object");
      AddedToken t;
      t.id = ZO_TRY(id_of(item["id"], "added token id"));
      t.content = ZO_TRY(string_of(item["content"], "added token content"));
      if (t.content.empty()) return invalid("an added token is empty");
      const bool special = ZO_TRY(bool_of(item["special"], "special", false));
      t.single_word = ZO_TRY(bool_of(item["single_word"], "single_word", false));
      t.lstrip = ZO_TRY(bool_of(item["lstrip"], "lstrip", false));
      t.rstrip = ZO_TRY(bool_of(item["rstrip"], "rstrip", false));
      t.normalized = ZO_TRY(bool_of(item["normalized"], "normalized", !special));
      if (t.normalized && impl->normalizer) ZO_TRY(impl->normalizer->apply(t.content));
      if (!t.content.empty()) impl->added.push_back(std::move(t));
    }
  }
  for (const auto& t : impl->added) (t.normalized ? impl->normalized_added : impl->raw_added).push_back(&t);

  if (const Value& t = (*root)["truncation"]; !t.is_null()) {
    if (!t.is_object()) return invalid("truncation must be an object");
    Truncation tr;
    tr.max_length = ZO_TRY(size_of(t["max_length"], "truncation max_length"));
    if (const Value& s = t["stride"]; !s.is_null()) tr.stride = ZO_TRY(size_of(s, "truncation stride"));
    impl->truncation = tr;
  }
  return Tokenizer(std::move(impl));
}

Result<void> Tokenizer::set_truncation(const Truncation& truncation) {
  const std::size_t added = impl_->added_count(false);
  if (truncation.max_length < added || truncation.max_length - added <= truncation.stride)
    return fail(fmt::format("truncation to {} tokens leaves no room after {} special tokens and a stride of {}",
                            truncation.max_length, added, truncation.stride));
  impl_->truncation = truncation;
  return {};
}

Result<Encoding> Tokenizer::encode(std::string_view text_in) const {
  return impl_->finish(ZO_TRY(impl_->tokens_of(text_in)), std::nullopt);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second) const {
  Encoding a = ZO_TRY(impl_->tokens_of(first));
  Encoding b = ZO_TRY(impl_->tokens_of(second));
  return impl_->finish(std::move(a), std::move(b));
}

}  // namespace zo_search::tokenizer
