// The console's cloud-drive administration: owners, folder trees, file
// pages, deletion, signed file links and the ZIP export.
#include <sys/stat.h>

#include "platform/http/files.h"
#include "server/comm/comm_decode.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_log.h"
#include "server/comm/safego.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_audit.h"
#include "server/manager/utils/utils_cloud_admin.h"
#include "server/manager/utils/utils_cloud_export.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Lets the console browse, delete and export cloud-drive content. The JSON routes decode a body,
// call the Cloud helpers and turn their errors into replies through CloudError. An export takes
// two requests: the first prepares it and answers with a url and totals, the second looks up a
// ticket and streams the ZIP. The two public routes run outside the session gate, so each checks
// its signature or ticket before doing anything else. kMaxU32 is the highest owner the decoder is
// given, so the later casts to 32 bits lose nothing.
constexpr uint64_t kMaxU32 = 0xFFFFFFFF;

// Reduces a helper's error to two fixed replies: Invalid is the caller's mistake and gives 400,
// the rest give 500. The error's own text is not sent.
Response CloudError(const comm::Error& err) {
  if (err.Is(platform::base::ErrorKind::Invalid)) return ErrorReply(400, msg::kAuditInvalidRequest);
  return ErrorReply(500, msg::kAuditQueryFailed);
}

// The items of a cloudItemsReq body: [{"id": n, "isdir": b}...]; false when
// the value is no array of such objects.
bool DecodeItems(const comm::Any& v, std::vector<CloudSelectItem>* out) {
  // Null counts as an empty selection and succeeds with nothing added to out.
  if (v.IsNull()) return true;
  if (!v.IsArray()) return false;
  for (const comm::Any& it : v.Items()) {
    // A null element adds a default item instead of being refused, so out keeps one entry for each
    // array element.
    if (it.IsNull()) {
      out->push_back({});
      continue;
    }
    // JsonRecord decodes text, so the element is encoded again to get the same typed checks as a
    // whole body. When a later element fails, out already holds the earlier ones; callers must
    // discard it on false.
    auto text = comm::json::Encode(it);
    if (!text) return false;
    uint64_t id = 0;
    bool isdir = false;
    if (comm::JsonRecord().Uint("id", &id).Bool("isdir", &isdir).Decode(*text)) return false;
    out->push_back({id, isdir});
  }
  return true;
}

// The owner is kept in 64 bits because the decoder writes a uint64_t; handlers narrow it when they
// call the helpers.
struct ItemsReq {
  int64_t dtype = 0;
  uint64_t owner = 0;
  std::vector<CloudSelectItem> items;
};

bool DecodeItemsReq(const Request& req, ItemsReq* r) {
  // The list is first taken as a raw value, since its elements need a decoding pass of their own
  // in DecodeItems.
  comm::Any items;
  if (comm::JsonRecord().Int("dtype", &r->dtype).Uint("owner", &r->owner, kMaxU32).Value("items", &items).Decode(
          req.Body())) {
    return false;
  }
  return DecodeItems(items, &r->items);
}

Response handleCloudOwners(Request& req) {
  int64_t dtype = 0, page = 0, pageSize = 0;
  std::string keyword;
  bool all = false;
  if (comm::JsonRecord()
          .Int("dtype", &dtype)
          .Text("keyword", &keyword)
          .Int("page", &page)
          .Int("page_size", &pageSize)
          .Bool("all", &all)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kAuditInvalidRequest);
  }
  auto r = CloudOwners(dtype, keyword, page, pageSize, all);
  if (!r) return CloudError(r.error());
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"items", r->items}, {"total", comm::Any::I64(r->total)}}));
}

Response handleCloudTree(Request& req) {
  int64_t dtype = 0;
  uint64_t owner = 0;
  if (comm::JsonRecord().Int("dtype", &dtype).Uint("owner", &owner, kMaxU32).Decode(req.Body())) {
    return ErrorReply(400, msg::kAuditInvalidRequest);
  }
  auto tree = CloudLoadTree(dtype, static_cast<uint32_t>(owner));
  if (!tree) return CloudError(tree.error());
  // The view is logged only once the tree has loaded, so a failed request leaves no view entry.
  LogCloudView(dtype, static_cast<uint32_t>(owner));
  // The loaded tree is itself the reply object; the status is set beside its own keys.
  tree->Set("status", "ok");
  return JsonReply(200, *tree);
}

Response handleCloudFiles(Request& req) {
  CloudFilesQuery q;
  // The decoder needs a 64-bit target, so the owner goes through this local and is copied into q
  // after decoding.
  uint64_t owner = 0;
  if (comm::JsonRecord()
          .Int("dtype", &q.dtype)
          .Uint("owner", &owner, kMaxU32)
          .Int("box", &q.box)
          .Uint("pid", &q.pid)
          .Text("keyword", &q.keyword)
          .Text("sort", &q.sort)
          .Bool("desc", &q.desc)
          .Int("page", &q.page)
          .Int("page_size", &q.page_size)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kAuditInvalidRequest);
  }
  q.owner = static_cast<uint32_t>(owner);
  auto page = CloudLoadFiles(q);
  if (!page) return CloudError(page.error());
  return JsonReply(200,
                   comm::Any::Map({{"status", "ok"}, {"items", page->items}, {"total", comm::Any::I64(page->total)}}));
}

Response handleCloudDelete(Request& req) {
  ItemsReq r;
  if (!DecodeItemsReq(req, &r)) return ErrorReply(400, msg::kAuditInvalidRequest);
  auto done = CloudDelete(r.dtype, static_cast<uint32_t>(r.owner), r.items);
  if (!done) return CloudError(done.error());
  return JsonReply(200, comm::Any::Map({{"status", "ok"},
                                        {"dirs", comm::Any::I64(done->Folders)},
                                        {"files", comm::Any::I64(done->Files)},
                                        {"bytes", comm::Any::I64(done->Bytes)}}));
}

// An empty path is false without asking the system. Any stat error also counts as absent, and so
// does a symbolic link whose target is gone, because stat follows links.
bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

Response handleCloudFile(Request& req) {
  // This must stay the first step: the route has no session check, and the parameters below choose
  // which file is sent.
  if (!VerifyCloudFile(req)) return Response::Error(403, msg::kLinkExpired);
  std::string_view hash = req.Query("h"), kind = req.Query("k"), name = req.Query("n"), ctx = req.Query("c");
  const bool download = req.Query("d") == "1";
  std::string path = AuditResolveFilePath(hash);
  if (path.empty()) return Response::Error(404, msg::kAuditFileNotFound);
  Response r;
  if (kind == "t") {
    std::string thumb;
    // The thumbnail beside the hash's own path is tried first, then the one beside the resolved
    // file; the first that exists wins.
    for (const std::string& p : {comm::GetCloudHashFilePath(hash) + ".thumbnail", path + ".thumbnail"}) {
      if (Exists(p)) {
        thumb = p;
        break;
      }
    }
    // An image without a thumbnail stands in for it at full size; other files without one answer
    // 404.
    if (thumb.empty() && isImageFile(path)) thumb = path;
    r = thumb.empty() ? Response::Error(404, msg::kNoThumbnail) : serveAuditFile(req, thumb, "", false);
  } else {
    // Logged before the file is served, so the entry exists even if sending fails. Requests
    // without d=1 are not logged here.
    if (download) LogCloudDownload(ctx, name);
    r = serveAuditFile(req, path, name, download);
  }
  // Covers files, thumbnails and the missing-thumbnail reply; the earlier 403 and 404 replies
  // return without these headers.
  SetAuditFileHeaders(r);
  return r;
}

Response handleCloudExport(Request& req) {
  ItemsReq r;
  if (!DecodeItemsReq(req, &r)) return ErrorReply(400, msg::kAuditInvalidRequest);
  auto info = CloudPrepareExport(r.dtype, static_cast<uint32_t>(r.owner), r.items);
  if (!info) {
    // Tested before CloudError, which would replace the refusal's explanation with a general text.
    if (IsExportRefusal(info.error())) return ErrorReply(400, info.error().Text());
    return CloudError(info.error());
  }
  return JsonReply(200, comm::Any::Map({{"status", "ok"},
                                        {"url", info->url},
                                        {"files", comm::Any::I64(info->files)},
                                        {"bytes", comm::Any::I64(info->bytes)},
                                        {"missing", comm::Any::I64(info->missing)}}));
}

// The archive is written on a task of its own, so a slow client holds no
// worker; a failure half-way breaks the connection, so the browser reports
// an incomplete download instead of a damaged archive.
Response handleCloudExportDownload(Request& req) {
  auto ticket = CloudExportLookup(req.Query("t"));
  if (!ticket) return Response::Error(403, msg::kLinkExpired);
  // Both lambdas capture the ticket by value, because the writing goes on after this handler has
  // returned.
  Response r = Response::Stream(200, "application/zip", [ticket](std::shared_ptr<platform::http::StreamWriter> w) {
    comm::SafeGoTask("cloud export", [ticket, w] {
      // The view is only lent for the call, so each chunk is copied into a string that Write can
      // own. Write's result goes back to CloudWriteExport.
      comm::Error err = CloudWriteExport(*ticket, [&w](std::string_view chunk) { return w->Write(std::string(chunk)); });
      if (err) {
        comm::LogWarn("manager", "cloud export stream aborted: " + err.Text());
        w->Abort();
        // Without this return, Close would run after Abort on the same stream.
        return;
      }
      w->Close();
    });
  });
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.SetHeader("Cache-Control", "no-store");
  std::string cd = platform::http::FormatMediaType("attachment", {{"filename", ticket->FileName}});
  // If no valid header value could be built, the header is left out and the browser picks the file
  // name.
  if (!cd.empty()) r.SetHeader("Content-Disposition", cd);
  return r;
}

}  // namespace

// The file route registers HEAD explicitly because the console's router does not answer HEAD from
// a GET route; the export download takes GET only.
void RegisterCloudAdminRoutes(platform::http::Router& r) {
  r.Post("/api/cloud/owners", handleCloudOwners);
  r.Post("/api/cloud/tree", handleCloudTree);
  r.Post("/api/cloud/files", handleCloudFiles);
  r.Post("/api/cloud/delete", handleCloudDelete);
  // The link's signature is the only credential of the file route.
  PublicRoutes(r).Get("/api/cloud/file", handleCloudFile).Head("/api/cloud/file", handleCloudFile);
  r.Post("/api/cloud/export", handleCloudExport);
  // The ticket's token is the only credential of the download.
  PublicRoutes(r).Get("/api/cloud/export/download", handleCloudExportDownload);
}

}  // namespace manager
