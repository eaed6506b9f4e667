#pragma once
// Allocations of a thread made to fail at the n-th from now, at malloc (which operator new calls),
// to see what code does when memory runs short there. Defines malloc: include it in one source file
// of a test binary only. A sanitizer keeps its own malloc: there kFailingAllocation is false and
// the tests that need it are skipped.

#include <cstddef>

namespace zo_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFailingAllocation = false;
#else
inline constexpr bool kFailingAllocation = true;
#endif
inline constexpr const char* kNoFailingAllocation = "a sanitizer keeps its own malloc";

namespace detail {
inline thread_local long allocations_until_failure = 0;  // 0: none fails
}  // namespace detail

// The n-th allocation of this thread from now on fails, within the scope.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) { detail::allocations_until_failure = n; }
  ~FailingAllocation() { detail::allocations_until_failure = 0; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  // Whether the failure came (the scope made at least n allocations).
  static bool fired() { return detail::allocations_until_failure == 0; }
};

}  // namespace zo_test

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
  long& left = zo_test::detail::allocations_until_failure;
  if (left > 0 && --left == 0) return nullptr;
  return __libc_malloc(size);
}
#endif
