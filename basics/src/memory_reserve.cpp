#include "zo_basics/memory_reserve.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <new>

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

// Called by operator new when an allocation failed: one piece back and the allocation tried again;
// with none left, the failure as usual.
void give_back() {
  for (auto& piece : pieces) {
    if (void* p = piece.exchange(nullptr)) {
      given.store(true);
      ::munmap(p, kMemoryReservePiece);
      return;
    }
  }
  throw std::bad_alloc();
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
