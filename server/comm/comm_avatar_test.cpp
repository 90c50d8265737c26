/*
 * Checks the avatar and thumbnail helpers mainly through the files they leave behind. The fixture
 * tests put source files into a scratch folder, call the helpers, then read the results back with
 * Slurp or with Written, which also has pngcheck judge the PNG. Expected sizes are written out as
 * numbers, so the truncation in the scaling is pinned too. Work that depends on the process as a
 * whole, such as the current folder or the peak memory, runs in a child process whose output is
 * compared here.
 */
#include "server/comm/comm_avatar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/image/image_test_util.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_test_util.h"

namespace comm {
namespace {

namespace fs = std::filesystem;
using namespace kvimgtest;
using platform::image::PixelAt;

// Replaces whatever the file held, so a test can reset a destination between cases; the folders
// above it are made first.
void Put(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as empty text, so a missing result shows up as a mismatch
// with the bytes expected.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Needs pngcheck on the PATH: without it the shell returns a non-zero status and the picture
// counts as bad. The path stands between single quotes, so it may hold spaces but no single quote.
bool PngCheck(const std::string& path) {
  return std::system(("pngcheck -q '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// The picture a helper wrote, after pngcheck accepted it.
Image Written(const std::string& path) {
  EXPECT_TRUE(PngCheck(path)) << path;
  auto img = platform::image::Decode(Slurp(path), kMaxImagePixels);
  EXPECT_TRUE(img) << path << ": " << (img ? "" : img.error().Text());
  // The failure is already recorded by now, so an empty image is returned instead of reading a
  // value that is not there.
  return img ? *img : Image{};
}

// The bare names in one folder, not its subfolders. Tests compare the whole set, so an unexpected
// extra file fails them just as a missing one does.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Log lines written while fn runs.
template <class F>
std::string CaptureLog(F&& fn) {
  kvtest::ScratchDir tmp;
  int fd = ::open((tmp / "log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  SetLogFdForTest(fd);
  fn();
  // The logger lets go of the descriptor before it is closed; otherwise a later log line would go
  // to a closed number, or to whatever file is given that number next.
  SetLogFdForTest(-1);
  ::close(fd);
  return Slurp(tmp / "log");
}

// Channels are compared one by one within tol, which leaves room for rounding in the scaling and
// for JPEG loss; a tol of 0 asks for the exact colour.
void ExpectColor(platform::image::Color got, platform::image::Color want, const std::string& where, int tol = 2) {
  EXPECT_NEAR(got.r, want.r, tol) << where;
  EXPECT_NEAR(got.g, want.g, tol) << where;
  EXPECT_NEAR(got.b, want.b, tol) << where;
  EXPECT_NEAR(got.a, want.a, tol) << where;
}

// The rows for 9 and 12 expect the same cells, because from nine pictures on the place is
// computed: index 5 gives x = (5 % 3) * 170 + 2 = 342 and y = 172. Smaller counts have tables of
// their own.
TEST(Avatar, GroupLayoutTable) {
  struct Row {
    int n;
    int size;
    std::vector<std::pair<int, int>> cells;
  } rows[] = {
      {1, 500, {{6, 6}}},
      {2, 253, {{2, 125}, {257, 125}}},
      {3, 253, {{130, 2}, {2, 257}, {257, 257}}},
      {4, 253, {{2, 2}, {257, 2}, {2, 257}, {257, 257}}},
      {5, 168, {{87, 87}, {257, 87}, {2, 257}, {172, 257}, {342, 257}}},
      {6, 168, {{2, 87}, {172, 87}, {342, 87}, {2, 255}, {172, 255}, {342, 255}}},
      {7, 168, {{172, 2}, {2, 172}, {172, 172}, {342, 172}, {2, 342}, {172, 342}, {342, 342}}},
      {8, 168, {{87, 2}, {257, 2}, {2, 172}, {172, 172}, {342, 172}, {2, 342}, {172, 342}, {342, 342}}},
      {9, 168, {{2, 2}, {172, 2}, {342, 2}, {2, 172}, {172, 172}, {342, 172}, {2, 342}, {172, 342}, {342, 342}}},
      {12, 168, {{2, 2}, {172, 2}, {342, 2}, {2, 172}, {172, 172}, {342, 172}, {2, 342}, {172, 342}, {342, 342}}},
  };
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.cells.size(); ++i) {
      ImageLayout want{r.cells[i].first, r.cells[i].second, r.size, r.size};
      EXPECT_EQ(GetImageLayoutInfo(static_cast<int>(i), r.n), want) << "n=" << r.n << " i=" << i;
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch folder
// and may reuse file names. File and Solid return the full path, ready to be passed to the
// helpers.
class AvatarFiles : public ::testing::Test {
 protected:
  kvtest::ScratchDir tmp_;
  std::string File(const std::string& name, const std::string& bytes) {
    Put(tmp_ / name, bytes);
    return tmp_ / name;
  }
  std::string Solid(const std::string& name, int w, int h, platform::image::Color c) {
    return File(name, EncodeTestPng(w, h, PngKind::RGB, [c](int, int) { return c; }));
  }
};

// A picture that cannot be loaded is no error for the group avatar: its cell is skipped with one
// warning and the canvas is still saved. With one member that leaves nothing but background.
TEST_F(AvatarFiles, GroupAvatarWithAMissingMemberIsWhite) {
  const std::string missing = tmp_ / "nobody.png";
  Error err;
  std::string log = CaptureLog([&] { err = CreateGroupAvatar({missing}, tmp_ / "g.png"); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(log.ends_with("[avatar] WARN: Failed to load image: " + missing + "\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  Image g = Written(tmp_ / "g.png");
  ASSERT_EQ(g.width, 512);
  ASSERT_EQ(g.height, 512);
  // Steps of 7 cover the canvas from edge to edge, as 73 * 7 = 511, and pass through the cell as
  // well as the border around it.
  for (int y = 0; y < 512; y += 7)
    for (int x = 0; x < 512; x += 7) ASSERT_EQ(PixelAt(g, x, y), kWhite) << x << "," << y;

  // An empty list succeeds too, but returns before a canvas exists, so no file may appear.
  EXPECT_FALSE(CreateGroupAvatar({}, tmp_ / "none.png"));
  EXPECT_FALSE(fs::exists(tmp_ / "none.png"));
}

TEST_F(AvatarFiles, GroupAvatarCellsGuttersAndFitting) {
  const platform::image::Color colors[] = {kRed,
                                           kGreen,
                                           kBlue,
                                           kBlack,
                                           {255, 255, 0, 255},
                                           {0, 255, 255, 255},
                                           {255, 0, 255, 255},
                                           {128, 0, 0, 255},
                                           {0, 128, 0, 255},
                                           {0, 0, 128, 255},
                                           {128, 128, 0, 255},
                                           {0, 128, 128, 255}};
  std::vector<std::string> paths;
  // Each member has a colour of its own, so a picture drawn in the wrong cell is noticed. The
  // squares of 60 are enlarged to fill their cells, unlike thumbnails, which are never enlarged.
  for (int i = 0; i < 12; ++i) paths.push_back(Solid("m" + std::to_string(i) + ".png", 60, 60, colors[i]));

  // Four squares: every cell centre keeps its colour, the gutters stay white.
  ASSERT_FALSE(CreateGroupAvatar({paths.begin(), paths.begin() + 4}, tmp_ / "four.png"));
  Image four = Written(tmp_ / "four.png");
  for (int i = 0; i < 4; ++i) {
    ImageLayout c = GetImageLayoutInfo(i, 4);
    ExpectColor(PixelAt(four, c.x + c.width / 2, c.y + c.height / 2), colors[i], "cell " + std::to_string(i));
    ExpectColor(PixelAt(four, c.x, c.y), colors[i], "corner of cell " + std::to_string(i));
  }
  // With four members the cells cover 2 to 254 and 257 to 509 on both axes. Each point here has a
  // coordinate outside those ranges: 0, 1, 255, 256 or 511.
  for (auto [x, y] : {std::pair{255, 128}, {256, 400}, {128, 255}, {400, 256}, {0, 0}, {511, 511}, {1, 300}})
    EXPECT_EQ(PixelAt(four, x, y), kWhite) << x << "," << y;

  // Twelve pictures: the first nine in the nine-cell layout.
  ASSERT_FALSE(CreateGroupAvatar(paths, tmp_ / "twelve.png"));
  Image twelve = Written(tmp_ / "twelve.png");
  for (int i = 0; i < 9; ++i) {
    ImageLayout c = GetImageLayoutInfo(i, 9);
    ExpectColor(PixelAt(twelve, c.x + 84, c.y + 84), colors[i], "nine-cell " + std::to_string(i));
  }

  // A 400 x 200 picture in a 253 cell (two members, cell 0 at 2,125) is drawn
  // 253 x 126 at a vertical offset of 63: rows 188 to 313.
  std::string wide = Solid("wide.png", 400, 200, kRed);
  ASSERT_FALSE(CreateGroupAvatar({wide, paths[1]}, tmp_ / "two.png"));
  Image two = Written(tmp_ / "two.png");
  // The samples lie on both sides of each edge of the red picture: rows 187/188 and 313/314,
  // columns 1/2 and 254/255. The last two find the top of the green square at row 125. Tolerance
  // is 0, so an offset wrong by one pixel fails.
  struct Sample {
    int x, y;
    platform::image::Color want;
  } samples[] = {{128, 187, kWhite}, {128, 188, kRed}, {128, 313, kRed},   {128, 314, kWhite}, {1, 250, kWhite},
                 {2, 250, kRed},     {254, 250, kRed}, {255, 250, kWhite}, {383, 125, kGreen}, {383, 124, kWhite}};
  for (const auto& s : samples) ExpectColor(PixelAt(two, s.x, s.y), s.want, fmt::format("{},{}", s.x, s.y), 0);
}

TEST_F(AvatarFiles, OddSizesLoadScaleAndFit) {
  struct Size {
    int w, h;
  };
  // Sizes are truncated, not rounded: 333 x 77 at width 128 has a height of 77 * 128 / 333 = 29.6,
  // so 29. 4000 x 1 would come to 0.03 and is held at 1. Only the width decides on a copy, so 1 x
  // 4000 is copied despite its height.
  struct Row {
    int w, h;
    Size thumb128;  // {0, 0}: a byte copy
    Size thumb208;
    int drawnW, drawnH;  // inside the one-member cell of 500 at (6, 6)
  } rows[] = {
      {1, 1, {}, {}, 500, 500},
      {1, 4000, {}, {}, 1, 500},
      {4000, 1, {128, 1}, {208, 1}, 500, 1},
      {333, 77, {128, 29}, {208, 48}, 500, 115},
      {128, 128, {}, {}, 500, 500},
      {129, 128, {128, 127}, {}, 500, 496},
      {100, 100, {}, {}, 500, 500},
      {1000, 500, {128, 64}, {208, 104}, 500, 250},
      {100, 1000, {}, {}, 50, 500},
      {2000, 1, {128, 1}, {208, 1}, 500, 1},
  };
  for (const auto& r : rows) {
    const std::string name = fmt::format("{}x{}", r.w, r.h);
    const std::string src = File(name + ".png", EncodeTestPng(r.w, r.h, PngKind::RGB, Quadrants(r.w, r.h, kBlack)));
    // The corners of any faithful scaling keep the source's corner colours.
    auto corners = [&](const Image& img, int x0, int y0, int w, int h, const std::string& what) {
      // The far corners are the last pixels inside the area, hence the - 1. When a side is one
      // pixel long, corners coincide both in the picture and in the source coordinates given to
      // QuadrantColor, so the expectations still agree.
      ExpectColor(PixelAt(img, x0, y0), QuadrantColor(r.w, r.h, 0, 0, kBlack), what + " top left");
      ExpectColor(PixelAt(img, x0 + w - 1, y0), QuadrantColor(r.w, r.h, r.w - 1, 0, kBlack), what + " top right");
      ExpectColor(PixelAt(img, x0, y0 + h - 1), QuadrantColor(r.w, r.h, 0, r.h - 1, kBlack), what + " bottom left");
      ExpectColor(PixelAt(img, x0 + w - 1, y0 + h - 1), QuadrantColor(r.w, r.h, r.w - 1, r.h - 1, kBlack),
                  what + " bottom right");
    };

    auto loaded = LoadImage(src);
    ASSERT_TRUE(loaded) << name;
    ASSERT_EQ(loaded->width, r.w);
    ASSERT_EQ(loaded->height, r.h);
    corners(*loaded, 0, 0, r.w, r.h, name + " loaded");

    // The limit also picks the function: 128 goes to CreateAvatarThumbnail, 208 to
    // CreateImageThumbnailToFile. They work out the height by different expressions, h * (limit /
    // w) and limit * h / w, so both are held to the table.
    for (auto [limit, want] : {std::pair{128, r.thumb128}, {208, r.thumb208}}) {
      const std::string what = fmt::format("{} thumbnail {}", name, limit);
      const std::string dst = tmp_ / fmt::format("{}.t{}", name, limit);
      Error err = limit == 128 ? CreateAvatarThumbnail(src, dst, limit) : CreateImageThumbnailToFile(src, dst, limit);
      ASSERT_FALSE(err) << what << ": " << err.Text();
      // Zero can mark a copy because no scaled side is ever below 1.
      if (want.w == 0) {
        EXPECT_EQ(Slurp(dst), Slurp(src)) << what << " is not a byte copy";
        continue;
      }
      Image t = Written(dst);
      ASSERT_EQ(t.width, want.w) << what;
      ASSERT_EQ(t.height, want.h) << what;
      corners(t, 0, 0, t.width, t.height, what);
    }

    const std::string group = tmp_ / (name + ".group.png");
    ASSERT_FALSE(CreateGroupAvatar({src}, group));
    Image g = Written(group);
    // Repeats the centring of CreateGroupAvatar with the same integer division: 333 x 77 is drawn
    // 500 x 115, so y0 = 6 + 385 / 2 = 198 and the picture ends at row 312.
    const int x0 = 6 + (500 - r.drawnW) / 2, y0 = 6 + (500 - r.drawnH) / 2;
    corners(g, x0, y0, r.drawnW, r.drawnH, name + " in the group avatar");
    // The pixel just outside the picture is looked at only on sides where the cell has room left;
    // there the white canvas must show. The cell ends at 505, hence the 506 below.
    if (x0 > 6) {
      EXPECT_EQ(PixelAt(g, x0 - 1, y0), kWhite) << name;
    }
    if (y0 > 6) {
      EXPECT_EQ(PixelAt(g, x0, y0 - 1), kWhite) << name;
    }
    if (x0 + r.drawnW < 506) {
      EXPECT_EQ(PixelAt(g, x0 + r.drawnW, y0), kWhite) << name;
    }
    if (y0 + r.drawnH < 506) {
      EXPECT_EQ(PixelAt(g, x0, y0 + r.drawnH), kWhite) << name;
    }
  }
}

// The same 50 x 40 motif goes through each encoder. JPEG is lossy and gets a tolerance of 12; the
// other formats must return exact colours.
TEST_F(AvatarFiles, EveryFormatLoads) {
  struct Case {
    const char* name;
    std::string bytes;
    int tolerance;
  } cases[] = {
      {"rgba.png", EncodeTestPng(50, 40, PngKind::RGBA, Quadrants(50, 40)), 0},
      {"grey.png", EncodeTestPng(50, 40, PngKind::Grey, Quadrants(50, 40)), 0},
      {"palette.png", EncodeTestPng(50, 40, PngKind::Palette, Quadrants(50, 40)), 0},
      {"deep.png", EncodeTestPng(50, 40, PngKind::RGB16, Quadrants(50, 40)), 0},
      {"interlaced.png", EncodeTestPng(50, 40, PngKind::Interlaced, Quadrants(50, 40)), 0},
      {"photo.jpg", EncodeTestJpeg(50, 40, Quadrants(50, 40)), 12},
      {"anim.gif", EncodeTestGif(50, 40, [](int x, int y) { return (y >= 20) * 2 + (x >= 25); }), 0},
  };
  for (const auto& c : cases) {
    const std::string src = File(c.name, c.bytes);
    auto img = LoadImage(src);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    ASSERT_EQ(img->width, 50);
    ASSERT_EQ(img->height, 40);
    // The samples (12, 10) and (37, 30) sit in the middle of opposite quadrants, away from the
    // borders where JPEG smears colours. In the grey picture the first quadrant is expected to
    // read back as white instead of red.
    const bool grey = std::string_view(c.name) == "grey.png";
    ExpectColor(PixelAt(*img, 12, 10), grey ? kWhite : kRed, c.name, c.tolerance);
    ExpectColor(PixelAt(*img, 37, 30), kWhite, c.name, c.tolerance);
    // Scaled down, saved and read back as PNG.
    ASSERT_FALSE(CreateImageThumbnailToFile(src, tmp_ / (std::string(c.name) + ".thumb"), 20)) << c.name;
    Image t = Written(tmp_ / (std::string(c.name) + ".thumb"));
    // 40 * 20 / 50 = 16. The helper always writes PNG when it scales, so JPEG and GIF sources pass
    // pngcheck here too.
    EXPECT_EQ(t.width, 20);
    EXPECT_EQ(t.height, 16);
  }
}

// A PNG of a few hundred bytes whose header claims 30000 x 30000.
std::string HugeHeaderPng() {
  std::string png = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    auto be = [](uint32_t v) {
      return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
    };
    // A PNG chunk is the data length, the type, the data and a CRC. The length counts the data
    // alone, while the CRC covers type and data. With correct CRCs the header is well formed, and
    // its size is what gets the picture refused.
    png += be(static_cast<uint32_t>(data.size())) + body +
           be(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  // 0x7530 is 30000, for width and height alike, which makes 900 million pixels against a limit of
  // 64 million. The explicit length 13 is needed because the text holds zero bytes and would
  // otherwise end at the first one.
  chunk("IHDR", std::string("\x00\x00\x75\x30\x00\x00\x75\x30\x08\x02\x00\x00\x00", 13));
  chunk("IDAT", std::string("\x78\xDA\x63\x60\x00\x00\x00\x02\x00\x01", 10));
  chunk("IEND", "");
  return png;
}

TEST_F(AvatarFiles, BadInputNamesTheFileAndLeavesTheDestination) {
  const int w = 48, h = 40;
  const std::string png = EncodeTestPng(w, h, PngKind::RGB, Quadrants(w, h));
  const std::string jpeg = EncodeTestJpeg(w, h, Quadrants(w, h));
  const std::string gif = EncodeTestGif(w, h, [](int x, int y) { return (x / 3 + y) % 4; });
  // Works on a copy and turns over one bit, so the length stays the same and the original can
  // serve other cases.
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x10;
    return s;
  };
  // The error column is a prefix, so the decoder's own details may follow it. In flipped.jpg the
  // offset 20 from the FF C4 marker is the last of the sixteen code-length counts of the first
  // Huffman table: two bytes of marker, two of length and one of table id come before them.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // after "<path>: "
  } cases[] = {
      {"truncated.png", png.substr(0, png.size() / 2), "invalid image data: "},
      {"flipped.png", flip(png, png.size() / 2), "invalid image data: "},
      {"truncated.jpg", jpeg.substr(0, jpeg.size() * 2 / 3), "invalid image data: "},
      {"flipped.jpg", flip(jpeg, jpeg.find("\xFF\xC4") + 20), "invalid image"},
      {"truncated.gif", gif.substr(0, gif.size() / 2), "invalid image data: "},
      {"flipped.gif", flip(gif, 40), "invalid image data: "},
      {"empty.png", "", "unknown image format"},
      {"notes.txt", "just some words\n", "unknown image format"},
      {"picture.bmp", TestBmp(), "unknown image format"},
      {"huge.png", HugeHeaderPng(), "image too large"},
  };
  const std::string earlier = "an earlier file";
  for (const auto& c : cases) {
    fs::create_directories(tmp_ / "out");
    const std::string src = File(c.name, c.bytes);
    auto img = LoadImage(src);
    ASSERT_FALSE(img) << c.name;
    EXPECT_TRUE(img.error().Text().starts_with(src + ": " + c.error)) << img.error().Text();
    EXPECT_TRUE(img.error().Is(ErrorKind::Invalid)) << c.name;

    // Both destinations hold earlier content, put back for each case, so a helper that opened or
    // emptied its target before the source had decoded would be caught.
    const std::string dstA = tmp_ / "out/avatar.thumbnail", dstB = tmp_ / "out/image.thumbnail";
    Put(dstA, earlier);
    Put(dstB, earlier);
    Error a = CreateAvatarThumbnail(src, dstA, 16);
    Error b = CreateImageThumbnailToFile(src, dstB, 16);
    // The helpers hand on LoadImage's error unchanged, so the file is named once and not a second
    // time.
    EXPECT_EQ(a.Text(), img.error().Text()) << c.name;
    EXPECT_EQ(b.Text(), img.error().Text()) << c.name;
    EXPECT_EQ(Slurp(dstA), earlier) << c.name;
    EXPECT_EQ(Slurp(dstB), earlier) << c.name;
    EXPECT_FALSE(CreateAvatarThumbnail(src, tmp_ / "out/new.thumbnail", 16).Ok());
    // The failed call must not create new.thumbnail, and a temporary file left beside the
    // destinations would show up in this set as well.
    EXPECT_EQ(Names(tmp_ / "out"), (std::set<std::string>{"avatar.thumbnail", "image.thumbnail"})) << c.name;
  }
}

// LoadImage in a child process: its error text ("decoded" when none) and
// how far the child's peak RSS grew meanwhile, in KiB.
std::pair<std::string, long> LoadInChild(const std::string& src) {
  // ru_maxrss is a high-water mark that never falls. In the test process, pictures decoded earlier
  // could have raised it already and would hide the growth being measured.
  auto r = kvtest::RunInChild([&] {
    struct rusage before {
    }, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto img = LoadImage(src);
    ::getrusage(RUSAGE_SELF, &after);
    std::printf("%s|%ld", img ? "decoded" : img.error().Text().c_str(), after.ru_maxrss - before.ru_maxrss);
  });
  EXPECT_EQ(r.exitCode, 0);
  size_t bar = r.out.find('|');
  // Without the bar the child never reached its printf. The growth of -1 would pass an upper
  // limit, so callers have to compare the text as well.
  if (bar == std::string::npos) return {r.out, -1};
  return {r.out.substr(0, bar), std::stol(r.out.substr(bar + 1))};
}

TEST_F(AvatarFiles, OversizedHeaderIsRefusedWithoutAllocating) {
  const std::string src = File("huge.png", HugeHeaderPng());
  auto [text, grown] = LoadInChild(src);
  EXPECT_EQ(text, src + ": image too large");
  // The limit is 4 MiB. Even at one byte a pixel, 900 million pixels would need about 879,000 KiB,
  // so a buffer that was allocated and filled could not go unnoticed.
  EXPECT_LT(grown, 4096) << "peak RSS grew by (KiB)";
}

// A file of gigabytes is judged by its first bytes: no picture at all, or a
// picture too large to decode, is refused without being read whole.
TEST_F(AvatarFiles, LargeFileIsJudgedByItsHead) {
  // The first two cases fail on their leading bytes. long.png has a good 4 x 4 header and passes
  // that look; it is refused because 3 GiB, or 3221225472 bytes, is more than INT_MAX.
  struct Case {
    const char* name;
    std::string head;
    const char* error;
  } cases[] = {
      {"zeros.png", "", "unknown image format"},
      {"text.jpg", "just words", "unknown image format"},
      {"long.png", EncodeTestPng(4, 4, PngKind::RGB, Quadrants(4, 4)), "image too large"},
  };
  for (const auto& c : cases) {
    const std::string src = File(c.name, c.head);
    // truncate runs after File has written the head and fills the rest with zeros. The 3 has type
    // off_t because shifting a plain int by 30 would overflow.
    ASSERT_EQ(::truncate(src.c_str(), off_t{3} << 30), 0);  // sparse: 3 GiB to read, nothing on disk
    auto [text, grown] = LoadInChild(src);
    EXPECT_EQ(text, src + ": " + c.error);
    EXPECT_LT(grown, 4096) << c.name << ": peak RSS grew by (KiB)";
  }
}

TEST_F(AvatarFiles, SmallAvatarCore) {
  // Noise in two colours: tiny as a palette PNG, but its 128-pixel thumbnail
  // is full of grey levels and comes out larger.
  uint32_t seed = 7;
  // The seed is fixed and unsigned arithmetic wraps, so every run yields the same picture. Bit 16
  // is used because the lowest bits of such a generator repeat after a few steps.
  auto noise = [&](int, int) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 1 ? kWhite : kBlack;
  };
  const std::string base = tmp_ / "base";
  Put(base + "/config/kestrovasvr.ini", "[server]\n");
  auto rgbNoise = [&](int, int) {
    seed = seed * 1103515245 + 12345;
    return platform::image::Color{uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8), 255};
  };
  // 300 x 300 pixels of RGB noise are 270000 bytes that hardly compress, far more than a thumbnail
  // of 128 x 128 can take, so for this avatar the scaled picture is kept and not replaced by a
  // copy.
  Put(base + "/public/users/1001.png", EncodeTestPng(300, 300, PngKind::RGB, rgbNoise));
  Put(base + "/public/users/1002.png", EncodeTestPng(100, 100, PngKind::RGB, Quadrants(100, 100)));
  Put(base + "/public/groups/7.png", EncodeTestPng(200, 200, PngKind::Palette, noise));
  Put(base + "/public/groups/8.thumbnail", "stale");

  // The current folder belongs to the whole process, so it is changed in a child. The avatar
  // folders then resolve below base, as the path in the expected message for group 8 shows.
  auto r = kvtest::RunInChild([&] {
    if (::chdir(base.c_str()) != 0) Exit(3);
    // The reported size decides, not the file: 1002 at 128 x 128 returns before any file is
    // touched. Kind 5 matches no folder and is ignored. Group 8 has a thumbnail but no avatar, so
    // the old thumbnail is removed before the open fails. The last id would lead from the users
    // folder into groups and is refused for its slash.
    struct Call {
      int kind;
      const char* id;
      int w, h;
    } calls[] = {{101, "1002", 128, 128}, {101, "1001", 300, 300}, {102, "7", 512, 512},
                 {5, "1001", 900, 900},   {102, "8", 512, 512},    {101, "../groups/7", 300, 300}};
    for (const auto& c : calls)
      std::printf("%d/%s: %s\n", c.kind, c.id, CreateSmallAvatarCore(c.kind, c.id, c.w, c.h).Text().c_str());
  });
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "101/1002: \n"
            "101/1001: \n"
            "102/7: \n"
            "5/1001: \n"
            "102/8: open " +
                base +
                "/public/groups/8.png: no such file or directory\n"
                "101/../groups/7: invalid avatar id\n");
  EXPECT_EQ(Names(base + "/public/users"), (std::set<std::string>{"1001.png", "1001.thumbnail", "1002.png"}));
  // A width of 128 proves the thumbnail was scaled; a copy of the avatar would be 300 wide.
  Image t = Written(base + "/public/users/1001.thumbnail");
  EXPECT_EQ(t.width, 128);
  EXPECT_EQ(t.height, 128);
  // The thumbnail would not have been smaller: the avatar is copied instead.
  EXPECT_EQ(Slurp(base + "/public/groups/7.thumbnail"), Slurp(base + "/public/groups/7.png"));
  // A stale thumbnail does not outlive a failed update.
  EXPECT_EQ(Names(base + "/public/groups"), (std::set<std::string>{"7.png", "7.thumbnail"}));
}

TEST_F(AvatarFiles, PrepareUserAvatarCopiesAStockPicture) {
  const std::string base = tmp_ / "base";
  Put(base + "/config/kestrovasvr.ini", "[server]\n");
  std::set<std::string> stock;
  // The stock files hold plain text, which is enough because PrepareUserAvatar copies bytes
  // without decoding them. Numbers are padded to three digits, so 7 becomes c007.png.
  for (int i = 1; i <= kStockAvatarCount; ++i) {
    std::string bytes = fmt::format("stock picture {}", i);
    stock.insert(bytes);
    Put(base + fmt::format("/frame/photo/c{:03d}.png", i), bytes);
  }
  const std::string bare = tmp_ / "bare";
  Put(bare + "/config/kestrovasvr.ini", "[server]\n");

  auto r = kvtest::RunInChild([&] {
    if (::chdir(base.c_str()) != 0) Exit(3);
    for (uint32_t uid = 1; uid <= 30; ++uid) PrepareUserAvatar(uid);
    // The bare folder has no stock pictures, so the copy fails whichever number is drawn. The log
    // is sent to standard output only now, and the call returns normally because a failed copy is
    // merely logged.
    if (::chdir(bare.c_str()) != 0) Exit(3);
    SetLogFdForTest(STDOUT_FILENO);
    PrepareUserAvatar(5);
  });
  ASSERT_EQ(r.exitCode, 0);
  std::set<std::string> seen;
  for (uint32_t uid = 1; uid <= 30; ++uid) {
    std::string got = Slurp(base + fmt::format("/public/users/{}.png", uid));
    EXPECT_TRUE(stock.count(got)) << uid << ": " << got;
    seen.insert(got);
  }
  // Thirty even draws from 136 pictures would all agree with a chance of 1 in 136 to the power 29,
  // so this fails in practice only if the choice is fixed.
  EXPECT_GT(seen.size(), 1u) << "every user got the same picture";
  // The number in the file name is random, so the message is checked in two pieces, before and
  // after it.
  EXPECT_NE(r.out.find("[comm] WARN: Copy avatar failed: open " + bare + "/frame/photo/c"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(".png: no such file or directory\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(bare + "/public/users/5.png"));
}

}  // namespace
}  // namespace comm
