/*
 * Checks the tree at KV_ASSETS_OUT, which must be generated before the tests run. One test repeats
 * GenerateAll in a scratch folder and compares bytes; the others inspect the existing files, the
 * PNGs through the pngcheck program and the project's decoder, the SVGs by searching their text.
 * Expected names come from kStockAvatars and FileTypes(), apart from the default pictures, which
 * are listed by hand.
 */
#include "assets/gen/gen_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "server/comm/comm_test_util.h"

namespace assetsgen {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Relative path -> bytes of every file below dir.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = Slurp(e.path());
  return out;
}

std::string Template() { return Slurp(KV_SVG_TEMPLATE); }

TEST(GeneratedPictures, SameBytesOnEveryRun) {
  kvtest::ScratchDir tmp;
  ASSERT_EQ(GenerateAll(tmp / "again", Template()), "");
  auto built = Tree(KV_ASSETS_OUT), again = Tree(tmp / "again");
  // Without this an empty tree would pass the loop below unchecked.
  ASSERT_FALSE(built.empty());
  // The loop finds files missing from the fresh run; the count catches extra ones.
  EXPECT_EQ(built.size(), again.size());
  for (const auto& [name, bytes] : built) {
    auto it = again.find(name);
    ASSERT_NE(it, again.end()) << name;
    // Comparing inside EXPECT_TRUE keeps gtest from printing whole binary files on a mismatch.
    EXPECT_TRUE(it->second == bytes) << name << " differs between the build and a fresh run";
  }
}

TEST(GeneratedPictures, PngsAreValidAndDrawn) {
  const fs::path out = KV_ASSETS_OUT;
  struct Want {
    std::string path;
    int side;
  };
  std::vector<Want> wants = {{"public/assets/def_user.png", 256},
                             {"public/assets/def_group.png", 256},
                             {"public/assets/def_image.png", 208},
                             {"public/assets/def_video.png", 208}};
  std::set<std::string> photos;
  for (int i = 1; i <= kStockAvatars; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%03d.png", i);
    photos.insert(name);
    wants.push_back({std::string("frame/photo/") + name, 256});
  }
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(out / "frame/photo")) listed.insert(e.path().filename().string());
  // Comparing whole sets catches stray files as well as missing ones.
  EXPECT_EQ(listed, photos);

  std::string cmd = "pngcheck -q";
  // All pictures go into one shell command, each path in single quotes, so the output path must
  // not contain a single quote.
  for (const Want& w : wants) cmd += " '" + (out / w.path).string() + "'";
  EXPECT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << "pngcheck refused a picture";

  std::set<std::string> distinct;
  for (const Want& w : wants) {
    std::string bytes = Slurp(out / w.path);
    distinct.insert(bytes);
    auto img = platform::image::Decode(bytes, 1 << 20);
    ASSERT_TRUE(img) << w.path;
    EXPECT_EQ(img->width, w.side) << w.path;
    EXPECT_EQ(img->height, w.side) << w.path;
    // The start values are the far ends of the range, 3 * 255 and 0, so the first pixel sets both.
    int lo = 765, hi = 0;
    for (size_t i = 0; i < img->pix.size(); i += 4) {
      EXPECT_EQ(img->pix[i + 3], 255) << w.path << " is not opaque";
      // One failure per picture is enough; a 256 x 256 image could otherwise report 65,536.
      if (img->pix[i + 3] != 255) break;
      int sum = img->pix[i] + img->pix[i + 1] + img->pix[i + 2];
      lo = std::min(lo, sum), hi = std::max(hi, sum);
    }
    EXPECT_GT(hi - lo, 60) << w.path << " is one flat colour";
  }
  EXPECT_EQ(distinct.size(), wants.size()) << "two pictures are the same";

  // A stock avatar: a lighter figure on a coloured background.
  auto c1 = platform::image::Decode(Slurp(out / "frame/photo/c001.png"), 1 << 20);
  ASSERT_TRUE(c1);
  // (4, 4) lies in the bare corner and (128, 100) is the head's centre. For index 1 the drawing
  // code gives (210, 78, 78) and (237, 184, 184), sums of 366 and 605.
  auto bg = platform::image::PixelAt(*c1, 4, 4), head = platform::image::PixelAt(*c1, 128, 100);
  EXPECT_GT(head.r + head.g + head.b, bg.r + bg.g + bg.b + 60);
}

TEST(GeneratedPictures, FileTypeIcons) {
  const fs::path ext = fs::path(KV_ASSETS_OUT) / "public/assets/ext";
  std::set<std::string> want = {"default.svg"};
  for (const FileType& t : FileTypes()) want.insert(std::string(t.ext) + ".svg");
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(ext)) listed.insert(e.path().filename().string());
  EXPECT_EQ(listed, want);
  for (const FileType& t : FileTypes()) {
    // The extension goes unescaped into a file name and into the SVG text, so only letters and
    // digits are accepted.
    ASSERT_TRUE(std::all_of(t.ext.begin(), t.ext.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c));
    })) << t.ext;
    std::string svg = Slurp(ext / (std::string(t.ext) + ".svg"));
    std::string label;
    for (char c : t.ext) label += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << t.ext;
    EXPECT_NE(svg.find(">" + label + "</text>"), std::string::npos) << t.ext;
    EXPECT_NE(svg.find("fill=\"" + std::string(t.color) + "\""), std::string::npos) << t.ext;
    // A leftover brace pair means the template has a placeholder that FileTypeIcon does not fill.
    EXPECT_EQ(svg.find("{{"), std::string::npos) << t.ext;
    EXPECT_TRUE(svg.ends_with("</svg>\n")) << t.ext;
  }
  std::string def = Slurp(ext / "default.svg");
  // The default icon has no label, so its text element is empty.
  EXPECT_NE(def.find("></text>"), std::string::npos);
}

}  // namespace
}  // namespace assetsgen
