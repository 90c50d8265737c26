// Raster images: decoding of PNG, JPEG and GIF (first frame), Catmull-Rom
// scaling, source-over drawing and PNG encoding.
//
// Decoding trusts nothing in the file: the size is read from the header and
// checked before any pixel buffer exists, checksums are verified, and a file
// that ends early or holds damaged data is an error, never a partial picture.
//
// Pixels are 8-bit RGBA with premultiplied alpha, so that scaling and drawing
// never bleed the colour of transparent pixels into their neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::image {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // rows of width * 4 bytes: R, G, B, A (premultiplied)

  const uint8_t* At(int x, int y) const { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  uint8_t* At(int x, int y) { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;  // straight (not premultiplied) alpha
  friend bool operator==(const Color&, const Color&) = default;
};

// A width x height image filled with one colour (sides below 1 become 1).
Image Filled(int width, int height, Color c);

// The pixel at (x, y) with its alpha undone.
Color PixelAt(const Image& img, int x, int y);

enum class Format { PNG, JPEG, GIF };

struct Info {
  Format format = Format::PNG;
  int width = 0;
  int height = 0;
};

// The format from the first bytes alone (a few bytes suffice); nullopt for
// anything else.
std::optional<Format> Sniff(std::string_view firstBytes);

// The format from the first bytes and the size from the header, without
// decoding any pixels. Errors (kind Invalid): "unknown image format", "image
// too large" (more than maxPixels pixels), "invalid image header".
platform::base::Result<Info> Probe(std::string_view data, uint64_t maxPixels);

// Probe, then decode. Only PNG, JPEG and GIF (its first frame) are read.
// Decoding errors (kind Invalid) read "invalid image data: <detail>".
platform::base::Result<Image> Decode(std::string_view data, uint64_t maxPixels);

// The whole image scaled to width x height (sides below 1 become 1) with the
// Catmull-Rom kernel, in premultiplied alpha and without gamma conversion.
Image Resize(const Image& src, int width, int height);

// Draws src over dst (source-over) with its top left corner at (x, y); parts
// outside dst are clipped.
void DrawOver(Image& dst, const Image& src, int x, int y);

// PNG at the best zlib compression: RGB when every pixel is opaque, else RGBA
// with straight alpha. Nothing but the image data goes into the file, so the
// same pixels always give the same bytes.
platform::base::Result<std::string> EncodePNG(const Image& img);

}  // namespace platform::image
