#include "zo_basics/memory_reserve.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../src/test_seams.hpp"
#include "zo_test/address_space_limit.hpp"

namespace {

// The status of the child of the test below: 0 when, under an address-space limit that leaves
// less than a megabyte, an allocation far past the limit still fails as std::bad_alloc and leaves
// the reserve whole, small ones after it past what the limit left get the room the reserve gives
// back, and the reserve is whole again once they are freed.
int small_allocation_after_a_failed_one() {
  zo_basics::install_memory_reserve();
  if (zo_basics::memory_reserve_pieces() != zo_basics::kMemoryReservePieces) return 2;
  if (!zo_test::limit_address_space(::getpid(), std::uint64_t{1} << 19)) return 3;
  try {
    auto huge = std::make_unique<char[]>(std::size_t{1} << 30);
    huge[0] = 1;
    return 4;  // the limit did not hold
  } catch (const std::bad_alloc&) {
  }
  if (zo_basics::memory_reserve_pieces() != zo_basics::kMemoryReservePieces) return 5;
  {
    // More than the limit left, less than the reserve, each no larger than the reserve serves.
    std::vector<std::unique_ptr<char[]>> small;
    try {
      for (std::size_t held = 0; held < (std::size_t{2} << 20); held += zo_basics::kMemoryReserveLargest) {
        small.push_back(std::make_unique<char[]>(zo_basics::kMemoryReserveLargest));
        small.back()[0] = 'x';
      }
    } catch (const std::bad_alloc&) {
      return 7;
    }
    if (zo_basics::memory_reserve_pieces() == zo_basics::kMemoryReservePieces) return 6;  // the limit did not bite
  }
  zo_basics::refill_memory_reserve();
  return zo_basics::memory_reserve_pieces() == zo_basics::kMemoryReservePieces ? 0 : 8;
}

// What code that may not throw allocates once memory is short (an I/O library's hand-off, a
// destructor's post) gets the reserve's room; the failing allocation still fails, and a large one
// takes nothing of the reserve.
TEST(MemoryReserve, AFailedAllocationGivesItsRoomToTheNextAndRefillTakesItBack) {
  if (!zo_test::kAddressSpaceLimits) GTEST_SKIP() << zo_test::kNoAddressSpaceLimits;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(small_allocation_after_a_failed_one()), testing::ExitedWithCode(0), "");
}

}  // namespace
