#pragma once
// The chat model of the creative agent tests: the runtime's scripted model (queued replies,
// recorded requests and progress labels) and its reply builders.

#include "zo_test/scripted_agent.hpp"

namespace zo_creative_agent::testing {

using zo_test::agent::call;
using zo_test::agent::call_with;
using zo_test::agent::compact;
using zo_test::agent::idle;
using zo_test::agent::parse;
using zo_test::agent::reply;
using zo_test::agent::ScriptedModel;
using zo_test::agent::value_of;

}  // namespace zo_creative_agent::testing
