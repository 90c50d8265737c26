#include "platform/brotli/brotli.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace platform::brotli {
namespace {

std::string Sample(size_t n) {
  std::mt19937 rng(7);
  std::string s;
  s.reserve(n);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "\xe6\xb6\x88\xe6\x81\xaf "};
  while (s.size() < n) s += words[rng() % 5];
  s.resize(n);
  return s;
}

TEST(Brotli, RoundTrip) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{1} << 20}) {
    std::string in = Sample(n);
    auto c = Compress(in, 4);
    ASSERT_TRUE(c.has_value());
    auto d = Decompress(*c);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, in);
  }
}

// Encoder memory is reused from one stream to the next: the bytes of a
// stream must not depend on what ran before it, also when streams run at once.
TEST(Brotli, SameInputSameStreamWhateverRanBefore) {
  const std::string a = Sample(200 << 10), b = Sample(3 << 10) + std::string(100 << 10, 'x');
  for (int quality : {4, 6}) {
    auto first = Compress(a, quality);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(Compress(b, quality).has_value());
    std::vector<std::thread> runs;
    std::vector<std::string> outs(4);
    for (size_t i = 0; i < outs.size(); ++i)
      runs.emplace_back([&, i] { outs[i] = Compress(i % 2 ? b : a, quality).value_or(""); });
    for (auto& t : runs) t.join();
    for (size_t i = 0; i < outs.size(); i += 2) EXPECT_EQ(outs[i], *first) << quality;
    EXPECT_EQ(Compress(a, quality).value_or(""), *first) << quality;
    EXPECT_EQ(Decompress(*first).value_or(""), a);
  }
}

TEST(Brotli, RefusesDamagedInput) {
  std::string in = Sample(100000);
  std::string c = *Compress(in, 6);
  auto half = Decompress(std::string_view(c).substr(0, c.size() / 2));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error(), "unexpected EOF");
  std::string garbage = "this is not a brotli stream at all, just text";
  EXPECT_FALSE(Decompress(garbage).has_value());
  std::string flipped = c;
  flipped[flipped.size() / 3] ^= 0x5A;
  auto f = Decompress(flipped);
  EXPECT_TRUE(!f.has_value() || *f != in);
}

TEST(Brotli, TrailingBytesAfterFinishedStream) {
  std::string c = *Compress("hello hello hello", 4);
  auto d = Decompress(c + std::string("\x04\x04\x04\x04", 4));
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(*d, "hello hello hello");
}

TEST(Brotli, OutputCap) {
  std::string bomb = *Compress(std::string(1 << 20, 'a'), 11);
  ASSERT_LT(bomb.size(), 100u);
  auto d = Decompress(bomb, 64 * 1024);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "brotli: output too large");
  EXPECT_TRUE(Decompress(bomb, 1 << 20).has_value());  // exactly at the cap is fine
}

}  // namespace
}  // namespace platform::brotli
