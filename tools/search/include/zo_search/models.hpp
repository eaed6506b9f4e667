#pragma once
// The two local text models of the search on ONNX Runtime, each with its own tokenizer: the text
// embedder (unit-length vectors) and the cross-encoder reranker (one score per query and passage).
// Both files lie in a folder of their own under the models directory.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zo_contracts/tool_error.hpp"

namespace zo_search::models {

// The error TextEmbedder::open(root) gives when the embedder's files are not in place: model_missing
// naming its folder. None when they are there; whether they open is not tried.
std::optional<zo_contracts::ToolError> missing_embedder(const std::filesystem::path& root);

// Every file a search may load: "model.onnx" and "tokenizer.json" of the embedder, then of the
// reranker (`root` as for TextEmbedder::open).
std::vector<std::filesystem::path> model_files(const std::filesystem::path& root);

class TextEmbedder {
 public:
  // Opens "multilingual-e5-small" under the models directory of the resource layout; `root` is the
  // layout's fallback base (the data root of the command line), the current folder without one.
  static zo_contracts::Result<TextEmbedder> open();
  static zo_contracts::Result<TextEmbedder> open(const std::filesystem::path& root);
  // A vector of Euclidean norm 1; a query or a passage. Needs exclusive use of the embedder.
  zo_contracts::Result<std::vector<float>> encode(std::string_view text, bool is_query);
  // What names this embedder: the SHA-256 of its "model.onnx" and its "tokenizer.json", read once
  // when it opened. Two embedders with the same identity give the same vectors.
  const std::string& identity() const;

  TextEmbedder(TextEmbedder&&) noexcept;
  TextEmbedder& operator=(TextEmbedder&&) noexcept;
  ~TextEmbedder();

  struct Impl;

 private:
  explicit TextEmbedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Reranker {
 public:
  // Opens "bge-reranker-v2-m3-onnx" under the models directory (`root` as for the embedder).
  static zo_contracts::Result<Reranker> open();
  static zo_contracts::Result<Reranker> open(const std::filesystem::path& root);
  // The relevance score of a (query, passage) pair. Needs exclusive use of the reranker.
  zo_contracts::Result<float> score(std::string_view query, std::string_view passage);
  // Whether the network takes "token_type_ids" (decided when it was opened).
  bool has_token_type_ids() const;

  Reranker(Reranker&&) noexcept;
  Reranker& operator=(Reranker&&) noexcept;
  ~Reranker();

  struct Impl;

 private:
  explicit Reranker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zo_search::models
