#include "zo_basics/digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/process.hpp"

namespace zo_basics {

namespace {

// Frees what OpenSSL keeps for the calling thread (its error queue, made on the first use of the
// library) once a digest is done: digests run on pool threads that may stay idle until the
// process ends, and state left on them would read as a leak then. OpenSSL makes it again when
// the thread next needs it.
struct OpensslThreadRelease {
  OpensslThreadRelease() = default;
  OpensslThreadRelease(const OpensslThreadRelease&) = delete;
  OpensslThreadRelease& operator=(const OpensslThreadRelease&) = delete;
  ~OpensslThreadRelease() { OPENSSL_thread_stop(); }
};

}  // namespace

void push_hex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

std::string hex_string(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) push_hex(hex, static_cast<unsigned char>(c));
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  OpensslThreadRelease release;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_string(std::string_view(reinterpret_cast<const char*>(digest), len));
}

zo_contracts::Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  OpensslThreadRelease release;
  auto opened = open_resource(path);
  if (!opened) return std::unexpected(resource_io_error(path, opened.error()));
  const int fd = opened->get();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(zo_contracts::io_error(std::make_error_code(std::errc::not_enough_memory)));
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(resource_io_error(
          path, ReadFault{ReadFault::Kind::unreadable, std::error_code(errno, std::system_category())}));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_string(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace zo_basics
