#pragma once
// What tests reach in the basics that no product code calls: letting a pinned data root go, how
// many hold a file, the count of the memory reserve's pieces held. Declared for the tests alone,
// which include this file by its path; each is defined beside the state it reaches.

#include <cstddef>
#include <filesystem>

namespace zo_basics {

// Lets a root pinned with pin_data_root go: check_data_root(root) no longer asks that it is the
// folder it was when pinned.
void unpin_data_root(const std::filesystem::path& root);

// How many hold `file` with a FileHold or wait for it now: a test sees with it that a writer waits.
std::size_t file_holders(const std::filesystem::path& file);

// The pieces of the memory reserve held now.
std::size_t memory_reserve_pieces() noexcept;

}  // namespace zo_basics

namespace zo_basics {

// While `hold` is set, the kills of children started here are held rather than sent, as the
// kernel holds a SIGKILL for a child in an uninterruptible wait; set back, the held kills are sent.
void hold_child_kills(bool hold);

// The kills held while it lives, or until release(): a test that fails midway lets them go too.
class HeldChildKills {
 public:
  explicit HeldChildKills(bool hold = true) { hold_child_kills(hold); }
  ~HeldChildKills() { release(); }
  HeldChildKills(const HeldChildKills&) = delete;
  HeldChildKills& operator=(const HeldChildKills&) = delete;
  void release() { hold_child_kills(false); }
};

}  // namespace zo_basics
