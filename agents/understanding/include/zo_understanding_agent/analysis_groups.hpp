#pragma once
// The project-wide person grouping: the faces of every current person result of the project (source
// file unchanged) grouped into persons, written under "person/groups/<run>" and recorded as the
// project's person groups.

#include <string>

#include "zo_contracts/analysis/reference.hpp"
#include "zo_contracts/analysis/request.hpp"
#include "zo_contracts/tool_error.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"

namespace zo_understanding_agent::analysis {

struct GroupingContext {
  const zo_editor::project::Editor& store;
  std::string project_id;
  const zo_media::files::MediaFiles& files;
  const zo_contracts::analysis::AnalysisRequest& request;  // its person similarity threshold
  std::string run_id;
};

// The recorded reference of the new groups. A person result whose source file is missing fails the
// step (source_missing …); documents whose "sface" versions differ fail it with
// model_version_conflict "不同 SFace 版本的特征不能混合分组". The project's earlier groups stay on
// any failure.
zo_contracts::Result<zo_contracts::analysis::AnalysisReference> group_persons(const GroupingContext& context);

}  // namespace zo_understanding_agent::analysis
