/*
 * Serves the save, load and check routes for files. On a save, chooseUploadPart is asked where
 * each multipart part goes; for the file part it opens an UploadSink from the request's parameters
 * and leaves it in a request local. handleFileSave then picks that sink up and hands it to
 * SaveFileStream, so the part must have been taken before the handler can succeed. Load passes its
 * query values on to LoadFile or HeadImage, and check looks a hash and size up.
 */
#include <memory>
#include <string>

#include "server/comm/comm_decode.h"
#include "server/storage/messages.h"
#include "server/storage/routes/routes.h"
#include "server/storage/utils/utils_download.h"
#include "server/storage/utils/utils_reply.h"
#include "server/storage/utils/utils_upload.h"

namespace storage {
namespace {

constexpr std::string_view kFilePart = "Kestrova_File_List";
constexpr const char* kUploadLocal = "storage.upload";

struct UploadParams {
  UploadInfo info;
  bool cloud = false;
};

// The query names the upload; without a query "ftype" the headers "ftype"
// and "fhash" give the type and the hash.
UploadParams ReadUploadParams(const Request& req) {
  UploadParams p;
  std::string_view ftype = req.Query("ftype");
  std::string_view hash = req.Query("fname");
  // Type and hash change source together: without "ftype" in the query, an "fname" given there is
  // ignored in favour of the "fhash" header.
  if (ftype.empty()) {
    ftype = req.Header("ftype");
    hash = req.Header("fhash");
  }
  p.info.ftype = static_cast<int>(atoiOrZero(ftype));
  p.info.hash = std::string(hash);
  p.info.flagid = std::string(req.Query("flagid"));
  p.info.objw = atoiOrZero(req.Query("objw"));
  p.info.objh = atoiOrZero(req.Query("objh"));
  p.cloud = req.Query("cloud") == "1";
  return p;
}

Response UploadReply(bool ok) {
  return writeJSON(comm::Any::Map({{"success", ok ? msg::kUploadOK : msg::kUploadError}}));
}

Response handleFileSave(Request& req) {
  if (req.Method() != "POST") return methodNotAllowed();
  auto form = req.MultipartForm();
  auto upload = req.LocalOr<std::shared_ptr<UploadSink>>(kUploadLocal, nullptr);
  // A null sink means that no part was taken as the file; this and an incomplete sink both get the
  // upload error message.
  if (!form || !upload || !upload->Complete()) return UploadReply(false);
  // SaveFileStream gives an error value, so its negation is the success flag.
  return UploadReply(!SaveFileStream(*upload, ReadUploadParams(req).info));
}

Response handleFileLoad(Request& req) {
  return LoadFile(req, req.Query("ftype"), req.Query("fname"), req.Query("fhash"), req.Query("flagid"),
                  req.Query("fshow"), req.Query("fnail"), req.Query("cloud") == "1");
}

Response handleFileLoadHead(Request& req) {
  if (auto r = HeadImage(req.Query("ftype"), req.Query("fname"))) return std::move(*r);
  return Response();
}

Response handleFileCheck(Request& req) {
  if (req.Method() != "POST") return methodNotAllowed();
  std::string hash;
  int64_t size = 0, type = 0;
  // Stays the answer when the body does not decode, the hash is empty or the size is 0;
  // CheckFileExists is not asked then.
  comm::Any existed = "unknown";
  if (!comm::JsonRecord().Text("hash", &hash).Int("size", &size).Int("type", &type).Decode(req.Body()) &&
      !hash.empty() && size != 0) {
    existed = CheckFileExists(hash, size);
  }
  return writeJSON(comm::Any::Map({{"existed", std::move(existed)}}));
}

}  // namespace

platform::http::PartTarget chooseUploadPart(Request& req, const platform::http::PartInfo& part) {
  if (req.Method() != "POST" || part.formName != kFilePart) return platform::http::PartTarget::Skip();
  UploadParams p = ReadUploadParams(req);
  auto upload = UploadSink::Open(p.info.ftype, p.info.hash, p.info.flagid, p.cloud);
  if (!upload) return platform::http::PartTarget::Refuse(upload.error().Text());
  // The local is what carries the sink over to handleFileSave, which has no other way to find it.
  req.SetLocal(kUploadLocal, *upload);
  // Parts after the file are never read.
  return platform::http::PartTarget::Sink(*upload, true);
}

void RegisterFileRoutes(Router& r) {
  platform::http::RouteOptions upload;
  upload.bodyLimit = UINT64_MAX;  // uploads have no size limit here
  upload.parts = chooseUploadPart;
  r.Any("/api/v12/file/save", handleFileSave, upload);
  r.Any("/api/v12/file/load", [](Request& req) {
    if (req.Method() == "GET") return handleFileLoad(req);
    if (req.Method() == "HEAD") return handleFileLoadHead(req);
    return methodNotAllowed();
  });
  r.Any("/api/v12/file/check", handleFileCheck, jsonRoute());
}

}  // namespace storage
