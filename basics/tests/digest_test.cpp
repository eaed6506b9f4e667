#include "zo_basics/digest.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Digest, Sha256OfKnownTexts) {
  struct Case {
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zo_basics::sha256_hex(c.text), c.hex);
  }
}

TEST(Digest, HexTextKeepsLeadingZerosAndHighBytes) {
  EXPECT_EQ(zo_basics::hex_string(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
