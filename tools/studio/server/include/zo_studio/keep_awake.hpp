#pragma once
// Keep-awake: while at least one run works, the machine is kept from idle sleep; the hold is
// released when the last run ends. Each run holds an AwakeGuard for its whole life.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zo_studio {

// The operating system's power management.
class Power {
 public:
  virtual ~Power() = default;
  // A new assertion against idle sleep; absent when none could be made.
  virtual std::optional<std::uint32_t> acquire() = 0;
  virtual void release(std::uint32_t id) = 0;
};

namespace keep_awake::system {

// An idle inhibitor through `systemd-inhibit` where it exists: a child that holds the inhibitor
// until its standard input closes, so it also ends when this process dies. When it cannot hold
// (no such program, or it exits at once, as without a system bus), no assertion is made and the
// first such failure is written to stderr as one line.
class Assertion final : public Power {
 public:
  Assertion();
  ~Assertion() override;
  std::optional<std::uint32_t> acquire() override;
  void release(std::uint32_t id) override;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
  std::uint32_t next_ = 1;
};

}  // namespace keep_awake::system

class AwakeGuard;

// A shared counter of holds; copies share one state.
class KeepAwake {
 public:
  // Over the system's power management.
  KeepAwake();
  explicit KeepAwake(std::unique_ptr<Power> power);

  AwakeGuard hold() const;
  std::size_t count() const;

 private:
  friend class AwakeGuard;
  struct Inner {
    std::mutex mutex;
    std::optional<std::uint32_t> assertion;
    std::unique_ptr<Power> power;
    std::size_t count = 0;
  };
  void drop() const;
  std::shared_ptr<Inner> inner_;
};

// One hold: ends when destroyed (a moved-from guard holds nothing).
class AwakeGuard {
 public:
  AwakeGuard(AwakeGuard&& o) noexcept : awake_(std::move(o.awake_)) { o.awake_.reset(); }
  AwakeGuard& operator=(AwakeGuard&& o) noexcept;
  AwakeGuard(const AwakeGuard&) = delete;
  AwakeGuard& operator=(const AwakeGuard&) = delete;
  ~AwakeGuard();
  // Ends the hold now.
  void reset();

 private:
  friend class KeepAwake;
  explicit AwakeGuard(KeepAwake awake) : awake_(std::move(awake)) {}
  std::optional<KeepAwake> awake_;
};

}  // namespace zo_studio
