#pragma once
// The project file sync's part of "config/paths.json": the task and artifact folders, relative to the
// data root with "/" separators. Other keys of the file are ignored.

#include <string>

#include "zo_contracts/json/record.hpp"

namespace zo_workflows::cloud::sync {

struct DataPaths {
  std::string tasks{};
  std::string artifacts{};

  friend bool operator==(const DataPaths&, const DataPaths&) = default;
};
ZO_RECORD(DataPaths, ZO_F(tasks), ZO_F(artifacts))

}  // namespace zo_workflows::cloud::sync
