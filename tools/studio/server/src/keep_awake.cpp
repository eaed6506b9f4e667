#include "zo_studio/keep_awake.hpp"

#include <cstdio>
#include <map>

#include "process.hpp"

namespace zo_studio {

namespace keep_awake::system {

struct Assertion::Held {
  std::map<std::uint32_t, process::Held> children;
  int available = -1;  // -1 unknown, 0 no systemd-inhibit, 1 found
};

Assertion::Assertion() : held_(std::make_unique<Held>()) {}

Assertion::~Assertion() {
  for (auto& [id, child] : held_->children) process::release_held(std::move(child));
}

std::optional<std::uint32_t> Assertion::acquire() {
  std::uint32_t id = next_++;
  if (next_ == 0) next_ = 1;
  if (held_->available < 0) held_->available = process::on_path("systemd-inhibit") ? 1 : 0;
  if (held_->available == 0) return id;  // nothing to hold here: the assertion is only counted
  auto child = process::spawn_held({"systemd-inhibit", "--what=idle", "--who=Zorvane Studio",
                                    "--why=Zorvane is working on a task", "--mode=block", "cat"});
  if (!child) {
    std::fprintf(stderr, "cannot keep the system awake (systemd-inhibit: %s)\n", child.error().message().c_str());
    return std::nullopt;
  }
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
  if (before <= 1) {
    auto id = std::exchange(inner_->assertion, std::nullopt);
    if (id) inner_->power->release(*id);
  }
}

AwakeGuard& AwakeGuard::operator=(AwakeGuard&& o) noexcept {
  if (this != &o) {
    reset();
    awake_ = std::move(o.awake_);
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
