#pragma once
// The chat model of the creative agent tests: the runtime's scripted model (queued replies,
// recorded requests and progress labels) and its reply builders.

#include "zo_test/scripted_agent.hpp"

namespace zo_creative_agent::testing {

using zo_agent_runtime::testing::call;
using zo_agent_runtime::testing::compact;
using zo_agent_runtime::testing::idle;
using zo_agent_runtime::testing::parse;
using zo_agent_runtime::testing::reply;
using zo_agent_runtime::testing::ScriptedModel;

}  // namespace zo_creative_agent::testing
