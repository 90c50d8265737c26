// Test pictures made by the tests themselves: PNG in the colour types and
// layouts libpng can write, JPEG through stb_image_write, and GIF89a written
// byte by byte (two frames, so that reading the first one is checked).
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "platform/image/image.h"

namespace kvimgtest {

using platform::image::Color;
using PixelFn = std::function<Color(int x, int y)>;

inline constexpr Color kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255},
    kBlack{0, 0, 0, 255};

// Four quadrants: red top left, green top right, blue bottom left, the given
// colour bottom right (a side of 1 has only the first half). Samples at
// quadrant centres show orientation and channel order.
inline Color QuadrantColor(int w, int h, int x, int y, Color bottomRight = kWhite) {
  bool right = w > 1 && x >= w / 2, bottom = h > 1 && y >= h / 2;
  if (!bottom) return right ? kGreen : kRed;
  return right ? bottomRight : kBlue;
}
inline PixelFn Quadrants(int w, int h, Color bottomRight = kWhite) {
  return [=](int x, int y) { return QuadrantColor(w, h, x, y, bottomRight); };
}

enum class PngKind { RGBA, RGB, Grey, Palette, RGB16, Interlaced };

// libpng's error path ends the test process: fixtures are always valid.
inline std::string EncodeTestPng(int w, int h, PngKind kind, const PixelFn& px) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), n);
      },
      [](png_structp) {});
  int colorType = PNG_COLOR_TYPE_RGB, depth = 8, channels = 3;
  std::vector<Color> palette;
  auto paletteIndex = [&](Color c) {
    for (size_t i = 0; i < palette.size(); ++i)
      if (palette[i] == c) return static_cast<uint8_t>(i);
    palette.push_back(c);
    if (palette.size() > 256) std::abort();
    return static_cast<uint8_t>(palette.size() - 1);
  };
  switch (kind) {
    case PngKind::RGBA:
      colorType = PNG_COLOR_TYPE_RGBA, channels = 4;
      break;
    case PngKind::Grey:
      colorType = PNG_COLOR_TYPE_GRAY, channels = 1;
      break;
    case PngKind::Palette:
      colorType = PNG_COLOR_TYPE_PALETTE, channels = 1;
      break;
    case PngKind::RGB16:
      depth = 16, channels = 6;
      break;
    default:
      break;
  }
  std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(static_cast<size_t>(w) * channels));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Color c = px(x, y);
      uint8_t* q = rows[y].data() + static_cast<size_t>(x) * channels;
      switch (kind) {
        case PngKind::RGBA:
          q[0] = c.r, q[1] = c.g, q[2] = c.b, q[3] = c.a;
          break;
        case PngKind::Grey:
          q[0] = c.r;
          break;
        case PngKind::Palette:
          q[0] = paletteIndex(c);
          break;
        case PngKind::RGB16:
          for (int i = 0; i < 3; ++i) q[2 * i] = q[2 * i + 1] = (&c.r)[i];  // v * 257
          break;
        default:
          q[0] = c.r, q[1] = c.g, q[2] = c.b;
          break;
      }
    }
  }
  png_set_IHDR(png, info, w, h, depth, colorType,
               kind == PngKind::Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (kind == PngKind::Palette) {
    std::vector<png_color> plte;
    std::vector<png_byte> trns;
    for (Color c : palette) {
      plte.push_back(png_color{c.r, c.g, c.b});
      trns.push_back(c.a);
    }
    png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  }
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::string EncodeTestJpeg(int w, int h, const PixelFn& px, int quality = 95) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Color c = px(x, y);
      uint8_t* q = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      q[0] = c.r, q[1] = c.g, q[2] = c.b;
    }
  std::string out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); }, &out,
      w, h, 3, rgb.data(), quality);
  return out;
}

// A GIF89a of two frames over a four-colour table (red, green, blue, white):
// the first frame is frame1(x, y) as a colour index, the second is all white.
// Codes stay 3 bits wide: a clear code follows every two literals, so no
// table entry past 7 is ever made.
inline std::string EncodeTestGif(int w, int h, const std::function<int(int, int)>& frame1) {
  std::string g = "GIF89a";
  auto u16 = [&](int v) { g += static_cast<char>(v & 0xFF), g += static_cast<char>(v >> 8 & 0xFF); };
  u16(w), u16(h);
  g += '\xF1', g += '\0', g += '\0';  // global table of 4 entries, background 0
  g += std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  auto frame = [&](const std::function<int(int, int)>& index) {
    g += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // graphic control: 0.1 s, no transparency
    g += ',';
    u16(0), u16(0), u16(w), u16(h);
    g += '\0';
    g += '\x02';  // minimum code size
    std::string data;
    uint32_t acc = 0;
    int bits = 0, literals = 0;
    auto put = [&](int code) {
      acc |= static_cast<uint32_t>(code) << bits;
      for (bits += 3; bits >= 8; bits -= 8, acc >>= 8) data += static_cast<char>(acc & 0xFF);
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (literals++ % 2 == 0) put(4);
        put(index(x, y));
      }
    put(5);
    if (bits > 0) data += static_cast<char>(acc & 0xFF);
    for (size_t at = 0; at < data.size(); at += 255) {
      std::string block = data.substr(at, 255);
      g += static_cast<char>(block.size());
      g += block;
    }
    g += '\0';
  };
  frame(frame1);
  frame([](int, int) { return 3; });
  g += ';';
  return g;
}

// A 2x2 24-bit BMP: a format the decoder library knows but we do not accept.
inline std::string TestBmp() {
  std::string b = "BM";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  auto u16 = [&](uint16_t v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>(v >> 8); };
  u32(70), u32(0), u32(54);
  u32(40), u32(2), u32(2), u16(1), u16(24), u32(0), u32(16), u32(2835), u32(2835), u32(0), u32(0);
  b += std::string(16, '\x7F');
  return b;
}

}  // namespace kvimgtest
