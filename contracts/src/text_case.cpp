#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include "zo_contracts/text.hpp"

namespace zo_contracts::text {

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, err);
  // Only a text beyond ICU's 2 GiB length limit fails: it is compared as it is.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace zo_contracts::text
