// The pictures shipped with the server, drawn by our own code: 136 stock
// avatars, the default user, group, image and video pictures, and one SVG
// icon per file type from a hand-written template.
//
// Everything is computed in integers, so the files are the same on every
// machine and every build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/image/image.h"

namespace assetsgen {

inline constexpr int kStockAvatars = 136;

// One stock avatar, 256 x 256, opaque: index 1 .. 136.
platform::image::Image StockAvatar(int index);

// 256 x 256 grey silhouettes: one person, and a group of three.
platform::image::Image DefaultUser();
platform::image::Image DefaultGroup();

// 208 x 208 placeholders: a framed landscape, and a play button.
platform::image::Image DefaultImage();
platform::image::Image DefaultVideo();

struct FileType {
  std::string_view ext;
  std::string_view color;
};
// The extensions that get an icon of their own, with their family colour.
const std::vector<FileType>& FileTypes();

// The template with its colour, label and label size filled in.
std::string FileTypeIcon(std::string_view svgTemplate, std::string_view ext, std::string_view color);

// Writes every file below outDir (frame/photo, public/assets,
// public/assets/ext). Returns an error text, or "" on success.
std::string GenerateAll(const std::string& outDir, std::string_view svgTemplate);

}  // namespace assetsgen
