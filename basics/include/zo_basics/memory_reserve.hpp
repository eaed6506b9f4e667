#pragma once
// Address space held back for the moment an allocation fails. Code that may not throw (a library's
// hand-off between threads, a destructor that queues the next handler, the few bytes of an
// answer) still allocates; once memory is short, a small allocation that fails gets a piece of the
// reserve back, so those small ones succeed while the failing work unwinds and answers.
// A failure met with nothing left to give is std::bad_alloc as usual. The reserve is taken again by
// refill_memory_reserve, which the places where work has ended call.
//
// Linking this library replaces the global `operator new(std::size_t)` and `operator new[]` of the
// whole binary (not in a sanitizer's build, which keeps its own): malloc, then, for a small size, a
// piece of the reserve and malloc again; a large size or an empty reserve throws std::bad_alloc at
// once. That replacement never calls an installed new-handler (std::set_new_handler): the handler
// install_memory_reserve sets serves only the allocations that do not go through it (aligned ones,
// and all of them under a sanitizer). A binary that sets its own new-handler gets it called there
// alone.

#include <cstddef>

namespace zo_basics {

// Bytes held back: a few pieces, each given back at one failed allocation.
inline constexpr std::size_t kMemoryReservePieces = 8;
inline constexpr std::size_t kMemoryReservePiece = std::size_t{4} << 20;
// The largest allocation the reserve is given back for; a larger one that fails is std::bad_alloc
// at once, and the reserve stays whole.
inline constexpr std::size_t kMemoryReserveLargest = std::size_t{256} << 10;

// Takes the reserve and installs the new-handler that gives it back. Idempotent; a piece that
// cannot be had now is taken by a later refill.
void install_memory_reserve();

// Takes back the pieces given since (what the address space lets it), cheap when none was given.
// Never throws.
void refill_memory_reserve() noexcept;

}  // namespace zo_basics
