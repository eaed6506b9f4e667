/*
 * Defines ChatModel's virtual-call base destructor out of line, as defaulted.
 */
#include "zo_agent_runtime/model.hpp"

namespace zo_agent_runtime::model {

ChatModel::~ChatModel() = default;

}  // namespace zo_agent_runtime::model
