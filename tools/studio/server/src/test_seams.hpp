#pragma once
// What tests reach in the server that no product code calls. Declared for the tests alone, which
// include this file by its path; each is defined beside the state it reaches.

#include <functional>

namespace zo_studio {

// While it lives, file bodies are read as if the page cache held none of their bytes (each goes to
// a reader of its own), and `hook` is called before each read of them, on the thread that reads
// them: a test holds a read there as the kernel holds one on a mount gone silent.
class ScopedBodyRead {
 public:
  explicit ScopedBodyRead(std::function<void()> hook);
  ~ScopedBodyRead();
  ScopedBodyRead(const ScopedBodyRead&) = delete;
  ScopedBodyRead& operator=(const ScopedBodyRead&) = delete;

 private:
  std::function<void()> previous_;
};

}  // namespace zo_studio
