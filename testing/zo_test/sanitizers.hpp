#pragma once
// What the sanitizers' runtime needs for itself, which some tests take away from their process.

namespace zo_test {

// Whether this build runs under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// UBSan checks a virtual call's object through a pipe the first time it meets its type: under the
// sanitizers, a process left without descriptors aborts on such a call, so a test that takes every
// descriptor of its own process (or of a server it starts) needs the plain build.
inline constexpr bool kDescriptorsCanRunOut = !kAddressSanitizer;
inline constexpr const char* kSanitizersNeedDescriptors =
    "the sanitizers' runtime needs descriptors of its own to check a virtual call";

}  // namespace zo_test
