/*
 * Keeps one logo file in a folder, named logo plus an allowed extension, and gives its public
 * address. Save and Delete hold the store's mutex, while LogoURL looks at the disk anew on each
 * call. The free functions at the end work on one store shared by the whole process.
 */
#include "server/manager/utils/utils_branding.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_textfmt.h"
#include "server/manager/messages.h"
#include "server/manager/utils/utils_channel.h"

namespace manager {

namespace {
// PNG stands first, so LogoURL and Delete look for it first. Entries must be lower case, because
// Save lowers the extension before searching here.
constexpr std::string_view kExtensions[] = {".png", ".svg"};
}

BrandingStore::BrandingStore(std::string dir) : dir_(std::move(dir)) {}

std::string BrandingStore::LogoURL() const {
  for (std::string_view ext : kExtensions) {
    if (comm::FileExist(dir_ + "/logo" + std::string(ext))) return "/public/branding/logo" + std::string(ext);
  }
  return {};
}

comm::Error BrandingStore::Save(std::string_view bytes, std::string_view extension) {
  std::string ext(extension);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::find(std::begin(kExtensions), std::end(kExtensions), ext) == std::end(kExtensions)) {
    return comm::Error::Invalid(std::string(msg::kOnlyPNGOrSVG));
  }
  if (bytes.size() > kPictureLimit) return comm::Error::Invalid(std::string(msg::kFileTooLarge));
  std::lock_guard lock(mu_);
  if (auto err = comm::EnsureDir(dir_)) return err;
  // Without this a new logo.svg would stay hidden behind an old logo.png, which LogoURL finds
  // first.
  for (std::string_view other : kExtensions) {
    if (other != ext) ::unlink((dir_ + "/logo" + std::string(other)).c_str());
  }
  return comm::WriteFileAtomic(dir_ + "/logo" + ext, bytes, 0644);
}

comm::Error BrandingStore::Delete() {
  std::lock_guard lock(mu_);
  for (std::string_view ext : kExtensions) {
    std::string path = dir_ + "/logo" + std::string(ext);
    if (!comm::FileExist(path)) continue;
    // A file that vanished after the check counts as deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return comm::PathError("remove", path, errno);
    return {};
  }
  return {};
}

BrandingStore& Branding() {
  // Built once, on the first call.
  static BrandingStore store(comm::GetPublicPath() + "/branding");
  return store;
}

std::string GetBrandingLogoURL() { return Branding().LogoURL(); }
comm::Error SaveBrandingLogo(std::string_view bytes, std::string_view extension) {
  return Branding().Save(bytes, extension);
}
comm::Error DeleteBrandingLogo() { return Branding().Delete(); }

}  // namespace manager
