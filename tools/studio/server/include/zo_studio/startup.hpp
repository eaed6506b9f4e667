#pragma once
// Start-up and shutdown of `zo-studio`: the process entry and the steps it is made of.

#include "zo_studio/leftovers.hpp"
#include "zo_studio/listener.hpp"
#include "zo_studio/root_lock.hpp"

namespace zo_studio {

// The process groups of the live children, for the next start after this process was killed.
inline constexpr const char* kChildGroupsName = "zo-studio.children";

// The whole process: start-up, serving until a shutdown signal, drain. Returns the exit status.
int main(int argc, char** argv);

}  // namespace zo_studio
