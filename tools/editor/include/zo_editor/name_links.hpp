#pragma once
// Naming of the by-name links: one symbolic link per project in "<artifacts>/by-name", named after
// the project so that a user can find (and reopen) a project by its name.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zo_editor::project {

// A project name made safe as one folder entry: control characters (U+0000-U+001F, U+007F-U+009F)
// and "/", ":", "\" become "_"; white space is trimmed, then leading and trailing dots removed,
// then white space trimmed again; the first 60 characters are kept and trimmed once more; an empty
// result is "项目".
std::string link_name(std::string_view name);

// (name, id) pairs to (link name, id) pairs, in input order. Names that are equal after
// link_name and full Unicode lower-casing are all suffixed with "-" and the first 8 characters of
// their ids.
std::vector<std::pair<std::string, std::string>> name_links(
    const std::vector<std::pair<std::string, std::string>>& projects);

}  // namespace zo_editor::project
