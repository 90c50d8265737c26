/*
 * Answers download requests with files sent from disk. LoadFile chooses by type code: an avatar is
 * found by its numeric id, anything else by its hash through resolveFilePath, and a picture, video
 * or binary helper then opens the file and sets the headers. Pictures, avatars and video
 * thumbnails fall back to a default picture when their own file is missing, while other files end
 * in 404. The open file is moved into the Response, so its size and first bytes have to be read
 * before that move.
 */
#include "server/storage/utils/utils_download.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/http/parse.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/storage/messages.h"
#include "server/storage/utils/utils_reply.h"
#include "server/storage/utils/utils_upload.h"

namespace storage {
namespace {

using platform::http::OpenFile;

bool Exists(const std::string& path) { return !path.empty() && comm::FileExist(path); }

// An empty path, a failed open and a directory all come back as null, so callers need one test to
// choose their 404.
std::shared_ptr<OpenFile> OpenRegular(const std::string& path) {
  if (path.empty()) return nullptr;
  auto f = OpenFile::Open(path);
  if (!f || f->IsDir()) return nullptr;
  return f;
}

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string Sniff(const OpenFile& f) {
  std::string b = f.ReadAt(0, 8);
  // A short file gives fewer than 8 bytes, so the length is tested before b[0] and b[1] are read.
  // The casts matter where char is signed: 0xFF would compare as -1 and never match.
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8) {
    return "jpeg";
  }
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0x89 && b.compare(1, 3, "PNG") == 0) return "png";
  if (b.starts_with("GIF")) return "gif";
  if (b.starts_with("RIFF")) return "webp";
  return "png";
}

// Types without a default picture give "", which OpenRegular turns into null and the caller into a
// 404.
std::string DefaultPicture(int type) {
  switch (type) {
    case kTypeImage:
    case kTypeImage2:
      return comm::GetDefaultImagePath();
    case kTypeVideo:
      return comm::GetDefaultVideoPath();
    case kTypeUserAvatar:
      return comm::GetDefaultUserAvatarPath();
    case kTypeGroupAvatar:
      return comm::GetDefaultGroupAvatarPath();
    default:
      return {};
  }
}

Response NotStored() { return httpJSON(404, comm::Any::Map({{"error", msg::kFileNotFound}})); }

Response WholeFile(std::shared_ptr<OpenFile> f, std::string_view contentType) {
  // Taken before the next line moves f away; afterwards the pointer is null.
  uint64_t size = f->Size();
  Response r = Response::File(200, std::move(f), 0, size);
  r.SetHeader("Content-Type", contentType);
  return r;
}

Response Attachment(Response r, std::string_view name) {
  // The name goes through dispositionName because a raw CR or LF in it would end the header line
  // early.
  r.SetHeader("Content-Disposition", "attachment; filename=" + dispositionName(name));
  return r;
}

// Avatars are sent as they are stored, with no caching.
Response AvatarReply(std::shared_ptr<OpenFile> f, std::string_view subtype) {
  Response r = WholeFile(std::move(f), "image/" + std::string(subtype));
  r.SetHeader("Cache-Control", "no-store, no-cache");
  return r;
}

Response downloadAvatarFile(std::string path, int type, std::string_view fshow) {
  // An avatar file of zero length counts as missing, so the default picture replaces it.
  if (!Exists(path) || comm::GetFileSize(path) == 0) path = DefaultPicture(type);
  auto f = OpenRegular(path);
  if (!f) return Response::Error(404, msg::kAvatarNotFound);
  // Settled while f still owns the file, since the next line moves it into the reply.
  std::string subtype = fshow.empty() ? "png" : Sniff(*f);
  return AvatarReply(std::move(f), subtype);
}

Response sendImageFile(const std::string& path, std::string_view fshow, bool thumbnail) {
  auto f = OpenRegular(path);
  if (!f) return NotStored();
  // The test runs the other way round than in downloadAvatarFile: here an empty fshow looks at the
  // bytes and any other value gives "png".
  std::string subtype = fshow.empty() ? Sniff(*f) : "png";
  Response r = Attachment(WholeFile(std::move(f), "image/" + subtype), BaseName(path));
  if (thumbnail) r.SetHeader("X-Is-Thumbnail", "true");
  return r;
}

Response downloadImageFile(const std::string& path, std::string_view fshow, std::string_view fnail) {
  std::string chosen = path;
  bool thumbnail = false;
  // Without a thumbnail on disk the full picture is sent and X-Is-Thumbnail stays unset. The test
  // for an empty path keeps a refused hash from turning into the relative name ".thumbnail".
  if (!fnail.empty() && !path.empty() && Exists(path + ".thumbnail")) {
    chosen = path + ".thumbnail";
    thumbnail = true;
  }
  // A missing picture is answered with the default one and status 200; a 404 follows only when the
  // default cannot be opened either.
  if (!Exists(chosen)) chosen = DefaultPicture(kTypeImage);
  return sendImageFile(chosen, fshow, thumbnail);
}

Response sendVideoFile(const Request& req, bool thumbnail, const std::string& path) {
  auto f = OpenRegular(path);
  if (!f) return NotStored();
  std::string base = BaseName(path);
  if (thumbnail) {
    // The reply is a picture, so its name has to end in ".png": "abc.thumbnail" becomes
    // "abc.thumbnail.png", while a default picture already named that way keeps its name. This
    // branch returns before Range is looked at.
    Response r = Attachment(WholeFile(std::move(f), "image/png"), base.ends_with(".png") ? base : base + ".png");
    r.SetHeader("X-Is-Thumbnail", "true");
    return r;
  }
  // Kept in a variable because the 206 branch still needs the full size after f has been moved.
  const uint64_t size = f->Size();
  std::string_view range = req.Header("Range");
  if (!range.empty()) {
    // One range as RFC 9110 reads it; anything else is served whole.
    platform::http::ByteRange br = platform::http::ParseRange(range, size);
    if (br.kind == platform::http::ByteRange::kUnsatisfiable) {
      Response r = Response::Empty(416);
      r.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    if (br.kind == platform::http::ByteRange::kSingle) {
      Response r = Response::File(206, std::move(f), br.start, br.length);
      // The last position is inclusive, hence the -1: start 100 and length 50 of a 1000-byte file
      // give "bytes 100-149/1000".
      r.SetHeader("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                       std::to_string(br.start + br.length - 1) + "/" + std::to_string(size));
      r.SetHeader("Accept-Ranges", "bytes");
      r.SetHeader("Content-Type", "video/mp4");
      return r;
    }
  }
  return Attachment(WholeFile(std::move(f), "video/mp4"), base + ".mp4");
}

// With fnail set the video itself is never sent: the answer is its thumbnail or, without one, the
// default video picture, marked as a thumbnail in both cases.
Response downloadVideoFile(const Request& req, const std::string& path, std::string_view fnail) {
  if (fnail.empty()) return sendVideoFile(req, false, path);
  if (!path.empty()) {
    // A path that already names a thumbnail is used as it is, so the suffix is not added twice.
    std::string thumb = path.ends_with(".thumbnail") ? path : path + ".thumbnail";
    if (Exists(thumb)) return sendVideoFile(req, true, thumb);
  }
  return sendVideoFile(req, true, DefaultPicture(kTypeVideo));
}

Response sendBinaryFile(const std::string& path, std::string_view fname) {
  auto f = OpenRegular(path);
  if (!f) return NotStored();
  std::string name = fname.empty() ? BaseName(path) : std::string(fname);
  return Attachment(WholeFile(std::move(f), "application/octet-stream"), name);
}

}  // namespace

std::string resolveFilePath(std::string_view hash, bool cloud) {
  if (!comm::IsSafeFileHash(hash)) return {};
  std::string chat = comm::GetHashFilePath(hash);
  std::string cl = comm::GetCloudHashFilePath(hash);
  const std::string& first = cloud ? cl : chat;
  const std::string& second = cloud ? chat : cl;
  if (Exists(first)) return first;
  if (Exists(second)) return second;
  // Neither store has the file. The caller still gets a path, so a result that is not empty does
  // not prove that the file exists.
  return first;
}

bool CheckFileExists(std::string_view hash, int64_t size) {
  if (!comm::IsSafeFileHash(hash)) return false;
  for (const std::string& p : {comm::GetHashFilePath(hash), comm::GetCloudHashFilePath(hash)}) {
    // Both stores are tried, and a copy of another length does not count. For size 500, a 300-byte
    // chat copy is passed over and a 500-byte cloud copy gives true.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_size == size) return true;
  }
  return false;
}

std::string checkImageType(const std::string& path) {
  auto f = OpenRegular(path);
  return f ? Sniff(*f) : "png";
}

std::string dispositionName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Unsigned, so that bytes from 0x80 up compare above 0x20 and UTF-8 names pass unchanged. CR
    // and LF each become one blank: "a", CR, LF, "b" gives "a", two blanks, "b".
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      out.push_back(' ');
    } else if (u >= 0x20 && u != 0x7F) {
      out.push_back(c);
    }
  }
  return out;
}

Response LoadFile(const Request& req, std::string_view ftype, std::string_view fname, std::string_view fhash,
                  std::string_view flagid, std::string_view fshow, std::string_view fnail, bool cloud) {
  // A type text that does not parse gives 0, which is no avatar, picture or video and so ends in
  // sendBinaryFile.
  const int type = static_cast<int>(atoiOrZero(ftype));
  if (isAvatarType(type)) {
    // An id that does not parse becomes 0 instead of an error. The paths below are built from this
    // number, never from the client's text.
    const uint32_t id = parseUint32(flagid).value_or(0);
    const bool user = type == kTypeUserAvatar;
    std::string avatar = user ? comm::GetUserAvatarPath(id) : comm::GetGroupAvatarPath(id);
    std::string candidate = avatar;
    if (atoiOrZero(fshow) == 1) {
      candidate = comm::JoinClean(user ? comm::GetUserAvatarDir() : comm::GetGroupAvatarDir(),
                                  std::to_string(id) + ".thumbnail");
      // Small avatars have no thumbnail, so the full avatar stands in for it.
      if (!Exists(candidate)) candidate = avatar;
    }
    return downloadAvatarFile(candidate, type, fshow);
  }
  // With no fhash, fname serves as the hash, and sendBinaryFile later uses the same text as the
  // download name.
  std::string_view hash = fhash.empty() ? fname : fhash;
  // Clients take an empty 200 for "nothing to fetch".
  if (hash.size() < 6) return Response();
  // A refused hash gives "" here: a picture request then gets the default picture, a video request
  // with fnail the default video picture, and the others a 404.
  std::string path = resolveFilePath(hash, cloud);
  if (isImageType(type)) return downloadImageFile(path, fshow, fnail);
  if (type == kTypeVideo) return downloadVideoFile(req, path, fnail);
  return sendBinaryFile(path, fname);
}

std::optional<Response> HeadImage(std::string_view ftype, std::string_view fname) {
  if (!isImageType(static_cast<int>(atoiOrZero(ftype))) || fname.size() < 7) return std::nullopt;
  std::string path = resolveFilePath(fname, false);
  Response r;
  // A picture that is not stored is still answered, as "image/png"; only the type and length tests
  // above decline.
  r.SetHeader("Content-Type", "image/" + (Exists(path) ? checkImageType(path) : std::string("png")));
  return r;
}

Response GetCloudThumbnail(std::string_view ext, std::string_view hash) {
  if (hash.size() < 6) return Response::Error(400, msg::kInvalidHash);
  std::string file, type;
  if (comm::IsSafeFileHash(hash)) {
    std::string thumb = comm::GetCloudHashFilePath(hash) + ".thumbnail";
    // The comma joins both assignments under the one if, so the content type cannot drift from the
    // chosen file.
    if (Exists(thumb)) file = thumb, type = "image/png";
  }
  // Reached for a refused hash as well as for a missing thumbnail: neither is an error, both show
  // the icon.
  if (file.empty()) file = comm::GetFileTypeIconPath(ext), type = "image/svg+xml";
  auto f = OpenRegular(file);
  if (!f) return Response::Empty(404);
  Response r = WholeFile(std::move(f), type);
  r.SetHeader("Cache-Control", "no-store, no-cache");
  return r;
}

Response LoadUserAvatar(std::string_view uid) {
  auto id = parseUint32(uid);
  // Unlike LoadFile, a uid that does not parse is refused with 400 here.
  if (!id) return Response::Error(400, msg::kInvalidUID);
  std::string path = comm::GetUserAvatarPath(*id);
  if (!Exists(path)) path = comm::GetDefaultUserAvatarPath();
  auto f = OpenRegular(path);
  if (!f) return Response::Error(404, msg::kAvatarNotFound);
  return AvatarReply(std::move(f), "png");
}

}  // namespace storage
