#pragma once
// Running a model: one float tensor in, every output out, the outputs released with the value.

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zo_contracts/tool_error.hpp"
#include "zo_person/engine.hpp"

namespace zo_person::detail {

class RunOutputs {
 public:
  RunOutputs(const engine::Model& model, std::vector<OrtValue*> values) : model_(&model), values_(std::move(values)) {}
  RunOutputs(RunOutputs&& o) noexcept : model_(o.model_), values_(std::move(o.values_)) { o.values_.clear(); }
  RunOutputs& operator=(RunOutputs&&) = delete;
  ~RunOutputs();

  // The output of that name, or null when the model has none.
  const OrtValue* find(std::string_view name) const;
  const OrtValue* at(std::size_t index) const { return index < values_.size() ? values_[index] : nullptr; }
  // The values of a float tensor; the runtime's text (or the element type) when it is not one.
  zo_contracts::Result<std::span<const float>> floats(const OrtValue* value) const;

 private:
  const engine::Model* model_;
  std::vector<OrtValue*> values_;
};

// Runs `model` on the tensor of `shape` over `data` (not copied), all outputs requested. Failures:
// the model error with the runtime's text.
zo_contracts::Result<RunOutputs> run(const engine::Model& model, std::span<const std::int64_t> shape,
                                     std::span<float> data);

}  // namespace zo_person::detail
