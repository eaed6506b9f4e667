#include "zo_contracts/bgm/requests.hpp"

#include "zo_contracts/creative/text.hpp"

namespace zo_contracts::bgm {

bool is_given(const std::optional<std::string>& text) { return text && !creative::is_blank(*text); }

}  // namespace zo_contracts::bgm
