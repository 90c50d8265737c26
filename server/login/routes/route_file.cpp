/*
 * Serves a stored reply file by the name in the URL and, after a GET, schedules its removal. The
 * name must pass ReplyFilePath before anything is opened, and failures answer JSON with status 404
 * or 500.
 */
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_replyfile.h"

namespace login {

using platform::http::Response;

Response handleLoginFile(platform::http::Request& req) {
  auto notFound = [] {
    Response r = ReplyJ(comm::Any::Map({{"error", "File not found"}}));
    r.SetStatus(404);
    return r;
  };
  std::optional<std::string> path = ReplyFilePath(req.Param("*"));
  if (!path) return notFound();
  int err = 0;
  auto file = platform::http::OpenFile::Open(*path, &err);
  if (!file) {
    // Only a missing file counts as not found here; another open error, such as a permission
    // problem, answers 500.
    if (err == ENOENT) return notFound();
    Response r = ReplyJ(comm::Any::Map({{"error", "File send failed"}}));
    r.SetStatus(500);
    return r;
  }
  Response r = Response::File(200, file, 0, file->Size());
  r.SetHeader("Content-Type", "application/octet-stream");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // A HEAD request sends nothing, so the file stays for its download.
  if (!req.IsHead()) RemoveReplyFileLater(*path);
  return r;
}

}  // namespace login
