#pragma once
// The persistence of projects: create one, load one, save its edited timeline. The project store
// of the editing component implements it over the data root.

#include <string_view>

#include "zo_contracts/project.hpp"
#include "zo_contracts/requests.hpp"
#include "zo_contracts/timeline.hpp"
#include "zo_contracts/tool_error.hpp"

namespace zo_contracts {

class ProjectStore {
 public:
  virtual ~ProjectStore() = default;

  // Checks the profile (`invalid_profile`) and the trimmed name (`invalid_project`), then stores a
  // new project with a fresh id and an empty timeline of version 0.
  virtual Result<Project> create(CreateProject request) const = 0;
  // Refuses an id that is not ASCII letters, digits, "-" and "_" (`invalid_id`) before touching any
  // file; a project without "project.json" is `not_found`.
  virtual Result<Project> load(std::string_view project_id) const = 0;
  // Under the project write lock: the timeline must belong to the project (`invalid_timeline`),
  // carry the stored version (`version_conflict`) and pass the timeline check; it is stored with
  // its version raised by one (`invalid_version` at the largest) and the whole project returned.
  virtual Result<Project> save_timeline(std::string_view project_id, Timeline timeline) const = 0;

 protected:
  ProjectStore() = default;
  ProjectStore(const ProjectStore&) = default;
  ProjectStore& operator=(const ProjectStore&) = default;
};

}  // namespace zo_contracts
