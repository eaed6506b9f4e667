#pragma once
// What the cloud tests change of the sync for their own time: its send and wait bounds, and a hook
// inside its rewrites. Each comes back as it was at the end of the scope. Declared for the tests
// alone (#include "../src/cloud/test_seams.hpp"); defined with the sync, whose code uses none.

#include <functional>
#include <string>

#include "zo_workflows/cloud/client.hpp"

namespace zo_workflows::cloud::client {

// Other send bounds for the time of a test.
class ScopedSendBounds {
 public:
  explicit ScopedSendBounds(SendBounds bounds);
  ~ScopedSendBounds();
  ScopedSendBounds(const ScopedSendBounds&) = delete;
  ScopedSendBounds& operator=(const ScopedSendBounds&) = delete;

 private:
  SendBounds previous_;
};

// Other wait bounds for the time of a test.
class ScopedWaitBounds {
 public:
  explicit ScopedWaitBounds(WaitBounds bounds);
  ~ScopedWaitBounds();
  ScopedWaitBounds(const ScopedWaitBounds&) = delete;
  ScopedWaitBounds& operator=(const ScopedWaitBounds&) = delete;

 private:
  WaitBounds previous_;
};

// `hook(path)` runs while the sync holds a local file it rewrites or deletes, after it read the
// file and before it writes it (the project record excepted, which the store's own lock holds).
class ScopedRewriteHook {
 public:
  explicit ScopedRewriteHook(std::function<void(const std::string&)> hook);
  ~ScopedRewriteHook();
  ScopedRewriteHook(const ScopedRewriteHook&) = delete;
  ScopedRewriteHook& operator=(const ScopedRewriteHook&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};

}  // namespace zo_workflows::cloud::client
