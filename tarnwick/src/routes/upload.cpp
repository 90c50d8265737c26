// Uploads and the files they become: stored uploads, videos prepared for the
// browser, avatars, the routes that send stored files back, and the config
// facts the forum's pages read.
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/ptl/ptl.h"
#include "tarnwick/src/routes/routes.h"

namespace tarnwick::routes {

Response TarnwickConfig(Request&) {
  auto deps = Running();
  comm::Any body = ptl::OK();
  body.Add("max_upload_size_mb", deps->Cfg.MaxUploadSizeMB);
  body.Add("allow_register", static_cast<bool>(deps->OnRegister));
  body.Add("is_standalone", !deps->IsEmbedded);
  body.Add("admin_uid", comm::Any::Uint(deps->Cfg.AdminUID));
  body.Add("version", Version());
  body.Add("site_title", deps->Cfg.SiteTitle);
  return ptl::Reply(body);
}

}  // namespace tarnwick::routes
