#include "zo_contracts/numeric.hpp"

#include <charconv>

namespace zo_contracts {

std::string plain_number(double v) {
  char buf[512];  // the longest fixed form of a double (about 330 digits) fits
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace zo_contracts
