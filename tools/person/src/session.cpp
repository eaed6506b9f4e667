/*
 * Feeds one float tensor through an ONNX Runtime session and owns what comes out. run wraps the
 * caller's buffer as the input, asks for every output the model names and passes the values to
 * RunOutputs, which releases them when destroyed. RunOutputs keeps a pointer to the model, so the
 * model must outlive it at the same address. Spans from floats point into those values and must
 * not be used after the RunOutputs is gone.
 */
#include "session.hpp"

#include <memory>

#include <fmt/format.h>

#include "zo_media/model_environment.hpp"

namespace zo_person::detail {

using zo_contracts::Result;
using zo_media::take_status;

// Entries can be null after a failed run. A moved-from object holds an empty list, so no value is
// released twice.
RunOutputs::~RunOutputs() {
  for (OrtValue* v : values_)
    if (v) model_->api()->ReleaseValue(v);
}

// Relies on run requesting outputs in the model's order, so name i belongs to value i.
const OrtValue* RunOutputs::find(std::string_view name) const {
  const auto& names = model_->outputs();
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i)
    if (names[i] == name) return values_[i];
  return nullptr;
}

Result<std::span<const float>> RunOutputs::floats(const OrtValue* value) const {
  const OrtApi& api = *model_->api();
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto err = take_status(api, api.GetTensorTypeAndShape(value, &info)))
    return std::unexpected(engine::model_error(*err));
  ONNXTensorElementDataType type{};
  std::size_t count = 0;
  auto err = take_status(api, api.GetTensorElementType(info, &type));
  if (!err) err = take_status(api, api.GetTensorShapeElementCount(info, &count));
  // Released before the error is looked at, so a failed query does not leak it.
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (err) return std::unexpected(engine::model_error(*err));
  // The cast below would misread the bytes of another element type.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return std::unexpected(engine::model_error(fmt::format("output of element type {} is not a float tensor",
                                                           static_cast<int>(type))));
  void* data = nullptr;
  if (auto e = take_status(api, api.GetTensorMutableData(const_cast<OrtValue*>(value), &data)))
    return std::unexpected(engine::model_error(*e));
  if (count == 0) return std::span<const float>();
  return std::span<const float>(static_cast<const float*>(data), count);
}

Result<RunOutputs> run(const engine::Model& model, std::span<const std::int64_t> shape, std::span<float> data) {
  const OrtApi& api = *model.api();
  OrtMemoryInfo* cpu = nullptr;
  if (auto err = take_status(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu)))
    return std::unexpected(engine::model_error(*err));
  OrtValue* input = nullptr;
  // The buffer must cover the shape: {1, 3, 112, 112} needs 37632 floats, or 150528 bytes. It is
  // borrowed, so it has to stay alive until Run returns.
  auto err = take_status(api, api.CreateTensorWithDataAsOrtValue(cpu, data.data(), data.size_bytes(), shape.data(),
                                                                 shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                                 &input));
  api.ReleaseMemoryInfo(cpu);
  if (err) return std::unexpected(engine::model_error(*err));

  const char* input_name = model.input().c_str();
  std::vector<const char*> names;
  for (const auto& n : model.outputs()) names.push_back(n.c_str());
  // Null slots ask the runtime to allocate the outputs itself.
  std::vector<OrtValue*> outputs(names.size(), nullptr);
  err = take_status(api, api.Run(model.session(), nullptr, &input_name, &input, 1, names.data(), names.size(),
                                 outputs.data()));
  api.ReleaseValue(input);
  // Takes ownership before the error check, so outputs filled before a failure are still released.
  RunOutputs result(model, std::move(outputs));
  if (err) return std::unexpected(engine::model_error(*err));
  return result;
}

}  // namespace zo_person::detail
