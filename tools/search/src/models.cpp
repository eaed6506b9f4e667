// The text embedder and the reranker: opening the two files of a model folder, one session run
// per text or pair, mean pooling and normalisation of the embedding, the raw reranker score.
#include "zo_search/models.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "tokenizer.hpp"
#include "zo_basics/digest.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_media/model_environment.hpp"

namespace zo_search::models {

namespace fs = std::filesystem;
using tokenizer::search_model_error;
using tokenizer::Tokenizer;
using zo_contracts::Result;
using zo_contracts::ToolError;

namespace {

constexpr const char* kEmbedderFolder = "multilingual-e5-small";
constexpr const char* kRerankerFolder = "bge-reranker-v2-m3-onnx";

std::unexpected<ToolError> fail(std::string_view details) { return std::unexpected(search_model_error(details)); }

// What both models hold once open.
struct Opened {
  Tokenizer tokenizer;
  const zo_media::ModelEnvironment* env = nullptr;
  zo_media::Session session;
  std::vector<std::string> inputs;
  std::string first_output;
};

// model_missing naming the folder when its network or its tokenizer is not a file.
std::optional<ToolError> folder_missing(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_regular_file(dir / "model.onnx", ec) && fs::is_regular_file(dir / "tokenizer.json", ec))
    return std::nullopt;
  return ToolError("model_missing", "请先运行 python3 scripts/prepare_search_model.py").with_details(dir.string());
}

Result<Opened> open_folder(const fs::path& models_dir, const char* folder) {
  const fs::path dir = models_dir / folder;
  const fs::path network = dir / "model.onnx";
  const fs::path tokenizer_file = dir / "tokenizer.json";
  if (auto missing = folder_missing(dir)) return std::unexpected(std::move(*missing));
  Tokenizer tok = ZO_TRY(Tokenizer::from_file(tokenizer_file));
  ZO_TRY(tok.set_truncation({.max_length = 512, .stride = 0}));
  const zo_media::ModelEnvironment* env = ZO_TRY(zo_media::model_environment());
  auto session = zo_media::create_session(*env, network);
  if (!session) return fail(session.error());
  auto inputs = zo_media::session_names(*env->api, session->get(), true);
  if (!inputs) return fail(inputs.error());
  auto outputs = zo_media::session_names(*env->api, session->get(), false);
  if (!outputs) return fail(outputs.error());
  if (outputs->empty()) return fail("the model has no output");
  return Opened{std::move(tok), env, std::move(*session), std::move(*inputs), std::move(outputs->front())};
}

struct Input {
  const char* name;
  std::vector<std::int64_t> values;
};

struct Output {
  std::vector<std::int64_t> shape;
  std::span<const float> values;
  std::unique_ptr<OrtValue, void (*)(OrtValue*)> holder{nullptr, nullptr};
};

std::vector<std::int64_t> widen(const std::vector<std::uint32_t>& v) { return {v.begin(), v.end()}; }

// One run with [1, n] tensors of 64-bit integers; the first output as 32-bit floats.
Result<Output> run(const Opened& m, std::vector<Input>& inputs) {
  const OrtApi& api = *m.env->api;
  OrtMemoryInfo* info = nullptr;
  if (auto err = zo_media::take_status(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info)))
    return fail(*err);
  std::unique_ptr<OrtMemoryInfo, void (*)(OrtMemoryInfo*)> info_owner(info, api.ReleaseMemoryInfo);
  std::vector<std::unique_ptr<OrtValue, void (*)(OrtValue*)>> owners;
  std::vector<const OrtValue*> values;
  std::vector<const char*> names;
  for (auto& in : inputs) {
    const std::int64_t shape[2] = {1, static_cast<std::int64_t>(in.values.size())};
    OrtValue* v = nullptr;
    // An empty tensor still gets a valid address, so the run (and the emptiness test after it) decides.
    static std::int64_t none = 0;
    std::int64_t* data = in.values.empty() ? &none : in.values.data();
    if (auto err = zo_media::take_status(
            api, api.CreateTensorWithDataAsOrtValue(info, data, in.values.size() * sizeof(std::int64_t), shape, 2,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v)))
      return fail(*err);
    owners.emplace_back(v, api.ReleaseValue);
    values.push_back(v);
    names.push_back(in.name);
  }
  const char* output_name = m.first_output.c_str();
  OrtValue* out = nullptr;
  if (auto err = zo_media::take_status(api, api.Run(m.session.get(), nullptr, names.data(), values.data(),
                                                    values.size(), &output_name, 1, &out)))
    return fail(*err);
  Output result;
  result.holder = {out, api.ReleaseValue};
  OrtTensorTypeAndShapeInfo* shape_info = nullptr;
  if (auto err = zo_media::take_status(api, api.GetTensorTypeAndShape(out, &shape_info))) return fail(*err);
  std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> shape_owner(
      shape_info, api.ReleaseTensorTypeAndShapeInfo);
  ONNXTensorElementDataType type{};
  std::size_t dims = 0, count = 0;
  if (auto err = zo_media::take_status(api, api.GetTensorElementType(shape_info, &type))) return fail(*err);
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return fail(fmt::format("the first output holds elements of type {}, not 32-bit floats", static_cast<int>(type)));
  if (auto err = zo_media::take_status(api, api.GetDimensionsCount(shape_info, &dims))) return fail(*err);
  result.shape.resize(dims);
  if (auto err = zo_media::take_status(api, api.GetDimensions(shape_info, result.shape.data(), dims))) return fail(*err);
  if (auto err = zo_media::take_status(api, api.GetTensorShapeElementCount(shape_info, &count))) return fail(*err);
  void* data = nullptr;
  if (count > 0)
    if (auto err = zo_media::take_status(api, api.GetTensorMutableData(out, &data))) return fail(*err);
  result.values = {static_cast<const float*>(data), count};
  return result;
}

fs::path models_dir(const fs::path& root) { return zo_contracts::layout::models(root); }

}  // namespace

std::optional<ToolError> missing_embedder(const fs::path& root) {
  return folder_missing(models_dir(root) / kEmbedderFolder);
}

std::vector<fs::path> model_files(const fs::path& root) {
  const fs::path dir = models_dir(root);
  std::vector<fs::path> out;
  for (const char* folder : {kEmbedderFolder, kRerankerFolder})
    for (const char* name : {"model.onnx", "tokenizer.json"}) out.push_back(dir / folder / name);
  return out;
}

namespace {

fs::path current_folder() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec ? fs::path(".") : here;
}

// "model.onnx <sha-256>\ntokenizer.json <sha-256>" of the model folder.
Result<std::string> folder_identity(const fs::path& dir) {
  std::string out;
  for (const char* name : {"model.onnx", "tokenizer.json"}) {
    auto digest = zo_basics::file_sha256_hex(dir / name);
    if (!digest) return fail(digest.error().details.value_or(digest.error().message));
    if (!out.empty()) out += '\n';
    out += fmt::format("{} {}", name, *digest);
  }
  return out;
}

}  // namespace

struct TextEmbedder::Impl {
  Opened model;
  std::string identity;
};

struct Reranker::Impl {
  Opened model;
  bool has_token_type_ids = false;
};

TextEmbedder::TextEmbedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextEmbedder::TextEmbedder(TextEmbedder&&) noexcept = default;
TextEmbedder& TextEmbedder::operator=(TextEmbedder&&) noexcept = default;
TextEmbedder::~TextEmbedder() = default;

Result<TextEmbedder> TextEmbedder::open() { return open(current_folder()); }

Result<TextEmbedder> TextEmbedder::open(const fs::path& root) {
  const fs::path dir = models_dir(root);
  Opened m = ZO_TRY(open_folder(dir, kEmbedderFolder));
  std::string identity = ZO_TRY(folder_identity(dir / kEmbedderFolder));
  return TextEmbedder(std::make_unique<Impl>(Impl{std::move(m), std::move(identity)}));
}

const std::string& TextEmbedder::identity() const { return impl_->identity; }

Result<std::vector<float>> TextEmbedder::encode(std::string_view text, bool is_query) {
  std::string prefixed = is_query ? "query: " : "passage: ";
  prefixed += text;
  const auto enc = ZO_TRY(impl_->model.tokenizer.encode(prefixed));
  const std::size_t n = enc.ids.size();
  std::vector<Input> inputs{{"input_ids", widen(enc.ids)},
                            {"attention_mask", widen(enc.attention_mask)},
                            {"token_type_ids", std::vector<std::int64_t>(n, 0)}};
  const Output out = ZO_TRY(run(impl_->model, inputs));
  if (out.shape.size() != 3 || out.shape[0] != 1 || out.shape[1] != static_cast<std::int64_t>(n) || out.shape[2] < 0)
    return fail("unexpected embedding shape");
  const auto h = static_cast<std::size_t>(out.shape[2]);
  if (out.values.size() != n * h) return fail("unexpected embedding shape");
  std::vector<float> sum(h, 0.0f);
  std::size_t count = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (enc.attention_mask[t] == 0) continue;
    const float* row = out.values.data() + t * h;
    for (std::size_t k = 0; k < h; ++k) sum[k] += row[k];
    ++count;
  }
  if (count == 0) return fail("empty token sequence");
  float squared = 0.0f;
  for (float v : sum) squared += v * v;
  const float norm = std::sqrt(squared);
  if (squared == 0.0f || !std::isfinite(norm)) return fail("invalid embedding");
  for (float& v : sum) v /= norm;
  return sum;
}

Reranker::Reranker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reranker::Reranker(Reranker&&) noexcept = default;
Reranker& Reranker::operator=(Reranker&&) noexcept = default;
Reranker::~Reranker() = default;

Result<Reranker> Reranker::open() { return open(current_folder()); }

Result<Reranker> Reranker::open(const fs::path& root) {
  Opened m = ZO_TRY(open_folder(models_dir(root), kRerankerFolder));
  bool typed = false;
  for (const auto& name : m.inputs) typed = typed || name == "token_type_ids";
  return Reranker(std::make_unique<Impl>(Impl{std::move(m), typed}));
}

bool Reranker::has_token_type_ids() const { return impl_->has_token_type_ids; }

Result<float> Reranker::score(std::string_view query, std::string_view passage) {
  const auto enc = ZO_TRY(impl_->model.tokenizer.encode_pair(query, passage));
  std::vector<Input> inputs{{"input_ids", widen(enc.ids)}, {"attention_mask", widen(enc.attention_mask)}};
  if (impl_->has_token_type_ids) inputs.push_back({"token_type_ids", widen(enc.type_ids)});
  const Output out = ZO_TRY(run(impl_->model, inputs));
  if (out.values.empty()) return fail("empty reranker output");
  const float score = out.values.front();
  if (!std::isfinite(score)) return fail("invalid reranker score");
  return score;
}

}  // namespace zo_search::models
