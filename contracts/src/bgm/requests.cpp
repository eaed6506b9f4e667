#include "zo_contracts/bgm/requests.hpp"

#include "zo_contracts/text.hpp"

namespace zo_contracts::bgm {

bool is_given(const std::optional<std::string>& text) { return text && !zo_contracts::text::is_blank(*text); }

}  // namespace zo_contracts::bgm
