// Uploads and the files they become: stored uploads, videos prepared for the
// browser, avatars, the routes that send stored files back, and the config
// facts the forum's pages read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/http/files.h"
#include "platform/http/mime.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/ptl/ptl.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_auth.h"
#include "tarnwick/src/utils/utils_upload.h"

namespace tarnwick::routes {
namespace {

namespace fs = std::filesystem;
using platform::base::ErrorKind;

constexpr std::string_view kErrNoFile = "ERR_NO_FILE";
constexpr std::string_view kErrFileTooLarge = "ERR_FILE_TOO_LARGE";
constexpr std::string_view kErrCreateDir = "ERR_CREATE_DIR";
constexpr std::string_view kErrOpenFile = "ERR_OPEN_FILE";
constexpr std::string_view kErrSaveFile = "ERR_SAVE_FILE";
constexpr std::string_view kErrInvalidImage = "ERR_INVALID_IMAGE";

// Uploads are copied through a buffer of this size.
constexpr size_t kCopyBuffer = 4 * 1024 * 1024;

// A folder that already exists is no error to create_directories, so repeated uploads on one day
// pass. The second check makes sure that the path really is a directory.
bool makeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  return fs::is_directory(dir, ec);
}

// Copies the open descriptor src into a new (or truncated) file at dst.
bool copyInto(int src, const std::string& dst) {
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  std::vector<char> buf(kCopyBuffer);
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read keeps ok true and is tried again; any other error clears ok, which
      // ends the loop.
      ok = errno == EINTR;
      continue;
    }
    // write may take fewer bytes than asked, so done moves on by what was taken: after 1 MiB of a
    // 4 MiB block, the next call starts 1 MiB into the buffer.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
  }
  // close stands first in the expression so that the descriptor is released even after a failed
  // copy. Its own result counts too, because some write errors are reported only at close.
  return ::close(out) == 0 && ok;
}

Response uploadReply(std::string url, std::string filename, int64_t aver) {
  comm::Any body = ptl::OK();
  body.Add("url", std::move(url), true);
  body.Add("filename", std::move(filename), true);
  body.Add("aver", aver, true);
  return ptl::Reply(body);
}

// Every answer about a stored upload: the browser must not guess another
// type, and a page among the uploads runs without this site's rights.
Response guarded(Response r) {
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.SetHeader("Content-Security-Policy", "sandbox");
  return r;
}

// Sends a stored upload. Markup, script and anything of unknown type goes
// out as an attachment, so it never renders as a page of this site;
// pictures, video and audio show inline.
Response sendUpload(const Request& req, std::shared_ptr<platform::http::OpenFile> f, const std::string& name,
                    const std::string& downloadName) {
  namespace ph = platform::http;
  // The extension decides the type; only when it is unknown are the first 512 bytes examined. This
  // has to happen before f is moved into ServeOpenFile below.
  std::string ctype(ph::TypeByExtension(name));
  if (ctype.empty()) ctype = std::string(ph::DetectContentType(f->ReadAt(0, 512)));
  ph::FileReplyOptions o;
  o.contentType = ctype;
  o.nosniff = true;
  // Applies only when the caller gave no download name. A picture therefore stays inline, while an
  // active type or application/octet-stream is sent as an attachment under the last part of its
  // stored path.
  if (downloadName.empty() && (ph::IsActiveType(ctype) || ctype == "application/octet-stream")) {
    o.attachmentName = fs::path(name).filename().string();
  }
  Response r = ph::ServeOpenFile(req, std::move(f), name, o);
  if (!downloadName.empty()) {
    // A requested name makes any type an attachment. The filename* form carries percent-encoded
    // UTF-8, so names outside ASCII survive in the header.
    r.SetHeader("Content-Disposition", "attachment; filename*=UTF-8''" + utils::encodeRFC5987(downloadName));
  }
  return guarded(std::move(r));
}

Response forbidden() { return guarded(Response::Text(403, "forbidden")); }
Response notFoundText() { return guarded(Response::Text(404, "not found")); }

// The stored file a "p" parameter names, for /api/dl and /api/file: the
// Base64 of a "/uploads/..." path. Sets *answer when the request is refused.
std::shared_ptr<platform::http::OpenFile> fileFromParam(Request& req, std::string* rel, std::optional<Response>* answer) {
  // Links carry the Base64 text unescaped, so a "+" of it arrives as a blank.
  std::string p(req.Query("p"));
  for (char& c : p) {
    if (c == ' ') c = '+';
  }
  auto decoded = platform::crypto::Base64Decode(p);
  if (!decoded) {
    *answer = guarded(Response::Text(400, "invalid param"));
    return nullptr;
  }
  constexpr std::string_view kPrefix = "/uploads/";
  // The decoded text is checked before any path is built from it. A ".." is refused wherever it
  // stands, even inside a file name, and a zero byte is refused because C path calls would end the
  // path there.
  if (decoded->find("..") != std::string::npos || !decoded->starts_with(kPrefix) ||
      decoded->find('\0') != std::string::npos) {
    *answer = forbidden();
    return nullptr;
  }
  *rel = decoded->substr(kPrefix.size());
  // The path is resolved relative to the upload folder: "/uploads/a/b.png" becomes "a/b.png". A
  // missing file and a directory get the same 404.
  auto f = platform::http::OpenBeneath(utils::uploadBaseDir(Running()->PublicDir()), *rel);
  if (!f || f->IsDir()) {
    *answer = notFoundText();
    return nullptr;
  }
  return f;
}

}  // namespace

// The cast comes before the multiplication, so the product is computed in 64 bits: 4096 gives
// 4294967296, which a 32-bit int could not hold.
uint64_t UploadLimitBytes() {
  const int mb = Running()->Cfg.MaxUploadSizeMB;
  return static_cast<uint64_t>(mb < 1 ? 100 : mb) * 1024 * 1024;
}

// Checks the form file, copies it into a dated folder, then adjusts SVG and video files in place.
// Each failure before that last stage returns its own error code, and the reply carries the public
// address of the stored file.
Response Upload(Request& req) {
  const uint64_t uid = utils::CallerUID(req);
  auto form = req.MultipartForm();
  const platform::http::FormFile* file = form ? (*form)->File("file") : nullptr;
  if (!file) return ptl::Fail(kErrNoFile);
  // A file of exactly the limit is still accepted.
  if (file->size > UploadLimitBytes()) return ptl::Fail(kErrFileTooLarge);

  auto deps = Running();
  const std::string ext = utils::UploadExt(file->fileName);
  // The stored name is made from the uid, the time and the extension. The client's own file name
  // goes back only in the reply and takes no other part in the path.
  const auto name = utils::MakeUploadName(uid, std::chrono::system_clock::now(), ext);
  const std::string dir = utils::uploadBaseDir(deps->PublicDir()) + "/" + name.dateDir;
  if (!makeDirs(dir)) return ptl::Fail(kErrCreateDir, 500);
  // The source is opened before the target is created, so a failure here leaves no empty file in
  // the upload folder.
  int src = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return ptl::Fail(kErrOpenFile, 500);
  const std::string path = dir + "/" + name.fileName;
  // copyInto closes only the target it opened; src belongs to this function and is closed right
  // after, whether or not the copy worked.
  const bool saved = copyInto(src, path);
  ::close(src);
  if (!saved) return ptl::Fail(kErrSaveFile, 500);

  // Lower-cased for the comparisons below only, so ".SVG" is treated like ".svg" while the stored
  // name keeps the extension it was given.
  std::string extLower = ext;
  for (char& c : extLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extLower == ".svg") {
    // The content is read whole before the same path is truncated and rewritten. If the read
    // fails, the file stays as it was uploaded.
    if (auto content = comm::ReadFile(path)) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << utils::normalizeSVG(*content);
    }
  }
  // Both steps work on the file already saved, and no result of theirs is looked at here, so they
  // do not change the reply. The thumbnail is made after the faststart step.
  if (utils::IsVideoExt(extLower)) {
    utils::videoFaststart(deps->BaseDir, path, extLower);
    utils::generateVideoThumbnail(deps->BaseDir, deps->PublicDir(), path);
  }
  return uploadReply("/uploads/" + name.dateDir + "/" + name.fileName, file->fileName, 0);
}

Response UploadAvatar(Request& req) {
  const uint64_t uid = utils::CallerUID(req);
  auto form = req.MultipartForm();
  const platform::http::FormFile* file = form ? (*form)->File("file") : nullptr;
  if (!file) return ptl::Fail(kErrNoFile);
  if (!makeDirs(comm::GetUserAvatarDir())) return ptl::Fail(kErrCreateDir, 500);
  if (::access(file->path.c_str(), R_OK) != 0) return ptl::Fail(kErrOpenFile, 500);
  // Only an Invalid error is blamed on the picture; any other kind is answered as a failure to
  // save, with status 500.
  if (auto err = utils::StoreAvatar(file->path, uid)) {
    if (err.Kind() == ErrorKind::Invalid) return ptl::Fail(kErrInvalidImage);
    return ptl::Fail(kErrSaveFile, 500);
  }
  // By now the new avatar is stored, so a failed version update does not fail the request; the
  // reply then carries version 0.
  auto aver = Running()->Users->UpdateAvatarVer(uid);
  return uploadReply("/api/avatar/user?uid=" + std::to_string(uid), file->fileName, aver ? *aver : 0);
}

// Takes the path from the route's wildcard. The empty download name leaves it to sendUpload to
// choose inline or attachment by type.
Response ServeUploadFile(Request& req) {
  std::string rel(req.Param("*"));
  if (rel.find("..") != std::string::npos) return forbidden();
  auto f = platform::http::OpenBeneath(utils::uploadBaseDir(Running()->PublicDir()), rel);
  if (!f || f->IsDir()) return notFoundText();
  return sendUpload(req, std::move(f), rel, "");
}

Response DownloadFile(Request& req) {
  std::string rel;
  std::optional<Response> answer;
  auto f = fileFromParam(req, &rel, &answer);
  // fileFromParam sets answer on every path that returns null, so the dereference always finds a
  // value.
  if (!f) return std::move(*answer);
  std::string name(req.Query("n"));
  // Without an "n" parameter the stored file's own name is used, so that sendUpload gets a name
  // and answers with an attachment.
  if (name.empty()) name = fs::path(rel).filename().string();
  return sendUpload(req, std::move(f), rel, name);
}

// Finds the file as DownloadFile does but passes no name, so pictures, video and audio can show
// inline.
Response ServeFile(Request& req) {
  std::string rel;
  std::optional<Response> answer;
  auto f = fileFromParam(req, &rel, &answer);
  if (!f) return std::move(*answer);
  return sendUpload(req, std::move(f), rel, "");
}

Response TarnwickConfig(Request&) {
  auto deps = Running();
  comm::Any body = ptl::OK();
  body.Add("max_upload_size_mb", deps->Cfg.MaxUploadSizeMB);
  // Tells the pages only whether OnRegister is set.
  body.Add("allow_register", static_cast<bool>(deps->OnRegister));
  body.Add("is_standalone", !deps->IsEmbedded);
  body.Add("admin_uid", comm::Any::Uint(deps->Cfg.AdminUID));
  body.Add("version", Version());
  body.Add("site_title", deps->Cfg.SiteTitle);
  return ptl::Reply(body);
}

}  // namespace tarnwick::routes
