// Unicode normal forms through ICU.
#include "zo_contracts/text_normal.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "zo_contracts/text.hpp"

namespace zo_contracts::text {

namespace {

std::string normalized(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  if (!valid_utf8(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* form = instance(err);
  if (U_FAILURE(err)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  form->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, err);
  // Only a text beyond ICU's 2 GiB length limit fails: it is compared as it is.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace

std::string nfc(std::string_view s) { return normalized(s, &icu::Normalizer2::getNFCInstance); }
std::string nfd(std::string_view s) { return normalized(s, &icu::Normalizer2::getNFDInstance); }

}  // namespace zo_contracts::text
