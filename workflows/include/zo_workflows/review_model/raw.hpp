#pragma once
// The model review's reply as the model must give it: only read, from the JSON value of the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"

namespace zo_workflows::review_model {

// One finding. The four places may be null or left off; kind and detail must be strings; a missing
// suggestion is empty (the record refuses null, so raw_output drops a null suggestion first).
struct Raw {
  std::optional<std::int64_t> cut{};
  std::optional<std::int64_t> shot{};
  std::optional<std::string> beat_id{};
  std::optional<std::string> requirement_id{};
  std::string kind{};
  std::string detail{};
  std::string suggestion{};

  friend bool operator==(const Raw&, const Raw&) = default;
};
ZO_RECORD(Raw, ZO_F(cut).def(), ZO_F(shot).def(), ZO_F(beat_id).def(), ZO_F(requirement_id).def(), ZO_F(kind),
          ZO_F(detail), ZO_F(suggestion).def())

struct RawOutput {
  std::vector<Raw> findings{};

  friend bool operator==(const RawOutput&, const RawOutput&) = default;
};
ZO_RECORD(RawOutput, ZO_F(findings))

}  // namespace zo_workflows::review_model
