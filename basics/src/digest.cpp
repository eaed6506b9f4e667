#include "zo_basics/digest.hpp"

#include <openssl/evp.h>

namespace zo_basics {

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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_string(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace zo_basics
