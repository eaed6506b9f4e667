/*
 * Runs the embedder and the reranker on tiny made models whose results can be worked out by hand.
 * ScopedSearchModels gives a test its own pair of model folders, which has to exist before
 * TextEmbedder::open or Reranker::open is called. Tests that need other behaviour first edit a
 * file there or swap in a model variant, then open. Expected numbers come from topic sums: texts
 * on the same topic score high and unrelated ones score 0 (embedder) or -5 (reranker). Failures
 * are checked at the step where they surface, either on opening or only when a text is run.
 */
#include "zo_search/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tokenizer.hpp"
#include "zo_test/files.hpp"
#include "zo_test/tiny_search_models.hpp"

namespace {

namespace fs = std::filesystem;
using zo_search::models::Reranker;
using zo_search::models::TextEmbedder;
using zo_test::search::ScopedSearchModels;

// Stops at the end of the shorter vector, so a length mismatch gives a partial sum, not a read
// past the end. For unit vectors the result is their cosine.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

// Joins with single spaces and none at the ends, so repeat("beach", 3) is "beach beach beach"; n =
// 0 gives an empty string.
std::string repeat(const char* word, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::string(word);
  return s;
}

// The error of opening one of the models; nullopt when it opened.
std::optional<zo_contracts::ToolError> open_error(bool reranker) {
  // The model lives only inside this call; the error is copied out before the result holding it is
  // destroyed.
  if (reranker) {
    auto r = Reranker::open();
    return r ? std::nullopt : std::optional(r.error());
  }
  auto e = TextEmbedder::open();
  return e ? std::nullopt : std::optional(e.error());
}

TEST(SearchModels, OpeningFailsOnMissingOrBrokenFiles) {
  struct Case {
    const char* name;
    // Receives the folder of the one model to damage.
    std::function<void(const fs::path&)> damage;
    const char* code;
    const char* details;  // nullptr: model_missing, whose details are the model's folder
  };
  const std::vector<Case> cases = {
      {"no tokenizer.json", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); }, "model_missing", nullptr},
      {"no model.onnx", [](const fs::path& d) { fs::remove(d / "model.onnx"); }, "model_missing", nullptr},
      {"tokenizer.json is a folder",
       [](const fs::path& d) {
         // The file has to go first, because a folder cannot be created under a name that a file
         // still holds.
         fs::remove(d / "tokenizer.json");
         fs::create_directory(d / "tokenizer.json");
       },
       "model_missing", nullptr},
      {"model.onnx is a dangling link",
       [](const fs::path& d) {
         // The link's target is never created, so the name is present in the folder but leads to
         // no file.
         fs::remove(d / "model.onnx");
         fs::create_symlink(d / "gone.onnx", d / "model.onnx");
       },
       "model_missing", nullptr},
      {"tokenizer.json is not JSON", [](const fs::path& d) { zo_test::write_text(d / "tokenizer.json", "{\"model\":"); },
       "search_model_error", "line 1"},
      {"model.onnx is not a network", [](const fs::path& d) { zo_test::write_text(d / "model.onnx", "not onnx"); },
       "search_model_error", ""},
  };
  for (const auto& c : cases) {
    // Both models go through the same six kinds of damage, each time with a new
    // ScopedSearchModels, so that one case's damage cannot reach the next.
    for (bool reranker : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, reranker ? "reranker" : "embedder"));
      const ScopedSearchModels models;
      c.damage(reranker ? models.reranker() : models.embedder());
      const auto opened = open_error(reranker);
      ASSERT_TRUE(opened);
      const auto& error = *opened;
      EXPECT_EQ(error.code, c.code);
      if (!c.details) {
        EXPECT_EQ(error.message, "请先运行 python3 scripts/prepare_search_model.py");
        EXPECT_EQ(error.details, (reranker ? models.reranker() : models.embedder()).string());
      } else {
        EXPECT_EQ(error.message, "本地搜索模型运行失败");
        ASSERT_TRUE(error.details);
        // Only a part of the details is compared, since the rest of the text comes from the parser
        // or the runtime.
        EXPECT_NE(error.details->find(c.details), std::string::npos) << *error.details;
      }
      // The other model is not concerned, and the repaired files open again.
      EXPECT_EQ(open_error(!reranker), std::nullopt);
    }
  }
  // Breaks and repairs the file within one set of folders, to show that a failed opening is not
  // remembered by the next one. Without overwrite_existing the copy would fail on the broken file
  // still in place.
  const ScopedSearchModels models;
  zo_test::write_text(models.embedder() / "tokenizer.json", "[");
  ASSERT_FALSE(TextEmbedder::open());
  fs::copy_file(zo_test::search::made_search_models() / zo_test::search::kEmbedderFolder / "tokenizer.json",
                models.embedder() / "tokenizer.json", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(TextEmbedder::open());
}

TEST(SearchModels, EmbedderGivesUnitVectorsWithTheDocumentedSimilarities) {
  const ScopedSearchModels models;
  auto embedder = TextEmbedder::open();
  ASSERT_TRUE(embedder) << embedder.error().to_string();
  struct Case {
    std::string query, passage;
    float similarity;
  };
  // Sq·Sp / (sqrt(|Sq|² + 0.01) · sqrt(|Sp|² + 0.01)) over the topic sums.
  const float cut = 300.0f / (std::sqrt(300.0f * 300.0f + 208.0f * 208.0f + 0.01f) * std::sqrt(1.01f));
  // With one topic word on each side both sums have length 1, so beach and sea give 1 / 1.01 =
  // 0.990. "beach city" adds a second topic, |Sp|² = 2, which gives 1 / (√1.01 · √2.01) = 0.702.
  const std::vector<Case> cases = {
      {"beach", "sea", 0.990f},
      {"dog", "狗", 0.990f},
      {"beach", "a beach", 0.990f},
      {"beach", "sunset", 0.594f},
      {"beach", "beach city", 0.702f},
      {"beach", "dinner", 0.0f},
      {"xyz", "beach", 0.0f},
      {"", "beach", 0.0f},
      // 604 tokens: the end is cut, 300 beach and 208 dinner tokens stay.
      {"beach", repeat("beach", 300) + " " + repeat("dinner", 300), cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.passage.substr(0, 40));
    auto q = embedder->encode(c.query, true);
    auto p = embedder->encode(c.passage, false);
    ASSERT_TRUE(q && p);
    ASSERT_EQ(q->size(), 8u);
    // Holds for "xyz" too, although its topic sum is zero: the 0.01 under the root keeps the
    // length it is divided by above zero.
    EXPECT_NEAR(dot(*q, *q), 1.0f, 1e-5f);
    EXPECT_NEAR(dot(*p, *p), 1.0f, 1e-5f);
    EXPECT_NEAR(dot(*q, *p), c.similarity, 1e-3f);
  }
  // The same text must embed differently as a query and as a passage, so passing the wrong flag
  // changes the vector.
  auto as_query = embedder->encode("beach", true);
  auto as_passage = embedder->encode("beach", false);
  ASSERT_TRUE(as_query && as_passage);
  EXPECT_NE(*as_query, *as_passage);
}

TEST(SearchModels, PaddedPositionsDoNotCount) {
  const ScopedSearchModels models;
  // Padding with the id of "▁beach": counted, it would turn every text towards the sea.
  const fs::path file = models.embedder() / "tokenizer.json";
  std::string text = zo_test::read_text(file);
  auto tok = zo_search::tokenizer::Tokenizer::from_file(file);
  ASSERT_TRUE(tok);
  // Three ids are expected, the word between one special token at each end, so ids[1] is the word
  // itself.
  const auto ids = tok->encode("beach");
  ASSERT_TRUE(ids && ids->ids.size() == 3);
  const std::string beach_id = std::to_string(ids->ids[1]);
  const auto pos = text.find("\"padding\": null");
  ASSERT_NE(pos, std::string::npos);
  // 15 is the length of the text being replaced, "padding": null with its quotes. The new setting
  // fills short texts up to 40 tokens with the id of beach. It must be written before the embedder
  // opens, as the tokenizer is read then.
  text.replace(pos, 15, R"("padding": {"strategy": {"Fixed": 40}, "direction": "Right", "pad_to_multiple_of": null, "pad_id": )" +
                            beach_id + R"(, "pad_type_id": 0, "pad_token": "▁beach"})");
  zo_test::write_text(file, text);
  auto embedder = TextEmbedder::open();
  ASSERT_TRUE(embedder) << embedder.error().to_string();
  auto dinner = embedder->encode("dinner", true);
  auto beach = embedder->encode("beach", false);
  ASSERT_TRUE(dinner && beach);
  // If the padding were pooled, the dinner vector would consist mostly of beach and the product
  // would be far from 0.
  EXPECT_NEAR(dot(*dinner, *beach), 0.0f, 1e-6f);
}

// These variants open without error; the shape and the values of the output are checked only when
// a text is encoded.
TEST(SearchModels, EmbedderRefusesOutputsItCannotPool) {
  struct Case {
    const char* variant;
    const char* details;
  };
  for (const auto& c : {Case{"embed_zero.onnx", "invalid embedding"}, Case{"embed_2d.onnx", "unexpected embedding shape"},
                        Case{"embed_batch2.onnx", "unexpected embedding shape"}}) {
    SCOPED_TRACE(c.variant);
    const ScopedSearchModels models;
    models.use_variant(models.embedder(), c.variant);
    auto embedder = TextEmbedder::open();
    ASSERT_TRUE(embedder) << embedder.error().to_string();
    auto v = embedder->encode("beach", false);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, "search_model_error");
    EXPECT_EQ(v.error().message, "本地搜索模型运行失败");
    EXPECT_EQ(v.error().details, c.details);
  }
}

TEST(SearchModels, RerankerScoresWithAndWithoutTypeIds) {
  struct Case {
    std::string query, passage;
    float score;
  };
  // 600 query tokens: the query is cut to 507, the passage kept (10 · 300/√(300² + 207²) − 5).
  const float cut = 10.0f * 300.0f / std::sqrt(300.0f * 300.0f + 207.0f * 207.0f) - 5.0f;
  // The score is 10 · cosine - 5, so it runs from -5 for unrelated texts to 5 for the same topic.
  // For "beach city" the cosine is 1/√2, giving 7.071 - 5 = 2.071; the cut query gives about 8.231
  // - 5 = 3.231.
  const std::vector<Case> cases = {
      {"beach", "sea", 5.0f},          {"beach", "sunset", 1.0f},
      {"beach", "beach city", 2.071f}, {"beach", "dinner", -5.0f},
      {"xyz", "beach", -5.0f},         {repeat("beach", 300) + " " + repeat("dinner", 300), "beach", cut},
  };
  // An empty name keeps the model.onnx already in the folder. Both networks must give the same
  // scores, whether or not they take token type ids.
  for (const char* variant : {"", "rerank_typed.onnx"}) {
    SCOPED_TRACE(*variant ? variant : "model.onnx");
    const ScopedSearchModels models;
    if (*variant) models.use_variant(models.reranker(), variant);
    auto reranker = Reranker::open();
    ASSERT_TRUE(reranker) << reranker.error().to_string();
    EXPECT_EQ(reranker->has_token_type_ids(), *variant != '\0');
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query.substr(0, 40) + " / " + c.passage);
      auto s = reranker->score(c.query, c.passage);
      ASSERT_TRUE(s) << s.error().to_string();
      EXPECT_NEAR(*s, c.score, 1e-3f);
    }
  }
  // A NaN from the network must come back as an error, not as a score: NaN compares false with
  // every number, so hits could not be ordered by it.
  const ScopedSearchModels models;
  models.use_variant(models.reranker(), "rerank_nan.onnx");
  auto reranker = Reranker::open();
  ASSERT_TRUE(reranker);
  auto s = reranker->score("beach", "sea");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "search_model_error");
  EXPECT_EQ(s.error().details, "invalid reranker score");
}

}  // namespace
