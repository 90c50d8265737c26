// The console's logo: one PNG or SVG file, <public>/branding/logo.png or
// logo.svg, served at /public/branding/.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace manager {

class BrandingStore {
 public:
  explicit BrandingStore(std::string dir);
  // "/public/branding/logo.png" or ".svg" (png first), "" without a logo.
  std::string LogoURL() const;
  // The extension (any case) must be .png or .svg and the bytes at most
  // 524,288: Invalid with the reply text otherwise. Writes logo<ext> and
  // removes the logo of the other extension; saves and deletes take turns,
  // so only one logo is ever left.
  comm::Error Save(std::string_view bytes, std::string_view extension);
  // Removes the first logo found (png first); none is no error.
  comm::Error Delete();

 private:
  std::string dir_;
  std::mutex mu_;
};

BrandingStore& Branding();
std::string GetBrandingLogoURL();
comm::Error SaveBrandingLogo(std::string_view bytes, std::string_view extension);
comm::Error DeleteBrandingLogo();

}  // namespace manager
