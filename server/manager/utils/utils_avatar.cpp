/*
 * Answers user and group avatar requests with PNG bytes. Both loaders share one routine that
 * checks the id, chooses the stored picture or the default, and hands the path to the file reader.
 * Failures become HTTP errors: 400 for an empty or malformed id, 404 when neither picture exists,
 * 500 when reading fails.
 */
#include "server/manager/utils/utils_avatar.h"

#include <sys/stat.h>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_textfmt.h"
#include "server/manager/messages.h"

namespace manager {
namespace {

using platform::http::Response;

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Response LoadAvatar(std::string_view idText, std::string_view folder, const std::string& fallback,
                    std::string_view missing, std::string_view invalid) {
  if (idText.empty()) return Response::Error(400, missing);
  if (!comm::ParseUint(idText, 10, 32).ok) return Response::Error(400, invalid);
  // Only a checked digit string becomes part of the path.
  std::string path = comm::GetBaseDir() + "/public/" + std::string(folder) + "/" + std::string(idText) + ".png";
  if (!IsFile(path)) path = fallback;
  // Reached with either path, so this fails only when the default picture is absent as well.
  if (!IsFile(path)) return Response::Error(404, msg::kAvatarNotFound);
  return serveAvatarFile(path);
}

}  // namespace

Response serveAvatarFile(const std::string& path) {
  // The read can still fail after the existence check, for instance if the file is removed in
  // between.
  auto bytes = comm::ReadFile(path);
  if (!bytes) return Response::Error(500, msg::kAvatarReadFailed);
  Response r = Response::Bytes(200, "image/png", std::move(*bytes));
  r.SetHeader("Cache-Control", "no-store, no-cache");
  return r;
}

Response LoadUserAvatar(std::string_view uidText) {
  return LoadAvatar(uidText, "users", comm::GetDefaultUserAvatarPath(), msg::kAvatarMissingUID,
                    msg::kAvatarInvalidUID);
}

Response LoadGroupAvatar(std::string_view gidText) {
  return LoadAvatar(gidText, "groups", comm::GetDefaultGroupAvatarPath(), msg::kAvatarMissingGID,
                    msg::kAvatarInvalidGID);
}

}  // namespace manager
