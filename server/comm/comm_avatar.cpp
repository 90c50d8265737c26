#include "server/comm/comm_avatar.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <random>
#include <span>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"

namespace comm {
namespace {

using platform::image::Color;

constexpr Color kWhite{255, 255, 255, 255};

// Integer truncation of a product worked out in floating point; a side is
// never below one pixel, however extreme the aspect ratio.
int Side(double v) { return std::max(1, static_cast<int>(v)); }

// An avatar id becomes a file name in the avatar folder: nothing that could
// name another folder.
bool IsPlainName(std::string_view id) {
  return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

ImageLayout GetImageLayoutInfo(int i, int n) {
  struct Pos {
    int x, y;
  };
  static constexpr Pos k2[] = {{2, 125}, {257, 125}};
  static constexpr Pos k3[] = {{130, 2}, {2, 257}, {257, 257}};
  static constexpr Pos k4[] = {{2, 2}, {257, 2}, {2, 257}, {257, 257}};
  static constexpr Pos k5[] = {{87, 87}, {257, 87}, {2, 257}, {172, 257}, {342, 257}};
  static constexpr Pos k6[] = {{2, 87}, {172, 87}, {342, 87}, {2, 255}, {172, 255}, {342, 255}};
  static constexpr Pos k7[] = {{172, 2}, {2, 172}, {172, 172}, {342, 172}, {2, 342}, {172, 342}, {342, 342}};
  static constexpr Pos k8[] = {{87, 2}, {257, 2}, {2, 172}, {172, 172}, {342, 172}, {2, 342}, {172, 342}, {342, 342}};
  auto pick = [i](std::span<const Pos> cells, int size) -> std::optional<ImageLayout> {
    if (i < 0 || static_cast<size_t>(i) >= cells.size()) return std::nullopt;
    return ImageLayout{cells[i].x, cells[i].y, size, size};
  };
  std::optional<ImageLayout> cell;
  switch (n) {
    case 1:
      cell = pick(std::array{Pos{6, 6}}, 500);
      break;
    case 2:
      cell = pick(k2, 253);
      break;
    case 3:
      cell = pick(k3, 253);
      break;
    case 4:
      cell = pick(k4, 253);
      break;
    case 5:
      cell = pick(k5, 168);
      break;
    case 6:
      cell = pick(k6, 168);
      break;
    case 7:
      cell = pick(k7, 168);
      break;
    case 8:
      cell = pick(k8, 168);
      break;
    default:
      break;
  }
  if (cell) return *cell;
  // Nine and more pictures, and any index outside its layout: the 3 x 3 grid.
  int k = std::max(0, i);
  return ImageLayout{(k % 3) * 170 + 2, k < 3 ? 2 : (k <= 5 ? 172 : 342), 168, 168};
}

void PrepareUserAvatar(uint32_t uid) {
  // Not a secret: any well-spread choice will do.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int n = std::uniform_int_distribution<int>(1, kStockAvatarCount)(rng);
  std::string src = JoinClean(GetPhotoPath(), fmt::format("c{:03d}.png", n));
  if (Error err = CopyFile(src, GetUserAvatarPath(uid))) LogWarn("comm", "Copy avatar failed: " + err.Text());
}

Error CreateGroupAvatar(const std::vector<std::string>& paths, std::string_view dst) {
  if (paths.empty()) return {};
  const int n = static_cast<int>(std::min<size_t>(paths.size(), 9));
  Image canvas = platform::image::Filled(kGroupAvatarSize, kGroupAvatarSize, kWhite);
  for (int i = 0; i < n; ++i) {
    auto img = LoadImage(paths[i]);
    if (!img) {
      LogWarn("avatar", "Failed to load image: " + paths[i]);
      continue;
    }
    ImageLayout cell = GetImageLayoutInfo(i, n);
    const double iw = img->width, ih = img->height;
    int w = cell.width, h = cell.height, dx = 0, dy = 0;
    if (img->width > img->height) {
      h = Side(cell.width * ih / iw);
      dy = (cell.height - h) / 2;
    } else if (img->height > img->width) {
      w = Side(cell.height * iw / ih);
      dx = (cell.width - w) / 2;
    }
    platform::image::DrawOver(canvas, ResizeImage(*img, w, h), cell.x + dx, cell.y + dy);
  }
  return SavePNG(canvas, dst);
}

Error CreateAvatarThumbnail(std::string_view src, std::string_view dst, int maxWidth) {
  auto img = LoadImage(src);
  if (!img) return img.error();
  // Never enlarged: a narrow picture, however tall, is kept as it is.
  if (img->width <= maxWidth) return CopyFile(src, dst);
  int h = Side(img->height * (static_cast<double>(maxWidth) / img->width));
  return SavePNG(ResizeImage(*img, maxWidth, h), dst);
}

Error CreateSmallAvatarCore(int kind, std::string_view id, int width, int height) {
  std::string dir;
  if (kind == kFileTypeUserAvatar) {
    dir = GetUserAvatarDir();
  } else if (kind == kFileTypeGroupAvatar) {
    dir = GetGroupAvatarDir();
  } else {
    return {};
  }
  if (width <= kAvatarThumbnailWidth && height <= kAvatarThumbnailWidth) return {};
  if (!IsPlainName(id)) return Error::Invalid("invalid avatar id");
  const std::string avatar = JoinClean(dir, std::string(id) + ".png");
  const std::string thumb = JoinClean(dir, std::string(id) + ".thumbnail");
  // A stale thumbnail of an earlier avatar must not outlive a failed update.
  ::unlink(thumb.c_str());
  if (Error err = CreateAvatarThumbnail(avatar, thumb, kAvatarThumbnailWidth)) return err;
  int64_t avatarSize = GetFileSize(avatar);
  if (avatarSize > 0 && GetFileSize(thumb) >= avatarSize) return CopyFile(avatar, thumb);
  return {};
}

Error CreateImageThumbnailToFile(std::string_view src, std::string_view dst, int width) {
  auto img = LoadImage(src);
  if (!img) return img.error();
  if (img->width > width) return SavePNG(ResizeImageByWidth(*img, width), dst);
  return CopyFile(src, dst);
}

Image ResizeImage(const Image& img, int width, int height) { return platform::image::Resize(img, width, height); }

Image ResizeImageByWidth(const Image& img, int width) {
  if (img.width <= width) return img;
  return ResizeImage(img, width, Side(static_cast<double>(width) * img.height / img.width));
}

Result<Image> LoadImage(std::string_view path) {
  // The first bytes decide before the rest is read: a file that is no
  // picture, or whose header names one too large to decode, is refused
  // without being read whole, whatever its size.
  constexpr size_t kHead = 64 * 1024;
  const std::string name(path);
  auto named = [&](const Error& e) { return std::unexpected(Errorf(e.Kind(), "{}: {}", path, e)); };
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(PathError("open", name, errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error(PathError("read", name, errno)));
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::string data;
  auto readTo = [&](uint64_t want) -> Error {
    size_t have = data.size();
    data.resize(static_cast<size_t>(want));
    while (have < data.size()) {
      ssize_t n = ::pread(fd, data.data() + have, data.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(PathError("read", name, errno));
      if (n == 0) break;  // the file shrank meanwhile
      have += static_cast<size_t>(n);
    }
    data.resize(have);
    return {};
  };
  if (Error err = readTo(std::min<uint64_t>(size, kHead))) return std::unexpected(err);
  if (auto info = platform::image::Probe(data, kMaxImagePixels); !info) {
    // Only a header the first bytes cut short (a JPEG's size may follow long
    // metadata) is looked at again in the whole file.
    if (data.size() >= size || !platform::image::Sniff(data)) return named(info.error());
  }
  if (size > static_cast<uint64_t>(INT_MAX)) return named(Error::Invalid("image too large"));
  if (Error err = readTo(size)) return std::unexpected(err);
  auto img = platform::image::Decode(data, kMaxImagePixels);
  if (!img) return named(img.error());
  return std::move(*img);
}

Error SavePNG(const Image& img, std::string_view path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Error err = EnsureDir(dir)) return err;
  }
  auto png = platform::image::EncodePNG(img);
  if (!png) return Errorf(png.error().Kind(), "{}: {}", path, png.error());
  return WriteFileAtomic(path, *png, 0666);
}

}  // namespace comm
