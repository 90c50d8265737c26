/*
 * Draws pictures by painting convex shapes over a filled square, later shapes covering earlier
 * ones, and writes them out as PNG files beside SVG icons filled from a template. A shape is a
 * pixel box plus an inside test in eighths of a pixel; Paint runs that test at sixteen points per
 * pixel and blends the colour by the share that hit. GenerateAll draws, encodes and writes one
 * picture after another and stops at the first error text, so files written before a failure stay
 * on disk.
 */
#include "assets/gen/gen_assets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

namespace assetsgen {
namespace {

using platform::image::Color;
using platform::image::Image;

// Shapes are tested at 4 x 4 points per pixel; coordinates are in eighths of
// a pixel so that every sample point is an integer.
constexpr int64_t kUnit = 8;
// Also the divisor of the blend in Paint, so it must change together with the 4 x 4 loops there.
constexpr int kSamples = 16;

// The box only limits which pixels Paint visits, while inside decides the coverage. A box that is
// too small cuts the shape off; one that is too large only costs time.
struct Shape {
  int x0, y0, x1, y1;  // pixels that may be touched: [x0, x1) x [y0, y1)
  std::function<bool(int64_t sx, int64_t sy)> inside;
};

Shape Circle(int64_t cx, int64_t cy, int64_t r) {
  return {static_cast<int>(cx - r - 1), static_cast<int>(cy - r - 1), static_cast<int>(cx + r + 1),
          static_cast<int>(cy + r + 1), [=](int64_t sx, int64_t sy) {
            // rr is the radius in eighths, not its square; the comparison squares both sides to
            // avoid a root.
            int64_t dx = sx - cx * kUnit, dy = sy - cy * kUnit, rr = r * kUnit;
            return dx * dx + dy * dy <= rr * rr;
          }};
}

Shape Ellipse(int64_t cx, int64_t cy, int64_t rx, int64_t ry) {
  return {static_cast<int>(cx - rx - 1), static_cast<int>(cy - ry - 1), static_cast<int>(cx + rx + 1),
          static_cast<int>(cy + ry + 1), [=](int64_t sx, int64_t sy) {
            int64_t dx = sx - cx * kUnit, dy = sy - cy * kUnit, a = rx * kUnit, b = ry * kUnit;
            // The ellipse equation multiplied out by a*a*b*b, so nothing is divided or rounded.
            // The widest avatar body (96 x 78 pixels) gives 768 * 768 * 624 * 624, about 2.3e11,
            // which needs 64 bits.
            return dx * dx * b * b + dy * dy * a * a <= a * a * b * b;
          }};
}

Shape RoundRect(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t r) {
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1),
          [=](int64_t sx, int64_t sy) {
            int64_t l = x0 * kUnit, t = y0 * kUnit, rgt = x1 * kUnit, b = y1 * kUnit, rr = r * kUnit;
            if (sx < l || sx >= rgt || sy < t || sy >= b) return false;
            // The nearest point of the rectangle shrunk by r on each side; the sample is inside
            // when it lies within r of it. With corner (46, 60) and r = 5, sample (369, 481)
            // clamps to (408, 520), and 39 * 39 * 2 = 3042 exceeds 40 * 40, so it is cut off.
            // std::clamp needs 2r to fit into both sides.
            int64_t cx = std::clamp(sx, l + rr, rgt - rr), cy = std::clamp(sy, t + rr, b - rr);
            int64_t dx = sx - cx, dy = sy - cy;
            return dx * dx + dy * dy <= rr * rr;
          }};
}

// Points in clockwise order on screen (y down).
Shape Triangle(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t cx, int64_t cy) {
  auto edge = [](int64_t px, int64_t py, int64_t qx, int64_t qy, int64_t sx, int64_t sy) {
    // Cross product: with y down it is positive to the right of the line from p to q, which is the
    // inner side when the corners run clockwise. In the opposite order the interior would fail the
    // test.
    return (qx - px) * (sy - py) - (qy - py) * (sx - px) >= 0;
  };
  return {static_cast<int>(std::min({ax, bx, cx})), static_cast<int>(std::min({ay, by, cy})),
          static_cast<int>(std::max({ax, bx, cx}) + 1), static_cast<int>(std::max({ay, by, cy}) + 1),
          [=](int64_t sx, int64_t sy) {
            const int64_t u = kUnit;
            return edge(ax * u, ay * u, bx * u, by * u, sx, sy) && edge(bx * u, by * u, cx * u, cy * u, sx, sy) &&
                   edge(cx * u, cy * u, ax * u, ay * u, sx, sy);
          }};
}

// The part of a that lies inside b.
Shape Clip(Shape a, Shape b) {
  // Boxes that do not overlap give x0 >= x1 or y0 >= y1, and Paint then visits no pixel. The
  // overlap of two convex shapes is convex, as Paint requires.
  return {
      std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1),
      [a = std::move(a.inside), b = std::move(b.inside)](int64_t sx, int64_t sy) { return a(sx, sy) && b(sx, sy); }};
}

// Covers each pixel with c in proportion to the samples inside the shape.
void Paint(Image& img, const Shape& s, Color c) {
  // Shapes may reach past the picture: the default user's body is centred at y = 226 with radius
  // 78, so it would end at 304 in a 256-pixel image.
  for (int y = std::max(0, s.y0); y < std::min(img.height, s.y1); ++y) {
    for (int x = std::max(0, s.x0); x < std::min(img.width, s.x1); ++x) {
      // Samples sit at odd eighths, evenly around the pixel's middle: pixel 10 is tested at 81,
      // 83, 85 and 87.
      auto at = [&](int i, int j) { return s.inside(x * kUnit + 2 * i + 1, y * kUnit + 2 * j + 1); };
      // Every shape is convex: when the four outer samples are inside, so
      // are the twelve between them.
      int hits = 0;
      if (at(0, 0) && at(3, 0) && at(0, 3) && at(3, 3)) {
        hits = kSamples;
      } else {
        // Also needed when all four outer samples miss, since a thin tip can still cover inner
        // ones.
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 4; ++i) hits += at(i, j);
      }
      if (hits == 0) continue;
      uint8_t* p = img.At(x, y);
      const uint8_t fg[3] = {c.r, c.g, c.b};
      // Adding 8 rounds to nearest: old 58, new 230 and 4 hits give (58 * 12 + 230 * 4 + 8) / 16 =
      // 101. Alpha is left alone, so an opaque background stays opaque.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((p[k] * (kSamples - hits) + fg[k] * hits + 8) / kSamples);
    }
  }
}

Color Rgb(int r, int g, int b) { return Color{uint8_t(r), uint8_t(g), uint8_t(b), 255}; }

// hue in thousandths of a degree, saturation and value 0..255.
Color Hsv(int64_t hue, int s, int v) {
  // Expects hue within 0..359999. region is the sixth of the colour circle and rem the position in
  // it, scaled to 0..254: hue 137508 gives region 2 and rem 74.
  int64_t region = hue / 60000, rem = (hue % 60000) * 255 / 60000;
  int p = v * (255 - s) / 255;
  int q = static_cast<int>(v * (255 - s * rem / 255) / 255);
  int t = static_cast<int>(v * (255 - s * (255 - rem) / 255) / 255);
  switch (region) {
    case 0:
      return Rgb(v, t, p);
    case 1:
      return Rgb(q, v, p);
    case 2:
      return Rgb(p, v, t);
    case 3:
      return Rgb(p, q, v);
    case 4:
      return Rgb(t, p, v);
    // Region 5, the last sixth, lands here.
    default:
      return Rgb(v, p, q);
  }
}

// Moves a towards b by num/den, rounded to nearest: 64 towards 255 by 3/5 is (64 * 2 + 255 * 3 +
// 2) / 5 = 179.
Color Mix(Color a, Color b, int num, int den) {
  auto m = [&](uint8_t x, uint8_t y) { return static_cast<uint8_t>((x * (den - num) + y * num + den / 2) / den); };
  return Rgb(m(a.r, b.r), m(a.g, b.g), m(a.b, b.b));
}

// Head and shoulders centred at x, the head's centre at headY.
void Person(Image& img, int64_t x, int64_t headY, int64_t headR, int64_t bodyRx, int64_t bodyRy, Color c) {
  Paint(img, Circle(x, headY, headR), c);
  // The offset leaves a small gap under the head: for head radius 44 and bodyRy 78 the centre is
  // 100 + 44 + 70 + 12 = 226, so the body starts at 148 and the head ends at 144.
  Paint(img, Ellipse(x, headY + headR + bodyRy * 9 / 10 + 12, bodyRx, bodyRy), c);
}

std::string WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below sees late write errors as well as a failed
  // open.
  out.close();
  if (!out) return "write " + path.string() + " failed";
  return "";
}

std::string WritePng(const std::filesystem::path& path, const Image& img) {
  auto png = platform::image::EncodePNG(img);
  if (!png) return path.string() + ": " + png.error().Text();
  return WriteFile(path, *png);
}

}  // namespace

Image StockAvatar(int index) {
  // Neighbouring numbers get far-apart hues: steps of the golden angle.
  const int64_t hue = (static_cast<int64_t>(index - 1) * 137508) % 360000;
  // Saturation cycles through three steps and value through four. Index 2 gives hue 137508,
  // saturation 180 and value 220, which Hsv turns into (64, 220, 110). An index below 1 would make
  // the hue negative.
  const Color bg = Hsv(hue, 140 + index % 3 * 20, 200 + index % 4 * 10);
  Image img = platform::image::Filled(256, 256, bg);
  Person(img, 128, 100, 40 + index * 7 % 9, 80 + index * 5 % 17, 78, Mix(bg, Rgb(255, 255, 255), 3, 5));
  return img;
}

Image DefaultUser() {
  Image img = platform::image::Filled(256, 256, Rgb(0xE6, 0xE8, 0xEB));
  Person(img, 128, 100, 44, 88, 78, Rgb(0xB4, 0xBA, 0xC2));
  return img;
}

Image DefaultGroup() {
  const Color bg = Rgb(0xE6, 0xE8, 0xEB);
  Image img = platform::image::Filled(256, 256, bg);
  // Painted back to front: the side figures, then the front one in the background colour with a
  // head 6 pixels larger, then the front one itself.
  for (int x : {66, 190}) Person(img, x, 92, 30, 58, 56, Rgb(0xC9, 0xCE, 0xD5));
  Person(img, 128, 112, 44, 84, 74, bg);  // a gap around the front figure
  Person(img, 128, 112, 38, 76, 70, Rgb(0xAE, 0xB5, 0xBE));
  return img;
}

Image DefaultImage() {
  const Color line = Rgb(0xB4, 0xBB, 0xC4);
  Image img = platform::image::Filled(208, 208, Rgb(0xF0, 0xF2, 0xF5));
  Paint(img, RoundRect(36, 50, 172, 158, 12), line);
  Paint(img, RoundRect(46, 60, 162, 148, 5), Rgb(0xFF, 0xFF, 0xFF));
  Paint(img, Circle(132, 86, 11), line);
  const Shape inner = RoundRect(46, 60, 162, 148, 5);
  // The hills' base corners at x = 50 and x = 160 reach into the panel's rounded corners, so the
  // clip keeps them off the frame.
  Paint(img, Clip(Triangle(50, 148, 88, 98, 128, 148), inner), line);
  Paint(img, Clip(Triangle(100, 148, 130, 114, 160, 148), inner), Rgb(0xC8, 0xCE, 0xD5));
  return img;
}

Image DefaultVideo() {
  const Color bg = Rgb(0x3A, 0x40, 0x48);
  Image img = platform::image::Filled(208, 208, bg);
  Paint(img, Circle(104, 104, 46), Rgb(0xE6, 0xE8, 0xEB));
  // The corners average to (104, 104), the circle's centre, so the triangle looks balanced in it.
  Paint(img, Triangle(90, 78, 132, 104, 90, 130), bg);
  return img;
}

const std::vector<FileType>& FileTypes() {
  // Built on the first call; the views point at string literals and stay valid for the whole run.
  static const std::vector<FileType> types = {
      {"doc", "#2b579a"},  {"docx", "#2b579a"}, {"xls", "#217346"},  {"xlsx", "#217346"}, {"csv", "#217346"},
      {"ppt", "#c43e1c"},  {"pptx", "#c43e1c"}, {"pdf", "#d93025"},  {"txt", "#5f6b7a"},  {"md", "#5f6b7a"},
      {"zip", "#8d6e3f"},  {"rar", "#8d6e3f"},  {"7z", "#8d6e3f"},   {"tar", "#8d6e3f"},  {"gz", "#8d6e3f"},
      {"iso", "#8d6e3f"},  {"mp3", "#c2185b"},  {"wav", "#c2185b"},  {"mp4", "#7b1fa2"},  {"avi", "#7b1fa2"},
      {"mov", "#7b1fa2"},  {"jpg", "#00897b"},  {"jpeg", "#00897b"}, {"png", "#00897b"},  {"gif", "#00897b"},
      {"bmp", "#00897b"},  {"svg", "#00897b"},  {"psd", "#0d47a1"},  {"exe", "#455a64"},  {"apk", "#558b2f"},
      {"html", "#e37400"}, {"xml", "#e37400"},  {"json", "#e37400"}, {"js", "#e37400"},
  };
  return types;
}

std::string FileTypeIcon(std::string_view svgTemplate, std::string_view ext, std::string_view color) {
  std::string label;
  // Changes ASCII letters only and ignores the locale, so the label is the same on every machine.
  for (char c : ext) label += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string out(svgTemplate);
  auto fill = [&](std::string_view key, std::string_view value) {
    // Searches from the start after each replacement, so a value must not contain its own key or
    // the loop would not end.
    for (size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, key.size(), value);
  };
  fill("{{COLOR}}", color);
  // Four letters need the smaller size: DOCX gets 9, PDF gets 11.
  fill("{{SIZE}}", label.size() > 3 ? "9" : "11");
  fill("{{LABEL}}", label);
  return out;
}

std::string GenerateAll(const std::string& outDir, std::string_view svgTemplate) {
  const std::filesystem::path out(outDir);
  for (int i = 1; i <= kStockAvatars; ++i) {
    if (auto err = WritePng(out / "frame/photo" / fmt::format("c{:03d}.png", i), StockAvatar(i)); !err.empty())
      return err;
  }
  const std::filesystem::path assets = out / "public/assets";
  const std::pair<const char*, Image (*)()> defaults[] = {{"def_user.png", DefaultUser},
                                                          {"def_group.png", DefaultGroup},
                                                          {"def_image.png", DefaultImage},
                                                          {"def_video.png", DefaultVideo}};
  for (const auto& [name, draw] : defaults) {
    if (auto err = WritePng(assets / name, draw()); !err.empty()) return err;
  }
  for (const FileType& t : FileTypes()) {
    if (auto err = WriteFile(assets / "ext" / (std::string(t.ext) + ".svg"), FileTypeIcon(svgTemplate, t.ext, t.color));
        !err.empty())
      return err;
  }
  // An empty extension leaves the label empty.
  return WriteFile(assets / "ext/default.svg", FileTypeIcon(svgTemplate, "", "#9aa3ad"));
}

}  // namespace assetsgen
