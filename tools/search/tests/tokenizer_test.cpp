#include "tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zo_test/fifo.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zo_search::tokenizer::Encoding;
using zo_search::tokenizer::Tokenizer;
using Ids = std::vector<std::uint32_t>;

// ---------------------------------------------------------------- against sentencepiece

// Trains a small Unigram model on a fixed corpus with Debian's spm_train and converts it.
struct SpmModel {
  fs::path model;
  fs::path json;
};

std::string corpus() {
  const char* words[] = {"the",   "sea",   "beach", "mountain", "snow",  "city", "street", "food",
                         "dinner", "dog",  "cat",   "sunset",   "light", "river", "boat",  "walk",
                         "swim",  "garden", "tree", "flower",   "road",  "train", "bird",  "evening"};
  const char* cjk[] = {"海", "山", "城", "饭", "狗", "日", "月", "水"};
  std::string out;
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int line = 0; line < 400; ++line) {
    const unsigned n = 3 + next() % 7;
    for (unsigned i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[next() % std::size(words)];
      if (line % 5 == 0 && i == 1) out += cjk[next() % std::size(cjk)];
    }
    if (line % 7 == 0) out += fmt::format(" {}", next() % 1000);
    if (line % 11 == 0) out += " Café";
    out += '\n';
  }
  return out;
}

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

SpmModel train(const fs::path& dir, const std::string& name, const std::string& options) {
  const fs::path text = dir / "corpus.txt";
  if (!fs::exists(text)) zo_test::write_text(text, corpus());
  const fs::path prefix = dir / name;
  run(fmt::format("spm_train --input='{}' --model_prefix='{}' --model_type=unigram --hard_vocab_limit=false "
                  "--input_sentence_size=1000 --minloglevel=2 {} >/dev/null",
                  text.string(), prefix.string(), options));
  SpmModel m{prefix.string() + ".model", prefix.string() + ".json"};
  run(fmt::format("'{}' '{}/spm_to_tokenizer_json.py' '{}' '{}'", ZO_PYTHON3, ZO_SEARCH_TEST_DIR, m.model.string(),
                  m.json.string()));
  return m;
}

std::vector<Ids> spm_ids(const fs::path& dir, const SpmModel& m, const std::vector<std::string>& texts) {
  std::string lines;
  for (const auto& t : texts) lines += t + "\n";
  zo_test::write_text(dir / "texts.txt", lines);
  run(fmt::format("spm_encode --model='{}' --output_format=id < '{}' > '{}'", m.model.string(),
                  (dir / "texts.txt").string(), (dir / "ids.txt").string()));
  std::vector<Ids> out;
  std::istringstream in(zo_test::read_text(dir / "ids.txt"));
  for (std::string line; std::getline(in, line);) {
    Ids ids;
    std::istringstream words(line);
    for (std::uint32_t id; words >> id;) ids.push_back(id);
    out.push_back(ids);
  }
  return out;
}

TEST(Tokenizer, MatchesSentencepieceWithItsCharsmap) {
  const zo_test::TempDir dir;
  const std::vector<std::string> texts = {
      "the sea",
      "Sunset over the city street",
      "ｔｈｅ ｓｅａ　ｂｅａｃｈ",  // full-width letters and an ideographic space
      "dog  and   cat",        // runs of spaces
      "海山 城 饭",
      "猫 😀 unknown ëxotic zq",  // characters the model never saw
      "①②③ ﬁsh Ⅻ",            // compatibility forms
      "walk\tto the river",
      "12345 678 Café",
      " leading space",
      "",
  };
  struct Case {
    const char* name;
    const char* options;
  };
  for (const Case& c : {Case{"plain", "--vocab_size=100"},
                        Case{"bytes", "--vocab_size=360 --byte_fallback=true --character_coverage=0.99"}}) {
    SCOPED_TRACE(c.name);
    const SpmModel m = train(dir.path, c.name, c.options);
    auto tok = Tokenizer::from_file(m.json);
    ASSERT_TRUE(tok) << tok.error().to_string();
    const auto expected = spm_ids(dir.path, m, texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      auto enc = tok->encode(texts[i]);
      ASSERT_TRUE(enc) << enc.error().to_string();
      EXPECT_EQ(enc->ids, expected[i]);
    }
  }
}

// ---------------------------------------------------------------- hand-made files

// ids: 0 <unk>, 1 <s>, 2 </s>, 3 <pad>, 4 <mask>, 5 ▁, 6 ▁a, 7 ▁b, 8 ▁ab, 9 a, 10 b, 11 c
struct Parts {
  std::string normalizer = "null";
  std::string pre_tokenizer = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})";
  std::string post = "null";
  std::string padding = "null";
  std::string added = "[]";
  std::string model =
      R"({"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["<s>",0],["</s>",0],["<pad>",0],["<mask>",0],)"
      R"(["▁",-5],["▁a",-2],["▁b",-2],["▁ab",-3],["a",-4],["b",-4],["c",-4]]})";
};

std::string file_of(const Parts& p) {
  return fmt::format(R"({{"version":"1.0","truncation":null,"padding":{},"added_tokens":{},"normalizer":{},)"
                     R"("pre_tokenizer":{},"post_processor":{},"decoder":null,"model":{}}})",
                     p.padding, p.added, p.normalizer, p.pre_tokenizer, p.post, p.model);
}

std::string added_token(const char* content, int id, bool lstrip = false, bool normalized = false) {
  return fmt::format(R"({{"id":{},"content":"{}","single_word":false,"lstrip":{},"rstrip":false,)"
                     R"("normalized":{},"special":true}})",
                     id, content, lstrip, normalized);
}

const std::string kTemplate =
    R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},)"
    R"({"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}}],)"
    R"("pair":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},)"
    R"({"SpecialToken":{"id":"</s>","type_id":0}},{"Sequence":{"id":"B","type_id":1}},)"
    R"({"SpecialToken":{"id":"</s>","type_id":1}}],)"
    R"("special_tokens":{"<s>":{"id":"<s>","ids":[1],"tokens":["<s>"]},"</s>":{"id":"</s>","ids":[2],"tokens":["</s>"]}}})";

Tokenizer load(const Parts& p) {
  auto tok = Tokenizer::from_json(file_of(p));
  EXPECT_TRUE(tok) << tok.error().to_string();
  if (!tok) std::abort();
  return std::move(*tok);
}

TEST(Tokenizer, ComponentsOfTheFile) {
  struct Case {
    const char* name;
    Parts parts;
    std::string text;
    Ids ids;
  };
  auto with = [](auto change) {
    Parts p;
    change(p);
    return p;
  };
  const std::string lowercase = R"({"type":"Lowercase"})";
  const std::vector<Case> cases = {
      {"best path over single pieces", {}, "ab a b", {8, 6, 7}},
      {"unknown characters fused into one", {}, "a xyz b", {6, 5, 0, 7}},
      {"never prepend", with([](Parts& p) {
         p.pre_tokenizer = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never","split":true})";
       }),
       "ab", {9, 10}},
      {"legacy add_prefix_space", with([](Parts& p) {
         p.pre_tokenizer = R"({"type":"Metaspace","replacement":"▁","add_prefix_space":false})";
       }),
       "ab b", {9, 10, 7}},
      {"prepend first: not after an added token", with([](Parts& p) {
         p.pre_tokenizer = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":true})";
         p.added = "[" + added_token("<mask>", 4) + "]";
       }),
       "ab<mask>ab", {8, 4, 9, 10}},
      {"prepend always: after an added token too", with([](Parts& p) { p.added = "[" + added_token("<mask>", 4) + "]"; }),
       "<mask>ab", {4, 8}},
      {"whitespace split", with([](Parts& p) { p.pre_tokenizer = R"({"type":"WhitespaceSplit"})"; }), "ab \t a", {9, 10, 9}},
      {"sequence of pre-tokenisers", with([](Parts& p) {
         p.pre_tokenizer = R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},)"
                           R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true}]})";
       }),
       "ab  b", {8, 7}},
      {"replace a regex", with([](Parts& p) {
         p.normalizer = R"({"type":"Replace","pattern":{"Regex":"[0-9]+"},"content":"b"})";
       }),
       "a12 b3", {8, 7, 10}},
      {"replace a string", with([](Parts& p) {
         p.normalizer = R"({"type":"Replace","pattern":{"String":"xx"},"content":"a"})";
       }),
       "bxx", {7, 9}},
      {"lowercase and strip in sequence", with([&](Parts& p) {
         p.normalizer = R"({"type":"Sequence","normalizers":[{"type":"Lowercase"},{"type":"Strip","strip_left":true,"strip_right":true}]})";
       }),
       "  AB  ", {8}},
      {"NFKC", with([](Parts& p) { p.normalizer = R"({"type":"NFKC"})"; }), "ａｂ", {8}},
      {"added token absorbs the space on its left", with([](Parts& p) {
         p.added = "[" + added_token("<mask>", 4, true) + "]";
       }),
       "a <mask> b", {6, 4, 7}},
      {"added token keeps the space without lstrip", with([](Parts& p) { p.added = "[" + added_token("<mask>", 4) + "]"; }),
       "a <mask> b", {6, 5, 4, 7}},
      {"added token matched before normalisation", with([&](Parts& p) {
         p.normalizer = lowercase;
         p.added = "[" + added_token("<MASK>", 4) + "]";
       }),
       "A<MASK>", {6, 4}},
      {"normalised added token matched after normalisation", with([&](Parts& p) {
         p.normalizer = lowercase;
         p.added = "[" + added_token("<MASK>", 4, false, true) + "]";
       }),
       "A<mask>", {6, 4}},
      {"damaged charsmap leaves the text", with([](Parts& p) {
         p.normalizer = R"({"type":"Precompiled","precompiled_charsmap":"BAAAAAD8//8="})";
       }),
       "ab", {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tok = load(c.parts);
    auto enc = tok.encode(c.text);
    ASSERT_TRUE(enc) << enc.error().to_string();
    EXPECT_EQ(enc->ids, c.ids);
  }
}

TEST(Tokenizer, SpecialTokensTypeIdsAndPadding) {
  struct Case {
    const char* name;
    std::string post;
    std::string padding;
    std::string first;
    std::optional<std::string> second;
    Ids ids, type_ids, mask;
  };
  const std::vector<Case> cases = {
      {"template, one text", kTemplate, "null", "a", std::nullopt, {1, 6, 2}, {0, 0, 0}, {1, 1, 1}},
      {"template, a pair", kTemplate, "null", "a", "b a", {1, 6, 2, 7, 6, 2}, {0, 0, 0, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
      {"bert pair", R"({"type":"BertProcessing","sep":["</s>",2],"cls":["<s>",1]})", "null", "a", "b",
       {1, 6, 2, 7, 2}, {0, 0, 0, 1, 1}, {1, 1, 1, 1, 1}},
      {"roberta pair", R"({"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",1],"trim_offsets":true,"add_prefix_space":true})",
       "null", "a", "b", {1, 6, 2, 2, 7, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}},
      {"fixed padding on the right", kTemplate,
       R"({"strategy":{"Fixed":6},"direction":"Right","pad_to_multiple_of":null,"pad_id":3,"pad_type_id":5,"pad_token":"<pad>"})",
       "a", std::nullopt, {1, 6, 2, 3, 3, 3}, {0, 0, 0, 5, 5, 5}, {1, 1, 1, 0, 0, 0}},
      {"longest, to a multiple, on the left", kTemplate,
       R"({"strategy":"BatchLongest","direction":"Left","pad_to_multiple_of":4,"pad_id":3,"pad_type_id":0,"pad_token":"<pad>"})",
       "a", std::nullopt, {3, 1, 6, 2}, {0, 0, 0, 0}, {0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    p.post = c.post;
    p.padding = c.padding;
    const Tokenizer tok = load(p);
    auto enc = c.second ? tok.encode_pair(c.first, *c.second) : tok.encode(c.first);
    ASSERT_TRUE(enc) << enc.error().to_string();
    EXPECT_EQ(enc->ids, c.ids);
    EXPECT_EQ(enc->type_ids, c.type_ids);
    EXPECT_EQ(enc->attention_mask, c.mask);
  }
}

std::string repeat(const char* word, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::string(word);
  return s;
}

TEST(Tokenizer, TruncatesTheLongerSequenceFirst) {
  struct Case {
    std::size_t max_length, first, second, kept_first, kept_second;
  };
  // Three special tokens in a pair: max_length 13 leaves 10 for the two texts.
  const std::vector<Case> cases = {
      {13, 4, 5, 4, 5}, {13, 3, 20, 3, 7}, {13, 20, 3, 7, 3}, {13, 6, 20, 5, 5}, {13, 12, 9, 5, 5}, {14, 20, 20, 5, 6},
  };
  Parts p;
  p.post = kTemplate;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} tokens of {} + {}", c.max_length, c.first, c.second));
    Tokenizer tok = load(p);
    ASSERT_TRUE(tok.set_truncation({.max_length = c.max_length, .stride = 0}));
    auto enc = tok.encode_pair(repeat("a", c.first), repeat("b", c.second));
    ASSERT_TRUE(enc) << enc.error().to_string();
    Ids expected{1};
    expected.insert(expected.end(), c.kept_first, 6);
    expected.push_back(2);
    expected.insert(expected.end(), c.kept_second, 7);
    expected.push_back(2);
    EXPECT_EQ(enc->ids, expected);
  }
  Tokenizer tok = load(p);
  ASSERT_TRUE(tok.set_truncation({.max_length = 5, .stride = 0}));
  auto single = tok.encode(repeat("a", 10));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->ids, (Ids{1, 6, 6, 6, 2}));
  auto refused = tok.set_truncation({.max_length = 2, .stride = 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "search_model_error");
}

TEST(Tokenizer, RefusesInvalidFiles) {
  struct Case {
    const char* name;
    std::string json;
    const char* details;
  };
  auto with = [](auto change) {
    Parts p;
    change(p);
    return file_of(p);
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", "line 1"},
      {"not an object", "[]", "the top level must be an object"},
      {"unknown normalizer", with([](Parts& p) { p.normalizer = R"({"type":"BertNormalizer"})"; }),
       "unknown normalizer type \"BertNormalizer\""},
      {"unknown pre-tokenizer", with([](Parts& p) { p.pre_tokenizer = R"({"type":"ByteLevel"})"; }),
       "unknown pre_tokenizer type \"ByteLevel\""},
      {"unknown post-processor", with([](Parts& p) { p.post = R"({"type":"ByteLevel"})"; }),
       "unknown post_processor type \"ByteLevel\""},
      {"other model", with([](Parts& p) { p.model = R"({"type":"BPE","vocab":{},"merges":[]})"; }),
       "unsupported model type \"BPE\""},
      {"vocab entry", with([](Parts& p) { p.model = R"({"type":"Unigram","unk_id":0,"vocab":[["a"]]})"; }),
       "Unigram vocab entries must be [piece, score]"},
      {"unk id outside", with([](Parts& p) { p.model = R"({"type":"Unigram","unk_id":3,"vocab":[["a",-1]]})"; }),
       "unk_id is outside the vocab"},
      {"charsmap not base64", with([](Parts& p) {
         p.normalizer = R"({"type":"Precompiled","precompiled_charsmap":"!!!"})";
       }),
       "precompiled_charsmap is not base64"},
      {"charsmap trie too long", with([](Parts& p) {
         p.normalizer = R"({"type":"Precompiled","precompiled_charsmap":"////AA=="})";
       }),
       "bad trie size"},
      {"bad regex", with([](Parts& p) {
         p.normalizer = R"({"type":"Replace","pattern":{"Regex":"(a"},"content":""})";
       }),
       "pattern \"(a\""},
      {"template names an unknown token", with([](Parts& p) {
         p.post = R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[X]","type_id":0}}],"pair":[],"special_tokens":{}})";
       }),
       "unknown special token \"[X]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tok = Tokenizer::from_json(c.json);
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().code, "search_model_error");
    EXPECT_EQ(tok.error().message, "本地搜索模型运行失败");
    EXPECT_NE(tok.error().details.value_or("").find(c.details), std::string::npos) << *tok.error().details;
  }

  // A file that cannot be read as a tokenizer names itself.
  const zo_test::TempDir dir;
  fs::create_directories(dir.path / "tokenizer.json");
  zo_test::write_text(dir.path / "bytes.json", "\xff\xfe{ not json");
  zo_test::write_text(dir.path / "list.json", "[1]");
  ASSERT_TRUE(zo_test::make_fifo(dir.path / "fifo.json"));
  for (const auto& [name, path, details] : {std::tuple{"a folder", dir.path / "tokenizer.json", "is a folder"},
                                            std::tuple{"missing", dir.path / "absent.json", "No such file"},
                                            std::tuple{"not JSON", dir.path / "bytes.json", "line 1"},
                                            std::tuple{"not a tokenizer", dir.path / "list.json", "must be an object"},
                                            std::tuple{"a FIFO", dir.path / "fifo.json", "a FIFO, not a regular file"}}) {
    SCOPED_TRACE(name);
    auto tok = zo_test::beside_fifo(dir.path / "fifo.json", [&] { return Tokenizer::from_file(path); });
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().code, "search_model_error");
    EXPECT_NE(tok.error().details.value_or("").find(details), std::string::npos) << *tok.error().details;
    EXPECT_NE(tok.error().details.value_or("").find(path.string()), std::string::npos) << *tok.error().details;
  }
}

}  // namespace
