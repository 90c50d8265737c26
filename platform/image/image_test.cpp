/*
 * Exercises decoding, scaling, drawing and PNG encoding against pictures generated in memory, so
 * the expected colours follow from formulas and not from stored files. Decoding is checked for
 * good input, for size limits and for damaged bytes, where a failure must also carry one of the
 * documented messages. The scaling, drawing and encoding tests start from Filled or from decoded
 * fixtures and read results mostly through PixelAt, which undoes premultiplication. The encoder
 * test also writes its output to a temporary directory and has the external pngcheck tool judge
 * it.
 */
#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/image/image_test_util.h"

namespace platform::image {
namespace {

using namespace kvimgtest;

constexpr uint64_t kMax = 64'000'000;

// Alpha is held to the same tolerance as the colour channels. EXPECT rather than ASSERT lets one
// failure show every channel that is off.
void ExpectNear(Color got, Color want, int tol, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, tol) << where;
  EXPECT_NEAR(got.g, want.g, tol) << where;
  EXPECT_NEAR(got.b, want.b, tol) << where;
  EXPECT_NEAR(got.a, want.a, tol) << where;
}

Color Grey(int v) { return Color{uint8_t(v), uint8_t(v), uint8_t(v), 255}; }

// Each 40x30 picture is split at x = 20 and y = 15 and sampled once per quadrant, so a flipped
// axis or swapped channel shows up. The sample points also lie in 8x8 JPEG blocks holding a single
// colour: (10, 7) is in the block x 8..15, y 0..7, which is all red. That keeps ringing at the
// borders out of the JPEG tolerance of 12. The GIF's second frame is all white, so decoding it
// instead would fail at top left.
TEST(ImageDecode, EveryAcceptedFormatAndLayout) {
  const int w = 40, h = 30;
  const Color halfBlue{0, 0, 255, 128};
  auto greys = [](int x, int y) { return x < 20 ? (y < 15 ? Grey(30) : Grey(160)) : (y < 15 ? Grey(90) : Grey(230)); };
  const Color clear{0, 0, 0, 0};
  struct Case {
    const char* name;
    std::string bytes;
    Format format;
    Color tl, tr, bl, br;
    int tolerance;
  } cases[] = {
      {"png rgba", EncodeTestPng(w, h, PngKind::RGBA, Quadrants(w, h, halfBlue)), Format::PNG, kRed, kGreen, kBlue,
       halfBlue, 1},
      {"png grey", EncodeTestPng(w, h, PngKind::Grey, greys), Format::PNG, Grey(30), Grey(90), Grey(160), Grey(230), 0},
      {"png palette with a transparent entry", EncodeTestPng(w, h, PngKind::Palette, Quadrants(w, h, clear)),
       Format::PNG, kRed, kGreen, kBlue, clear, 0},
      {"png 16-bit", EncodeTestPng(w, h, PngKind::RGB16, Quadrants(w, h)), Format::PNG, kRed, kGreen, kBlue, kWhite, 0},
      {"png interlaced", EncodeTestPng(w, h, PngKind::Interlaced, Quadrants(w, h)), Format::PNG, kRed, kGreen, kBlue,
       kWhite, 0},
      {"jpeg", EncodeTestJpeg(w, h, Quadrants(w, h)), Format::JPEG, kRed, kGreen, kBlue, kWhite, 12},
      {"gif, first of two frames", EncodeTestGif(w, h, [](int x, int y) { return (y >= 15) * 2 + (x >= 20); }),
       Format::GIF, kRed, kGreen, kBlue, kWhite, 0},
  };
  for (const auto& c : cases) {
    auto info = Probe(c.bytes, kMax);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(info) << c.name << ": " << info.error().Text();
    EXPECT_EQ(info->format, c.format) << c.name;
    auto img = Decode(c.bytes, kMax);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    ASSERT_EQ(img->width, w) << c.name;
    ASSERT_EQ(img->height, h) << c.name;
    ExpectNear(PixelAt(*img, 10, 7), c.tl, c.tolerance, std::string(c.name) + " top left");
    ExpectNear(PixelAt(*img, 30, 7), c.tr, c.tolerance, std::string(c.name) + " top right");
    ExpectNear(PixelAt(*img, 10, 22), c.bl, c.tolerance, std::string(c.name) + " bottom left");
    ExpectNear(PixelAt(*img, 30, 22), c.br, c.tolerance, std::string(c.name) + " bottom right");
  }
}

// The fixture has 100 * 10 = 1000 pixels, so limits of 1000 and 999 pin the check as inclusive.
// Input cut right after a valid signature must be reported as a bad header, not as an unknown
// format.
TEST(ImageDecode, HeaderDecidesBeforeAnyPixels) {
  std::string png = EncodeTestPng(100, 10, PngKind::RGB, Quadrants(100, 10));
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t maxPixels;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"exactly the limit", png, 1000, nullptr},
      {"one pixel over", png, 999, "image too large"},
      {"empty", "", kMax, "unknown image format"},
      {"text", "hello, this is not a picture\n", kMax, "unknown image format"},
      {"bmp", TestBmp(), kMax, "unknown image format"},
      {"png signature alone", png.substr(0, 8), kMax, "invalid image header"},
      {"jpeg start alone", "\xFF\xD8\xFF", kMax, "invalid image header"},
  };
  // Probe and Decode run on the same bytes and must agree on acceptance and on the exact error
  // text.
  for (const auto& c : cases) {
    auto info = Probe(c.bytes, c.maxPixels);
    auto img = Decode(c.bytes, c.maxPixels);
    if (c.error == nullptr) {
      EXPECT_TRUE(info && img) << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().Text(), c.error) << c.name;
      EXPECT_TRUE(info.error().Is(base::ErrorKind::Invalid)) << c.name;
      ASSERT_FALSE(img) << c.name;
      EXPECT_EQ(img.error().Text(), c.error) << c.name;
    }
  }
}

TEST(ImageDecode, DamagedDataIsAnErrorNotAPicture) {
  std::string png = EncodeTestPng(64, 64, PngKind::RGB, Quadrants(64, 64));
  std::string jpeg = EncodeTestJpeg(64, 64, Quadrants(64, 64));
  std::string gif = EncodeTestGif(64, 64, [](int x, int y) { return (x + y) % 4; });
  // Takes the bytes by value, so the intact fixture stays available for the next case.
  auto flip = [](std::string s, size_t at, int bit) {
    s[at] ^= static_cast<char>(1 << bit);
    return s;
  };
  size_t idat = png.find("IDAT");
  size_t sos = jpeg.find("\xFF\xDA");
  // The offsets below are computed from these positions. If a search failed, npos + 10 would wrap
  // to 9 and the case would damage the PNG header instead of the IDAT data.
  ASSERT_NE(idat, std::string::npos);
  ASSERT_NE(sos, std::string::npos);
  // The offsets follow the file layouts. PNG: 8 signature bytes, 8 of length and type and 13 of
  // IHDR data put the checksum at 29, and the IEND chunk is the last 12 bytes. JPEG: 5 bytes past
  // the start of the FF C4 marker is the count of 1-bit codes, and flipping bit 4 changes it by
  // 16, more than such a table can hold. GIF: 13 header bytes, 12 of colour table and 8 of graphic
  // control put the separator at 33, so a cut at 30 falls before the first frame.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png: header checksum", flip(png, 29, 0)},
      {"png: compressed data", flip(png, idat + 10, 2)},
      {"png: ends before IEND", png.substr(0, png.size() - 12)},
      {"png: ends inside IDAT", png.substr(0, idat + 20)},
      {"jpeg: ends inside the scan", jpeg.substr(0, sos + (jpeg.size() - sos) / 2)},
      {"jpeg: ends before the end marker", jpeg.substr(0, jpeg.size() - 2)},
      {"jpeg: damaged Huffman table", flip(jpeg, jpeg.find("\xFF\xC4") + 5, 4)},
      {"gif: ends inside the first frame", gif.substr(0, gif.size() / 3)},
      {"gif: ends before the first frame", gif.substr(0, 30)},
      {"gif: image separator damaged", flip(gif, gif.find(',', 13 + 12 + 8), 0)},
  };
  for (const auto& c : cases) {
    auto img = Decode(c.bytes, kMax);
    ASSERT_FALSE(img) << c.name;
    // A table that comes before the frame header is damage found while
    // reading the header.
    EXPECT_TRUE(img.error().Text().starts_with("invalid image data: ") || img.error().Text() == "invalid image header")
        << c.name << ": " << img.error().Text();
    EXPECT_TRUE(img.error().Is(base::ErrorKind::Invalid)) << c.name;
  }
}

TEST(ImageDecode, EverySingleBitFlipDecodesWholeOrFails) {
  // Formats without checksums may still decode a damaged file; what must
  // never happen is a crash, a wrong size or an unexplained failure.
  std::string files[] = {
      EncodeTestPng(16, 12, PngKind::RGBA, Quadrants(16, 12, Color{9, 9, 9, 99})),
      EncodeTestJpeg(16, 12, Quadrants(16, 12)),
      EncodeTestGif(16, 12, [](int x, int y) { return (x * 3 + y) % 4; }),
  };
  // Every bit of every file gets its own decode, eight per byte, which is why the fixtures are
  // only 16x12.
  for (const std::string& file : files) {
    for (size_t at = 0; at < file.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string bytes = file;
        bytes[at] ^= static_cast<char>(1 << bit);
        auto img = Decode(bytes, kMax);
        if (img) {
          // Starting the product with a size_t keeps the multiplication out of int, since a
          // flipped header bit can declare a far larger picture.
          ASSERT_EQ(img->pix.size(), size_t{4} * img->width * img->height);
          continue;
        }
        const std::string& e = img.error().Text();
        // The flip may land in the signature, the size fields or the data, so any of the four
        // messages is legitimate. Setting bit 30 of the PNG width, for example, declares over a
        // billion columns, far beyond kMax.
        ASSERT_TRUE(e.starts_with("invalid image data: ") || e == "invalid image header" ||
                    e == "unknown image format" || e == "image too large")
            << e;
      }
    }
  }
}

// A flat picture stays flat only if the kernel weights for each output pixel sum to one, including
// at the borders where part of the kernel has no source pixels. The sizes mix enlarging one axis
// with shrinking the other, and include the unchanged 7x5.
TEST(ImageResize, SolidColourStaysExactAtEverySize) {
  const Color c{200, 30, 90, 255};
  Image src = Filled(7, 5, c);
  for (auto [w, h] : {std::pair{300, 2}, {1, 1}, {1, 400}, {3, 3}, {7, 5}}) {
    Image out = Resize(src, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(PixelAt(out, x, y), c) << w << "x" << h << " at " << x << "," << y;
  }
  Image zero = Resize(src, 0, -3);
  EXPECT_EQ(zero.width, 1);
  EXPECT_EQ(zero.height, 1);
}

TEST(ImageResize, CubicKernelOvershootsAStep) {
  // A linear or box filter stays within [64, 192]; Catmull-Rom rings.
  Image step = Filled(4, 1, Grey(64));
  // Writes only R, G and B and leaves alpha at 255, so the row is 64, 64, 192, 192 and its
  // premultiplied bytes equal the straight ones.
  for (int x = 2; x < 4; ++x) std::fill_n(step.At(x, 0), 3, uint8_t{192});
  Image out = Resize(step, 16, 1);
  int lo = 255, hi = 0;
  // Red stands for all three channels because the row is grey. Between the two 64s, at t = 0.875,
  // the next pixel's weight is (t^3 - t^2) / 2, about -0.048, which gives 64 - 0.048 * 128, or
  // about 58.
  for (int x = 0; x < 16; ++x) lo = std::min<int>(lo, out.At(x, 0)[0]), hi = std::max<int>(hi, out.At(x, 0)[0]);
  EXPECT_LT(lo, 64);
  EXPECT_GT(hi, 192);
}

TEST(ImageResize, TransparentPixelsDoNotBleed) {
  // Opaque red beside fully transparent green: scaled and drawn on white,
  // every pixel is a mix of red and white only (green equals blue).
  std::string png = EncodeTestPng(40, 8, PngKind::RGBA, [](int x, int) { return x < 20 ? kRed : Color{0, 255, 0, 0}; });
  auto src = Decode(png, kMax);
  ASSERT_TRUE(src);
  // One width shrinks the 40 columns and the other enlarges them, so both directions blend across
  // the red edge.
  for (int w : {17, 73}) {
    Image canvas = Filled(w, 8, kWhite);
    // Premultiplied red with alpha a is (a, 0, 0, a), so over white it gives red a + (255 - a) =
    // 255 and green = blue = 255 - a. Scaling straight colours would mix in the hidden green and
    // push green above blue.
    DrawOver(canvas, Resize(*src, w, 8), 0, 0);
    for (int x = 0; x < w; ++x) {
      Color p = PixelAt(canvas, x, 4);
      ASSERT_EQ(p.a, 255);
      ASSERT_EQ(p.g, p.b) << "width " << w << " x " << x;
      ASSERT_EQ(p.r, 255) << "width " << w << " x " << x;
    }
  }
}

TEST(ImageDraw, SourceOverWithClipping) {
  Image dst = Filled(10, 10, kWhite);
  Image src = Filled(4, 4, Color{255, 0, 0, 128});
  DrawOver(dst, src, -2, 8);  // only its 2x2 top-right corner lands, at (0..1, 8..9)
  // Half-transparent red is stored as (128, 0, 0, 128). Over white that gives red 128 + 127 = 255
  // and green and blue 127.
  ExpectNear(PixelAt(dst, 0, 8), Color{255, 127, 127, 255}, 1, "covered");
  ExpectNear(PixelAt(dst, 1, 9), Color{255, 127, 127, 255}, 1, "covered");
  EXPECT_EQ(PixelAt(dst, 2, 8), kWhite);
  EXPECT_EQ(PixelAt(dst, 0, 7), kWhite);
  Image opaque = Filled(3, 3, kBlue);
  // Covers x 8..10 and y -1..1, so only (8..9, 0..1) lands. Together with the first draw this
  // clips at all four edges.
  DrawOver(dst, opaque, 8, -1);
  EXPECT_EQ(PixelAt(dst, 9, 0), kBlue);
  EXPECT_EQ(PixelAt(dst, 9, 1), kBlue);
  EXPECT_EQ(PixelAt(dst, 9, 2), kWhite);
  EXPECT_EQ(PixelAt(dst, 7, 0), kWhite);
}

// Owns a fresh temporary directory for the life of the object and deletes it with its contents at
// scope exit, also when an ASSERT returns early from the test.
struct ScratchFile {
  std::string dir;
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvimage.XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer,
    // and dir then holds the real name.
    if (::mkdtemp(dir.data()) == nullptr) dir.clear();
  }
  ~ScratchFile() {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(dir, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before another process opens it by the returned path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST(ImageEncode, PngRoundTripsAtBestCompression) {
  ScratchFile scratch;
  const Color halfBlue{0, 0, 255, 128};
  struct Case {
    const char* name;
    Image img;
    uint8_t colorType;  // IHDR: 2 RGB, 6 RGBA
  } cases[] = {
      {"opaque", *Decode(EncodeTestPng(33, 7, PngKind::RGB, Quadrants(33, 7)), kMax), 2},
      {"with alpha", *Decode(EncodeTestPng(33, 7, PngKind::RGBA, Quadrants(33, 7, halfBlue)), kMax), 6},
      {"one pixel", Filled(1, 1, kGreen), 2},
  };
  for (const auto& c : cases) {
    auto png = EncodePNG(c.img);
    ASSERT_TRUE(png) << c.name;
    // Offset 25 is the IHDR colour type: 8 signature bytes, 8 of chunk length and type, 4 of
    // width, 4 of height and 1 of bit depth come before it.
    EXPECT_EQ(static_cast<uint8_t>((*png)[25]), c.colorType) << c.name;
    // zlib header of the first IDAT: FLEVEL 3 is the best compression level.
    size_t idat = png->find("IDAT");
    ASSERT_NE(idat, std::string::npos) << c.name;
    // The chunk data starts 4 bytes after the found type, so idat + 5 is the second zlib header
    // byte, whose top two bits are FLEVEL. 0xDA >> 6 is 3, while the default level's 0x9C gives 2.
    EXPECT_EQ(static_cast<uint8_t>((*png)[idat + 5]) >> 6, 3) << c.name;
    auto back = Decode(*png, kMax);
    ASSERT_TRUE(back) << c.name;
    ASSERT_EQ(back->width, c.img.width);
    ASSERT_EQ(back->height, c.img.height);
    // Exact equality holds even with alpha: half blue is stored as (0, 0, 128, 128), written as
    // straight (0, 0, 255, 128) and premultiplied back to the same bytes.
    for (int y = 0; y < c.img.height; ++y)
      for (int x = 0; x < c.img.width; ++x) ASSERT_EQ(PixelAt(*back, x, y), PixelAt(c.img, x, y)) << c.name;
    std::string path = scratch.Write(std::string(c.name) + ".png", *png);
    // The quotes are needed because case names such as "with alpha" contain spaces. pngcheck must
    // be installed, as the shell's non-zero status for a missing command fails the test too.
    EXPECT_EQ(std::system(("pngcheck -q '" + path + "' >/dev/null").c_str()), 0) << c.name;
  }
}

}  // namespace
}  // namespace platform::image
