/*
 * Turns PNG, JPEG and GIF data into 8-bit RGBA images with premultiplied alpha, and fills, scales,
 * overlays and encodes such images. Decode has Probe recognise the format and hold the header's
 * size against the pixel limit before a pixel buffer is allocated; the decoder for that format
 * then fills an image with straight alpha, which Decode premultiplies in place. Resize and
 * DrawOver rely on no colour being above its alpha. EncodePNG divides the alpha out again, because
 * PNG stores straight colours.
 */
#include "platform/image/image.h"

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

// stb decodes GIF (the first frame) and does the Catmull-Rom scaling; both are
// compiled here with internal linkage. PNG and JPEG go through libpng and
// libjpeg-turbo, which verify checksums and reject corrupt data.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace platform::image {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Goes through uint8_t because char may be signed: 0x89 would turn negative and spoil shifts and
// comparisons. There is no bounds check, so callers test the size first.
uint8_t Byte(std::string_view d, size_t at) { return static_cast<uint8_t>(d[at]); }

// Each byte is widened before the shift, as a plain int would overflow for a top byte of 0x80 or
// more. Bytes 00 00 01 2C give 300.
uint32_t Be32(std::string_view d, size_t at) {
  return uint32_t{Byte(d, at)} << 24 | uint32_t{Byte(d, at + 1)} << 16 | uint32_t{Byte(d, at + 2)} << 8 |
         uint32_t{Byte(d, at + 3)};
}

// Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 255
// leaves the colour as it is, alpha 0 gives 0.
uint8_t Premultiply(uint8_t c, uint8_t a) { return static_cast<uint8_t>((unsigned{c} * a + 127) / 255); }

// Undoes Premultiply up to rounding: 100 at alpha 128 gives 25564 / 128 = 199, not the original
// 200. Alpha 0 would divide by zero, and the cap covers a colour above its alpha.
uint8_t Unpremultiply(uint8_t c, uint8_t a) {
  if (a == 0) return 0;
  return static_cast<uint8_t>(std::min(255u, (unsigned{c} * 255 + a / 2u) / a));
}

// ---- libpng: errors arrive by longjmp, so the frames that call setjmp hold
// nothing with a destructor.

struct PngState {
  std::string_view in;         // reading: what is left
  std::string* out = nullptr;  // writing
  bool sinkFailed = false;
  // A fixed array, so that the text outlives the jump without any allocation; longer messages are
  // cut.
  char message[128] = "";
};

// libpng requires that an error handler does not return. The jump lands at the latest setjmp on
// this png, so the message has to be stored before it.
void PngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  png_longjmp(png, 1);
}

// Without a handler of its own, libpng would print warnings to stderr.
void PngWarning(png_structp, png_const_charp) {}

// libpng expects exactly n bytes. png_error does not return, so the copy below cannot read past
// the input.
void PngRead(png_structp png, png_bytep data, size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  if (n > st->in.size()) png_error(png, "truncated file");
  std::memcpy(data, st->in.data(), n);
  st->in.remove_prefix(n);
}

bool PngReadHeader(png_structp png, png_infop info) {
  // Returns 0 when set up and non-zero when PngError jumps back here, so any libpng error below
  // ends as false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  // Everything arrives as 8-bit RGBA.
  png_set_expand(png);
  // These conversions must be requested after png_read_info and before png_read_update_info, which
  // works out the final row size. The 0xFF filler applies only to images that have no alpha after
  // the expansion.
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The caller allots width * 4 bytes per row; any other layout would write beyond them or leave
  // gaps.
  if (png_get_rowbytes(png, info) != size_t{png_get_image_width(png, info)} * 4) png_error(png, "unexpected layout");
  return true;
}

bool PngReadRows(png_structp png, png_bytepp rows) {
  // Needs its own setjmp, because the one in PngReadHeader became invalid when that function
  // returned. The row pointers belong to the caller, so a jump skips no destructor here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reads on to the end chunk, so a file cut off after its pixels is refused too.
  png_read_end(png, nullptr);
  return true;
}

Result<Image> DecodePng(std::string_view data, const Info& info) {
  PngState st;
  st.in = data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, PngError, PngWarning);
  if (png == nullptr) throw std::bad_alloc();
  png_infop pinfo = png_create_info_struct(png);
  // Frees both structs on every way out, the throw below included. It lives in this frame, which
  // calls no setjmp, so its destructor runs normally.
  struct Destroy {
    png_structp* p;
    png_infop* i;
    ~Destroy() { png_destroy_read_struct(p, i, nullptr); }
  } destroy{&png, &pinfo};
  if (pinfo == nullptr) throw std::bad_alloc();
  png_set_read_fn(png, &st, PngRead);
  // The caller's pixel limit is the one that counts.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  if (!PngReadHeader(png, pinfo)) return Fail(ErrorKind::Invalid, std::string("invalid image data: ") + st.message);
  if (static_cast<int>(png_get_image_width(png, pinfo)) != info.width ||
      static_cast<int>(png_get_image_height(png, pinfo)) != info.height)
    return Fail(ErrorKind::Invalid, "invalid image header");
  Image img;
  img.width = info.width;
  img.height = info.height;
  img.pix.resize(size_t{4} * info.width * info.height);
  std::vector<png_bytep> rows(info.height);
  // The rows point straight into img.pix, which therefore must not be resized until they are read.
  for (int y = 0; y < info.height; ++y) rows[y] = img.At(0, y);
  if (!PngReadRows(png, rows.data())) return Fail(ErrorKind::Invalid, std::string("invalid image data: ") + st.message);
  return img;
}

// ---- libjpeg-turbo

using TjHandle = std::unique_ptr<void, int (*)(tjhandle)>;

TjHandle NewJpegDecoder() {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) throw std::bad_alloc();
  return TjHandle(h, tjDestroy);
}

// JPEG has no alpha, so TJPF_RGBA fills it with 255. Pitch 0 means tightly packed rows, and
// TJFLAG_LIMITSCANS bounds the work a small progressive file can cause. The error text is copied
// while the handle still exists.
Result<Image> DecodeJpeg(std::string_view data, const Info& info) {
  TjHandle tj = NewJpegDecoder();
  Image img;
  img.width = info.width;
  img.height = info.height;
  img.pix.resize(size_t{4} * info.width * info.height);
  // A warning means damaged data: stop rather than show a grey remainder.
  if (tjDecompress2(tj.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), img.pix.data(),
                    info.width, 0, info.height, TJPF_RGBA, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
    return Fail(ErrorKind::Invalid, std::string("invalid image data: ") + tjGetErrorStr2(tj.get()));
  return img;
}

// ---- GIF

// The decoder pads a short file with zeros; a file that ends before the first
// frame's data does must not pass as a picture.
bool GifFirstFrameComplete(std::string_view d) {
  // Bit 7 says that a colour table follows; the low three bits n give 2^(n+1) entries of 3 bytes.
  // For n = 7 that is 3 << 8 = 768 bytes.
  auto skipTable = [&](size_t& at, uint8_t flags) {
    if (flags & 0x80) at += size_t{3} << ((flags & 7) + 1);
  };
  // Each sub-block is a length byte and that many data bytes; length 0 ends the chain. A length
  // reaching past the end moves at beyond the data, which ends the loop with false.
  auto skipBlocks = [&](size_t& at) {
    while (at < d.size()) {
      uint8_t n = Byte(d, at++);
      if (n == 0) return true;
      at += n;
    }
    return false;
  };
  // 6 bytes of signature and 7 of screen descriptor, whose flags are at offset 10. Probe has
  // already made sure of these 13 bytes.
  size_t at = 13;
  skipTable(at, Byte(d, 10));
  while (at < d.size()) {
    uint8_t kind = Byte(d, at++);
    if (kind == 0x21) {  // extension: label, then sub-blocks
      if (++at > d.size() || !skipBlocks(at)) return false;
    } else if (kind == 0x2C) {  // image: descriptor, table, code size, sub-blocks
      // The descriptor is 9 bytes after the 0x2C mark, with its flags in the last one.
      if (at + 9 > d.size()) return false;
      uint8_t flags = Byte(d, at + 8);
      at += 9;
      skipTable(at, flags);
      // The increment steps over the LZW code size byte before the image's sub-blocks.
      return ++at <= d.size() && skipBlocks(at);
    } else {
      return true;  // the decoder names what is wrong
    }
  }
  return false;
}

Result<Image> DecodeGif(std::string_view data, const Info& info) {
  if (!GifFirstFrameComplete(data)) return Fail(ErrorKind::Invalid, "invalid image data: truncated file");
  int w = 0, h = 0, comp = 0;
  // The length fits an int because Decode refuses more than INT_MAX bytes. The final 4 asks for
  // RGBA whatever the file holds.
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()), &w,
                                      &h, &comp, 4);
  if (px == nullptr) return Fail(ErrorKind::Invalid, std::string("invalid image data: ") + stbi_failure_reason());
  // Takes over the buffer, so it is freed on the size mismatch and also if the copy into img.pix
  // throws.
  std::unique_ptr<stbi_uc, void (*)(void*)> own(px, stbi_image_free);
  if (w != info.width || h != info.height) return Fail(ErrorKind::Invalid, "invalid image header");
  Image img;
  img.width = w;
  img.height = h;
  img.pix.assign(px, px + size_t{4} * w * h);
  return img;
}

// ---- PNG encoding

void PngWrite(png_structp png, png_bytep data, size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  // A C++ exception must not travel through libpng's C frames, so a failed append is only noted
  // here. png_error is called after the catch block has ended, because jumping out of a handler
  // would skip the release of the exception.
  try {
    st->out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    st->sinkFailed = true;
  }
  if (st->sinkFailed) png_error(png, "out of memory");
}

// A string needs no flushing, but with a null pointer here libpng may fall back to its default,
// which treats the io pointer as a FILE.
void PngFlush(png_structp) {}

bool WritePng(PngState& st, int width, int height, bool alpha, png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, PngError, PngWarning);
  if (png == nullptr) {
    std::snprintf(st.message, sizeof st.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Set once both structs exist. Neither pointer changes afterwards, so both still hold their
  // values after a jump and one clean-up serves both failures.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &st, PngWrite, PngFlush);
  png_set_compression_level(png, Z_BEST_COMPRESSION);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Sizes below 1 are raised to 1, so the image has at least one pixel. Red 255 at alpha 128 is
// stored as 128.
Image Filled(int width, int height, Color c) {
  Image img;
  img.width = std::max(1, width);
  img.height = std::max(1, height);
  img.pix.resize(static_cast<size_t>(img.width) * img.height * 4);
  const uint8_t px[4] = {Premultiply(c.r, c.a), Premultiply(c.g, c.a), Premultiply(c.b, c.a), c.a};
  for (size_t i = 0; i < img.pix.size(); i += 4) std::memcpy(&img.pix[i], px, 4);
  return img;
}

// Gives the straight colour back, with the precision that premultiplying left: red 100 at alpha 1
// was stored as 0 and stays 0. x and y go to At unchecked.
Color PixelAt(const Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return Color{Unpremultiply(p[0], p[3]), Unpremultiply(p[1], p[3]), Unpremultiply(p[2], p[3]), p[3]};
}

std::optional<Format> Sniff(std::string_view d) {
  if (d.starts_with(kPngSignature)) return Format::PNG;
  if (d.size() >= 3 && static_cast<uint8_t>(d[0]) == 0xFF && static_cast<uint8_t>(d[1]) == 0xD8 &&
      static_cast<uint8_t>(d[2]) == 0xFF)
    return Format::JPEG;
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return Format::GIF;
  return std::nullopt;
}

Result<Info> Probe(std::string_view data, uint64_t maxPixels) {
  std::optional<Format> format = Sniff(data);
  if (!format) return Fail(ErrorKind::Invalid, "unknown image format");
  int64_t w = 0, h = 0;
  switch (*format) {
    case Format::PNG:
      // IHDR comes first: length 13, type, width, height.
      if (data.size() < 33 || Be32(data, 8) != 13 || data.substr(12, 4) != "IHDR")
        return Fail(ErrorKind::Invalid, "invalid image header");
      // The offsets follow from 8 bytes of signature, 4 of length and 4 of type. The values are
      // unsigned 32-bit, so the next line refuses those that would not fit the int fields of Info.
      w = Be32(data, 16), h = Be32(data, 20);
      if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return Fail(ErrorKind::Invalid, "invalid image header");
      break;
    case Format::JPEG: {
      TjHandle tj = NewJpegDecoder();
      int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
      if (tjDecompressHeader3(tj.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), &jw, &jh,
                              &subsamp, &colorspace) != 0)
        return Fail(ErrorKind::Invalid, "invalid image header");
      w = jw, h = jh;
      break;
    }
    case Format::GIF:
      // The logical screen, which the first frame is drawn on.
      if (data.size() < 13) return Fail(ErrorKind::Invalid, "invalid image header");
      // GIF stores the low byte first: 2C 01 is 0x2C + 256 = 300.
      w = Byte(data, 6) | Byte(data, 7) << 8, h = Byte(data, 8) | Byte(data, 9) << 8;
      break;
  }
  if (w <= 0 || h <= 0) return Fail(ErrorKind::Invalid, "invalid image header");
  // Multiplied in 64 bits, where two sides below 2^31 cannot overflow. An image of exactly
  // maxPixels passes.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > maxPixels)
    return Fail(ErrorKind::Invalid, "image too large");
  return Info{*format, static_cast<int>(w), static_cast<int>(h)};
}

Result<Image> Decode(std::string_view data, uint64_t maxPixels) {
  auto info = Probe(data, maxPixels);
  if (!info) return std::unexpected(info.error());
  if (data.size() > INT_MAX) return Fail(ErrorKind::Invalid, "image too large");
  Result<Image> img;
  switch (info->format) {
    case Format::PNG:
      img = DecodePng(data, *info);
      break;
    case Format::JPEG:
      img = DecodeJpeg(data, *info);
      break;
    case Format::GIF:
      img = DecodeGif(data, *info);
      break;
  }
  if (!img) return img;
  for (size_t i = 0; i < img->pix.size(); i += 4) {
    uint8_t a = img->pix[i + 3];
    // Opaque pixels would come out unchanged, so they are skipped.
    if (a == 255) continue;
    for (size_t c = 0; c < 3; ++c) img->pix[i + c] = Premultiply(img->pix[i + c], a);
  }
  return img;
}

Image Resize(const Image& src, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  // The same size returns a plain copy, without any filtering.
  if (src.width == width && src.height == height) return src;
  Image out;
  out.width = width;
  out.height = height;
  out.pix.assign(static_cast<size_t>(width) * height * 4, 0);
  // An empty source gives a fully transparent image of the requested size.
  if (src.width <= 0 || src.height <= 0) return out;
  if (!stbir_resize_uint8_generic(src.pix.data(), src.width, src.height, src.width * 4, out.pix.data(), width, height,
                                  width * 4, 4, 3, STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr))
    throw std::bad_alloc();
  // The kernel overshoots at sharp edges; a colour above its alpha is not a
  // premultiplied colour at all.
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    // DrawOver depends on this cap: red 104 at alpha 100 over a red of 255 would add up to 104 +
    // 155 = 259 and wrap to 3.
    uint8_t a = out.pix[i + 3];
    for (size_t c = 0; c < 3; ++c) out.pix[i + c] = std::min(out.pix[i + c], a);
  }
  return out;
}

void DrawOver(Image& dst, const Image& src, int x, int y) {
  // Clips to the overlap, so x and y may be negative: at x = -3 drawing starts in column 0 with
  // source column 3. Without an overlap the loops do not run.
  int x0 = std::max(0, x), y0 = std::max(0, y);
  int x1 = std::min(dst.width, x + src.width), y1 = std::min(dst.height, y + src.height);
  for (int dy = y0; dy < y1; ++dy) {
    for (int dx = x0; dx < x1; ++dx) {
      const uint8_t* s = src.At(dx - x, dy - y);
      uint8_t* d = dst.At(dx, dy);
      unsigned keep = 255u - s[3];
      // Source over destination, alpha included. Source 100 at alpha 128 over 200 keeps 127 / 255
      // of the latter: 100 + 100 = 200. With premultiplied input the sum stays within 255.
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + (d[c] * keep + 127) / 255);
    }
  }
}

Result<std::string> EncodePNG(const Image& img) {
  if (img.width <= 0 || img.height <= 0) return Fail(ErrorKind::Internal, "png: invalid image size");
  bool alpha = false;
  // Stops at the first pixel that is not opaque; a fully opaque image is written as RGB without an
  // alpha channel.
  for (size_t i = 3; i < img.pix.size() && !alpha; i += 4) alpha = img.pix[i] != 255;
  const size_t channels = alpha ? 4 : 3;
  const size_t stride = static_cast<size_t>(img.width) * channels;
  // A separate copy, since the pixels change their channel count or lose the premultiplication
  // while img stays untouched.
  std::vector<uint8_t> buf(stride * img.height);
  std::vector<png_bytep> rows(img.height);
  for (int y = 0; y < img.height; ++y) {
    uint8_t* row = buf.data() + stride * y;
    rows[y] = row;
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = img.At(x, y);
      uint8_t* q = row + static_cast<size_t>(x) * channels;
      if (alpha) {
        for (int c = 0; c < 3; ++c) q[c] = Unpremultiply(p[c], p[3]);
        q[3] = p[3];
      } else {
        std::memcpy(q, p, 3);
      }
    }
  }
  // The string lives in this frame and not in WritePng, where a jump could skip its destructor.
  std::string out;
  PngState st;
  st.out = &out;
  if (!WritePng(st, img.width, img.height, alpha, rows.data()))
    return Fail(ErrorKind::Internal, std::string("png: ") + st.message);
  return out;
}

}  // namespace platform::image
