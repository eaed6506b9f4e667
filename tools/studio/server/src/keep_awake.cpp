/*
 * Keeps the system from idling for as long as one AwakeGuard still holds. Holds are counted under
 * a mutex in state shared through `inner_`: the first takes one assertion from the Power object
 * and the last to be dropped gives it back. The default Power keeps a systemd-inhibit child
 * process running for each assertion. Failing to get an assertion does not fail the hold, so
 * callers receive a guard either way.
 */
#include "zo_studio/keep_awake.hpp"

#include <cstdio>
#include <map>

#include "process.hpp"

namespace zo_studio {

namespace keep_awake::system {

namespace {
// How long the inhibitor may take to confirm that it holds.
constexpr int kConfirmMs = 2000;
}  // namespace

struct Assertion::Held {
  std::map<std::uint32_t, process::Held> children;
  int available = -1;  // -1 unknown, 0 no systemd-inhibit, 1 found
  bool reported = false;

  // The one line on stderr, the first time the system cannot be kept awake.
  void cannot_hold(std::string_view why) {
    if (reported) return;
    reported = true;
    std::fprintf(stderr, "cannot keep the system awake (systemd-inhibit %.*s)\n", static_cast<int>(why.size()),
                 why.data());
  }
};

Assertion::Assertion() : held_(std::make_unique<Held>()) {}

Assertion::~Assertion() {
  for (auto& [id, child] : held_->children) process::release_held(std::move(child));
}

std::optional<std::uint32_t> Assertion::acquire() {
  // The search result is cached, so a systemd-inhibit installed later goes unnoticed by this
  // object.
  if (held_->available < 0) held_->available = zo_basics::find_program("systemd-inhibit").has_value() ? 1 : 0;
  if (held_->available == 0) {
    held_->cannot_hold("not found");
    return std::nullopt;
  }
  // The inhibitor runs cat once it holds, so an echo proves the hold; without a system bus
  // systemd-inhibit exits at once instead.
  auto child = process::spawn_held({"systemd-inhibit", "--what=idle", "--who=Zorvane Studio",
                                    "--why=Zorvane is working on a task", "--mode=block", "cat"});
  if (!child) {
    held_->cannot_hold("not started: " + child.error().message());
    return std::nullopt;
  }
  if (const process::Echo echo = process::echoes(*child, kConfirmMs); echo != process::Echo::echoed) {
    held_->cannot_hold(echo == process::Echo::ended ? "exited without holding: " + process::ended(*child)
                                                    : std::string("exited without holding"));
    process::release_held(std::move(*child));
    return std::nullopt;
  }
  std::uint32_t id = next_++;
  // When the counter wraps to 0 it moves on to 1, so wrapping never hands out 0 as an id.
  if (next_ == 0) next_ = 1;
  held_->children.emplace(id, std::move(*child));
  return id;
}

void Assertion::release(std::uint32_t id) {
  auto it = held_->children.find(id);
  if (it == held_->children.end()) return;
  process::release_held(std::move(it->second));
  held_->children.erase(it);
}

}  // namespace keep_awake::system

KeepAwake::KeepAwake() : KeepAwake(std::make_unique<keep_awake::system::Assertion>()) {}

KeepAwake::KeepAwake(std::unique_ptr<Power> power) : inner_(std::make_shared<Inner>()) {
  inner_->power = std::move(power);
}

AwakeGuard KeepAwake::hold() const {
  std::lock_guard lock(inner_->mutex);
  // A failed acquire leaves `assertion` empty while the count still rises, so nested holds do not
  // retry; the next attempt comes after the count has returned to 0.
  if (inner_->count == 0) inner_->assertion = inner_->power->acquire();
  ++inner_->count;
  return AwakeGuard(*this);
}

std::size_t KeepAwake::count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->count;
}

void KeepAwake::drop() const {
  std::lock_guard lock(inner_->mutex);
  std::size_t before = inner_->count;
  if (inner_->count > 0) --inner_->count;
  // Going from 2 to 1 keeps the assertion, going from 1 to 0 releases it. The exchange empties the
  // field first, so an extra drop at 0 finds nothing to release.
  if (before <= 1) {
    auto id = std::exchange(inner_->assertion, std::nullopt);
    if (id) inner_->power->release(*id);
  }
}

AwakeGuard& AwakeGuard::operator=(AwakeGuard&& o) noexcept {
  if (this != &o) {
    reset();
    awake_ = std::move(o.awake_);
    // The source must end up empty, or its destructor would drop the same hold a second time.
    o.awake_.reset();
  }
  return *this;
}

AwakeGuard::~AwakeGuard() { reset(); }

void AwakeGuard::reset() {
  if (awake_) {
    awake_->drop();
    awake_.reset();
  }
}

}  // namespace zo_studio
