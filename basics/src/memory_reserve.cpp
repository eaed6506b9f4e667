#include "zo_basics/memory_reserve.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "test_seams.hpp"

namespace zo_basics {

namespace {

// Mapped without access: it counts against the address-space limit (what `ulimit -v` bounds), which
// is what runs out first, and costs no memory while held.
std::array<std::atomic<void*>, kMemoryReservePieces> pieces{};
std::atomic<bool> given{false};  // some piece is not held
std::atomic<bool> installed{false};

void* map_piece() noexcept {
  void* p = ::mmap(nullptr, kMemoryReservePiece, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// One piece given back; false with none left.
bool give_piece() noexcept {
  for (auto& piece : pieces) {
    if (void* p = piece.exchange(nullptr)) {
      given.store(true);
      ::munmap(p, kMemoryReservePiece);
      return true;
    }
  }
  return false;
}

// The new-handler, for the allocations that do not go through the operator new below (aligned
// ones, and all of them in a sanitizer's build): one piece back and the allocation tried again;
// with none left, the failure as usual.
void give_back() {
  if (!give_piece()) throw std::bad_alloc();
}

}  // namespace

void install_memory_reserve() {
  if (installed.exchange(true)) return;
  given.store(true);
  refill_memory_reserve();
  std::set_new_handler(&give_back);
}

void refill_memory_reserve() noexcept {
  if (!given.exchange(false)) return;
  for (auto& piece : pieces) {
    if (piece.load()) continue;
    void* p = map_piece();
    if (!p) {
      given.store(true);  // not all back yet: the next refill tries again
      return;
    }
    void* expected = nullptr;
    if (!piece.compare_exchange_strong(expected, p)) ::munmap(p, kMemoryReservePiece);
  }
}

std::size_t memory_reserve_pieces() noexcept {
  std::size_t n = 0;
  for (auto& piece : pieces) n += piece.load() ? 1 : 0;
  return n;
}

}  // namespace zo_basics

// Only a small allocation gets the reserve: a large one is the work's own (a frame, a body), whose
// failure is thrown and unwinds it, and giving it the reserve would leave nothing for the small
// ones that code which may not throw makes next. A sanitizer keeps its own operator new.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    if (size > zo_basics::kMemoryReserveLargest || !zo_basics::give_piece()) throw std::bad_alloc();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }
#endif
