// Any bytes either fail to decode or give an image that scales, encodes and
// decodes again to the same size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::image;
  // A lower pixel limit than the server's keeps each run within the fuzzer's memory budget.
  auto img = Decode(std::string_view(reinterpret_cast<const char*>(data), size), 4'000'000);
  if (!img) return 0;
  if (img->width <= 0 || img->height <= 0 || img->pix.size() != size_t(img->width) * img->height * 4) std::abort();
  Image small = Resize(*img, 1 + img->width % 37, 1 + img->height % 29);
  auto png = EncodePNG(small);
  if (!png) std::abort();
  auto back = Decode(*png, 4'000'000);
  if (!back || back->width != small.width || back->height != small.height) std::abort();
  return 0;
}
