#include "platform/brotli/brotli.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <expected>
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

// The library's one-shot decoder; "(failed)" when it refuses the stream or
// the output is not exactly n bytes long.
std::string OneShotDecode(std::string_view stream, size_t n) {
  std::string out(n + 1, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != n)
    return "(failed)";
  out.resize(size);
  return out;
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

// Segments compressed apart and joined must decode, with the library's own
// one-shot decoder, to exactly the whole input: whatever the length of the
// segment before the seam, and for contents that tempt the encoder to reach
// across it (the same text on both sides, long runs of one byte, words of
// the static dictionary) as well as bytes that do not compress.
TEST(BrotliSegments, JoinedSegmentsDecodeToTheWholeInput) {
  std::mt19937 rng(11);
  auto binary = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::string words =
      "the information about which government department of the university "
      "should be responsible for international communication and development ";
  auto text = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += words;
    s.resize(n);
    return s;
  };
  struct Content {
    const char* name;
    std::string head, piece, tail;  // the head is cut to each length below
  };
  const std::vector<Content> contents = {
      {"text", text(300), text(5000) + Sample(3000), Sample(700) + text(400)},
      {"binary", binary(300), binary(6000), binary(900)},
      // A run across each seam: one whole encoder would copy at distance 1.
      {"runs", std::string(300, 'x'), std::string(3000, 'x') + words + std::string(2000, '\0'),
       std::string(2000, '\0') + words},
      {"mixed", Sample(300), binary(100) + text(4000) + binary(100), text(64)},
  };
  auto join = [](std::initializer_list<std::string_view> parts, int quality)
      -> std::expected<std::string, std::string> {
    std::string out;
    size_t offset = 0, i = 0;
    for (std::string_view p : parts) {
      auto seg = CompressSegment(p, offset, ++i == parts.size(), quality);
      if (!seg) return seg;
      out += *seg;
      offset += p.size();
    }
    return out;
  };
  for (int quality : {4, 6}) {
    for (const Content& c : contents) {
      for (size_t h = 0; h <= 300; ++h) {
        SCOPED_TRACE(testing::Message() << c.name << " q" << quality << " head " << h);
        const std::string_view head = std::string_view(c.head).substr(0, h);
        auto joined = join({head, c.piece, c.tail}, quality);
        ASSERT_TRUE(joined) << joined.error();
        ASSERT_EQ(OneShotDecode(*joined, h + c.piece.size() + c.tail.size()),
                  std::string(head) + c.piece + c.tail);
      }
    }
  }
  // Seams at every kind of edge, other levels.
  const std::string a = text(3000), b = std::string(1500, 'x') + binary(500), z = Sample(2000);
  struct Cut {
    size_t head, piece, tail;
  };
  for (int quality : {2, 5, 9, 10, 11}) {
    for (Cut cut : {Cut{0, 0, 0}, Cut{0, 0, 5}, Cut{0, 7, 0}, Cut{1, 1, 1}, Cut{2, 2, 2}, Cut{3, 2000, 0},
                    Cut{300, 1, 2}, Cut{17, 1500, 1999}}) {
      SCOPED_TRACE(testing::Message() << "q" << quality << " cut " << cut.head << "/" << cut.piece << "/" << cut.tail);
      const std::string_view head = std::string_view(a).substr(0, cut.head),
                             piece = std::string_view(b).substr(0, cut.piece),
                             tail = std::string_view(z).substr(0, cut.tail);
      auto joined = join({head, piece, tail}, quality);
      ASSERT_TRUE(joined) << joined.error();
      ASSERT_EQ(OneShotDecode(*joined, cut.head + cut.piece + cut.tail),
                std::string(head) + std::string(piece) + std::string(tail));
      EXPECT_EQ(Decompress(*joined).value_or("(failed)"),
                std::string(head) + std::string(piece) + std::string(tail));
    }
  }
}

// A segment compressed once joins streams whose earlier bytes differ, as
// long as their length is the same: the use it is made for.
TEST(BrotliSegments, OneSegmentServesEveryHeadOfItsLength) {
  const std::string piece = Sample(20000) + std::string(4000, 'x');
  for (size_t h : {size_t{4}, size_t{37}, size_t{256}}) {
    auto kept = CompressSegment(piece, h, false, 6);
    ASSERT_TRUE(kept);
    for (std::string head : {std::string(h, 'x'), Sample(h), std::string(h, '\xff')}) {
      const std::string tail = head + "the end";
      auto first = CompressSegment(head, 0, false, 6);
      auto last = CompressSegment(tail, h + piece.size(), true, 6);
      ASSERT_TRUE(first && last);
      EXPECT_EQ(OneShotDecode(*first + *kept + *last, h + piece.size() + tail.size()), head + piece + tail)
          << "head " << h;
    }
  }
  EXPECT_FALSE(CompressSegment("abc", 3, true, 1).has_value()) << "the fastest levels ignore the offset";
}

}  // namespace
}  // namespace platform::brotli
