#pragma once
// Test support: an environment variable set (or unset) for one scope, restored to what it was at
// the end, so no test leaves its settings to the tests after it.

#include <cstdlib>
#include <optional>
#include <string>

namespace zo_test {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is absent.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zo_test
