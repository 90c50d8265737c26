// The console's logo.
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_branding.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

Response LogoURLReply(std::string url) { return OkData(comm::Any::Map({{"url", std::move(url)}})); }

Response handleGetBrandingLogo(Request&) { return LogoURLReply(GetBrandingLogoURL()); }

Response handleUploadBrandingLogo(Request& req) {
  auto form = req.MultipartForm();
  if (!form) return ErrorReply(400, msg::kFormParseFailed);
  const platform::http::FormFile* file = (*form)->File("logo");
  if (!file) return ErrorReply(400, msg::kNoUploadFile);
  // The extension after the last "." of the name's last element.
  std::string_view name = file->fileName;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string_view ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) ext = name.substr(dot);
  auto bytes = comm::ReadFile(file->path);
  if (!bytes) return ErrorReply(500, msg::kFileReadFailed);
  if (auto err = SaveBrandingLogo(*bytes, ext)) return ErrorReply(400, err.Text());
  return LogoURLReply(GetBrandingLogoURL());
}

Response handleDeleteBrandingLogo(Request&) {
  if (DeleteBrandingLogo()) return ErrorReply(500, msg::kDeleteFailed);
  return JsonReply(200, comm::Any::Map({{"status", "ok"}}));
}

}  // namespace

void RegisterBrandingRoutes(platform::http::Router& r) {
  r.Get("/api/branding/logo", handleGetBrandingLogo);
  // Larger forms go to temporary files; a body above the server's limit
  // reaches the handler as a form that cannot be read.
  platform::http::RouteOptions upload;
  upload.upload = true;
  upload.tooLargeToHandler = true;
  r.Post("/api/branding/logo", handleUploadBrandingLogo, upload);
  r.Delete("/api/branding/logo", handleDeleteBrandingLogo);
}

}  // namespace manager
