// The read and write code of this component's records, compiled once here.

#include "zo_editor/project.hpp"

namespace zo_editor::project {

ZO_RECORD_DEFINE(ProjectPaths)

}  // namespace zo_editor::project
