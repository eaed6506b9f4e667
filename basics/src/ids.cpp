/*
 * Makes random identifiers in the UUID version 4 layout and checks given ones. new_id() takes its
 * 16 bytes from getrandom, else from std::random_device, else from clocks and a counter, so a
 * failing source does not stop it. check_plain_id() turns the answer of is_plain_id() into a
 * Result.
 */
#include "zo_basics/ids.hpp"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

namespace zo_basics {

// getrandom may be interrupted or return fewer bytes than asked, so the loop continues from `got`.
// On false, `out` may be partly filled.
bool kernel_random(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

bool device_random(std::array<unsigned char, 16>& b) {
  try {
    std::random_device rd;
    for (std::size_t i = 0; i < b.size(); i += 4) {
      std::uint32_t v = rd();
      std::memcpy(b.data() + i, &v, 4);
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Advances `s`, so successive calls on one state give different values.
std::uint64_t splitmix64(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void fallback_random(std::array<unsigned char, 16>& b) {
  // Tells apart calls that read the same clock values.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 1) ^
                    (counter.fetch_add(1) * 0xd1b54a32d192ed03ULL);
  std::uint64_t a = splitmix64(s), c = splitmix64(s);
  std::memcpy(b.data(), &a, 8);
  std::memcpy(b.data() + 8, &c, 8);
}

}  // namespace

std::string new_id() {
  std::array<unsigned char, 16> b{};
  if (!kernel_random(b) && !device_random(b)) fallback_random(b);
  // The high four bits become the version: 0xab turns into 0x4b. Byte 8 gets the variant in its
  // top two bits: 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Gives groups of 8-4-4-4-12 digits, 36 characters with the dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

// The longest plain id.
constexpr std::size_t kMaxIdBytes = 128;

// Dots and slashes are refused, so a plain id is a single path component.
bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

zo_contracts::ToolError invalid_id() { return zo_contracts::ToolError("invalid_id", "无效的项目或运行标识"); }

zo_contracts::Result<void> check_plain_id(std::string_view id) {
  if (!is_plain_id(id)) return std::unexpected(invalid_id());
  return {};
}

}  // namespace zo_basics
