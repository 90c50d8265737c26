/*
 * Packs repeatable text of several sizes and unpacks it again, then gives the decoder input it has
 * to refuse: cut short, over the cap, altered, foreign or empty.
 */
#include "platform/archive/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace platform::archive {
namespace {

std::string Text(std::size_t n) {
  std::mt19937 rng(3);
  const char* words[] = {"import ", "export ", "function ", "return ", "\xe6\xb6\x88\xe6\x81\xaf "};
  std::string s;
  while (s.size() < n) s += words[rng() % 5];
  // The cut may split a three-byte character, which is fine because gzip sees only bytes.
  s.resize(n);
  return s;
}

TEST(Gzip, RoundTripAndRefusals) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(n);
    const std::string data = Text(n);
    auto packed = GzipCompress(data);
    ASSERT_TRUE(packed) << packed.error().Text();
    // Ten header bytes and eight trailer bytes are there even for empty data.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);  // the gzip magic
    EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
    if (n > 1000) EXPECT_LT(packed->size(), n / 3);
    // The cap equals the exact size, so reaching it must still pass.
    auto back = GzipDecompress(*packed, n);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, data);
    EXPECT_TRUE(GzipDecompress(*packed + "trailing bytes", n));
  }
  auto packed = GzipCompress(Text(70000));
  ASSERT_TRUE(packed);
  // Only the trailer's length field is lost here.
  EXPECT_FALSE(GzipDecompress(packed->substr(0, packed->size() - 4), 70000)) << "truncated";
  EXPECT_FALSE(GzipDecompress(*packed, 69999)) << "over the cap";
  std::string corrupt = *packed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  EXPECT_FALSE(GzipDecompress(corrupt, 70000)) << "corrupt";
  EXPECT_FALSE(GzipDecompress("not gzip at all", 100));
  EXPECT_FALSE(GzipDecompress("", 100));
}

}  // namespace
}  // namespace platform::archive
