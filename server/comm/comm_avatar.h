// Avatars and picture thumbnails: random stock avatars for new users, group
// avatars composed from member pictures, avatar and image thumbnails, and
// loading and saving pictures.
//
// Pictures are read as PNG, JPEG or GIF (first frame) and always written as
// PNG. Every file is written beside its final name and renamed over it, so a
// failed write never damages the picture already there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/image.h"
#include "server/comm/comm_error.h"

namespace comm {

using Image = platform::image::Image;

// Pictures larger than this are refused before any pixel is decoded.
inline constexpr uint64_t kMaxImagePixels = 64'000'000;

inline constexpr int kStockAvatarCount = 136;  // frame/photo/c001.png .. c136.png
inline constexpr int kGroupAvatarSize = 512;
inline constexpr int kAvatarThumbnailWidth = 128;
inline constexpr int kFileTypeUserAvatar = 101;
inline constexpr int kFileTypeGroupAvatar = 102;

// One cell of a group avatar: its top left corner on the 512 x 512 canvas and
// its (square) size.
struct ImageLayout {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ImageLayout&, const ImageLayout&) = default;
};

// Cell i (0-based) of a collage of n pictures.
ImageLayout GetImageLayoutInfo(int i, int n);

// Copies a random stock picture to the user's avatar file; a failed copy is
// logged (module "comm") and otherwise ignored.
void PrepareUserAvatar(uint32_t uid);

// The first nine pictures of paths fitted into their cells on a white 512 x
// 512 canvas, saved as PNG at dst. A picture that cannot be loaded is logged
// (module "avatar") and its cell stays white. No paths: nothing is written.
Error CreateGroupAvatar(const std::vector<std::string>& paths, std::string_view dst);

// dst becomes src scaled to maxWidth wide (height in proportion, at least 1),
// or a byte copy of src when src is no wider than maxWidth.
Error CreateAvatarThumbnail(std::string_view src, std::string_view dst, int maxWidth);

// For an avatar (kind 101 user, 102 group) reported larger than 128 x 128:
// writes <avatar folder>/<id>.thumbnail, 128 pixels wide, or a copy of the
// avatar when the thumbnail would not be smaller. Other kinds and small
// avatars: nothing.
Error CreateSmallAvatarCore(int kind, std::string_view id, int width, int height);

// dst becomes src scaled to width (height in proportion) when src is wider,
// else a byte copy of src.
Error CreateImageThumbnailToFile(std::string_view src, std::string_view dst, int width);

// The whole image scaled to width x height (Catmull-Rom; sides at least 1).
Image ResizeImage(const Image& img, int width, int height);

// ResizeImage to width wide, height in proportion (truncated, at least 1),
// when the image is wider than width; else the image unchanged.
Image ResizeImageByWidth(const Image& img, int width);

// Reads and decodes a picture. Errors name the file: "open <path>: ...",
// "<path>: unknown image format", "<path>: image too large" and the like.
Result<Image> LoadImage(std::string_view path);

// Writes img as PNG at path (folder created 0755, file 0666 before the umask).
Error SavePNG(const Image& img, std::string_view path);

}  // namespace comm
