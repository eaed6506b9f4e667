#pragma once
// Test support: waiting, within a bound, for what a test cannot be told otherwise.

#include <chrono>
#include <thread>

namespace zo_test {

// Polls `done` every 10 ms for up to `seconds`; whether it came true.
template <class F>
bool eventually(F done, int seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace zo_test
