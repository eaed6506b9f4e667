#pragma once
// Test support: the tiny stand-ins of the text embedder and the reranker (made by
// make_search_models.py with the system's python3-onnx) in the process's models folder.
//
// ScopedSearchModels makes a temporary models folder with fresh copies of the two model folders and
// sets it as the resource layout's models folder for its life; both are undone when it ends.
//
// What the tiny models compute (lower-case latin words and single CJK characters only):
//   topic words   sea topic: "beach" "sea" "ocean" "海"      mountain: "mountain" "snow" "山"
//                 city: "city" "street" "城"                 food: "food" "dinner" "饭"
//                 animal: "dog" "cat" "狗"                    "sunset" = 0.6 sea + 0.8 of a topic of its own
//   every other word ("a", "the", "xyz", punctuation) carries no topic.
// Embedder: a text's vector is the normalised sum of its topic words' unit vectors plus a marker of
// length 0.1 ("query: " and "passage: " have orthogonal markers). Query vs passage similarities:
//   same topic, one word each ("beach" / "sea", "beach" / "a beach", "dog" / "狗")    0.990
//   "beach" / "sunset"                                                              0.594
//   "beach" / "beach city" (or any one sea word plus one word of another topic)      0.702
//   different topics ("beach" / "dinner"), or either side without topic words        0
//   the same text as query and as passage gives two different vectors (markers).
//   In general: (Sq·Sp) / (sqrt(|Sq|² + 0.01) · sqrt(|Sp|² + 0.01)) for the topic sums Sq, Sp.
// Reranker: raw score = 10 · cos(Sq, Sp) − 5 over the topic sums (no markers):
//   same topic 5, "beach" / "sunset" 1, "beach" / "beach city" 2.071,
//   different topics or a side without topic words −5 (below the rerank threshold −4.8).
// Variants (ScopedSearchModels::variant): "embed_zero.onnx" (all zeros), "embed_2d.onnx" ([1, n]),
// "embed_batch2.onnx" ([2, n, 8]), "embed_sunset_zero.onnx" (the embedder's vectors, but all zeros
// for a text with the word "sunset", so such a text does not embed), "rerank_typed.onnx" (also takes token_type_ids and uses them to
// split query from passage), "rerank_nan.onnx" (NaN score). The embedder's hidden size is 8.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "zo_test/layout.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_test::search {

namespace fs = std::filesystem;

inline constexpr const char* kEmbedderFolder = "multilingual-e5-small";
inline constexpr const char* kRerankerFolder = "bge-reranker-v2-m3-onnx";

// Writes the two model folders and "variants" into `dir`; false when the script failed (a machine
// without python3-onnx: scripts/setup installs it).
inline bool make_search_models(const fs::path& dir) {
  const std::string cmd = fmt::format("'{}' '{}' '{}'", ZO_PYTHON3, ZO_SEARCH_MODELS_SCRIPT, dir.string());
  return std::system(cmd.c_str()) == 0;
}

// The pristine models, made once per process.
inline const fs::path& made_search_models() {
  static const zo_test::TempDir dir;
  static const bool made = make_search_models(dir.path);
  if (!made) ADD_FAILURE() << "the tiny search models could not be made: is python3-onnx installed?";
  return dir.path;
}

// Fresh copies of the tiny models in the layout's models folder for the life of the object.
class ScopedSearchModels {
 public:
  ScopedSearchModels() : layout_(std::nullopt, dir_.path) {
    fs::copy(made_search_models(), dir_.path, fs::copy_options::recursive);
  }
  ScopedSearchModels(const ScopedSearchModels&) = delete;
  ScopedSearchModels& operator=(const ScopedSearchModels&) = delete;

  const fs::path& dir() const { return dir_.path; }
  fs::path embedder() const { return dir() / kEmbedderFolder; }
  fs::path reranker() const { return dir() / kRerankerFolder; }
  fs::path variant(const std::string& file) const { return dir() / "variants" / file; }
  // Puts a variant in place of a model's "model.onnx" (`folder`: embedder() or reranker()).
  void use_variant(const fs::path& folder, const std::string& file) const {
    fs::copy_file(variant(file), folder / "model.onnx", fs::copy_options::overwrite_existing);
  }

 private:
  zo_test::TempDir dir_;
  zo_test::ScopedLayout layout_;
};

}  // namespace zo_test::search
