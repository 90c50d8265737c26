/*
 * Answers requests about users: the caller's own profile and password, another user's public
 * profile, posts and replies, and the images for avatars and file types. The caller's own data is
 * found through utils::CallerUID, while the public requests take a uid from the body or the query.
 * The two lists share listArgs for their input and its limits. The image handlers read a whole
 * file into memory and fall back to a default picture when the wanted one does not exist.
 */
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "server/comm/comm_textfmt.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/dao/dao_tarnwick.h"
#include "tarnwick/src/ptl/ptl.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_auth.h"
#include "tarnwick/src/utils/utils_markdown.h"

namespace tarnwick::routes {
namespace {

using comm::Any;
using platform::base::ErrorKind;

std::optional<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // For an empty file this sets the fail bit on ss, which is not looked at, so the result is an
  // empty string and not nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// True for a folder as well as for a file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The user's list request: uid, then limit 1..50 (else 10) and offset.
struct ListArgs {
  uint64_t uid = 0;
  int64_t limit = 0, offset = 0;
};
std::optional<ListArgs> listArgs(Request& req) {
  ListArgs a;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("uid", &a.uid).Int("limit", &a.limit).Int("offset", &a.offset))) {
    return std::nullopt;
  }
  // A limit out of range becomes 10 and is not cut to 50: 50 stays, 51 and 0 both give 10.
  if (a.limit < 1 || a.limit > 50) a.limit = 10;
  if (a.offset < 0) a.offset = 0;
  // UserPosts and UserReplies cast the offset to int, so it is capped here to what an int can
  // hold. Both limits are applied before the struct leaves this function.
  if (a.offset > INT32_MAX) a.offset = INT32_MAX;
  return a;
}

// A page with a folded corner, for file types whose icon cannot be read.
constexpr std::string_view kGenericIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#6b7280" stroke-width="1.5">)"
    R"(<path d="M6 2.5h8.5L19 7v14.5H6z"/><path d="M14.5 2.5V7H19"/></svg>)";

}  // namespace

Response UserProfile(Request& req) {
  auto u = Running()->Users->GetByUID(utils::CallerUID(req));
  // The caller's own record should exist, so a missing one is answered as a database error;
  // UserPublicProfile answers "user not found" for the same case.
  if (!u || !*u) return ptl::Fail(ptl::kErrDatabase, 500);
  Any body = ptl::OK();
  body.Add("user", Any::Record({{"uid", Any::Uint((*u)->UID)},
                                {"name", (*u)->Name},
                                {"shows", (*u)->Shows},
                                {"created_at", ptl::Time((*u)->JoinedAt)}}));
  return ptl::Reply(body);
}

Response UserProfileUpdate(Request& req) {
  std::string name, shows;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Text("name", &name).Text("shows", &shows))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  // UpdateProfile returns an error that is true on failure, so entering this block means nothing
  // more than that the update was refused or failed.
  if (auto err = Running()->Users->UpdateProfile(utils::CallerUID(req), name, shows)) {
    // A name change without the chat's name right.
    if (err.Is(ErrorKind::Invalid)) return ptl::Fail(ptl::kErrForbidden, 403);
    return ptl::Fail(ptl::kErrDatabase, 500);
  }
  return ptl::Reply(ptl::OK());
}

Response UserPassword(Request& req) {
  std::string current, next;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Text("current", &current).Text("new", &next))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  auto users = Running()->Users;
  const uint64_t uid = utils::CallerUID(req);
  auto u = users->GetByUID(uid);
  if (!u || !*u) return ptl::Fail(ptl::kErrDatabase, 500);
  // The current password has to match before anything is changed, even though the caller is
  // already known.
  if (!utils::PasswordMatches(**u, current, false)) return ptl::Fail(ptl::kErrPasswordWrong);
  // Each change draws a new salt, and hash and salt are stored in one call since neither is of use
  // without the other. The order, password then salt, is the same as in SignUp.
  std::string salt = utils::randString(6);
  if (users->UpdatePassword(uid, utils::md5Hash(next + salt), salt)) return ptl::Fail(ptl::kErrDatabase, 500);
  return ptl::Reply(ptl::OK());
}

Response UserPosts(Request& req) {
  auto a = listArgs(req);
  // An unreadable body and a uid of 0 get different error codes; listArgs checks only the first.
  if (!a) return ptl::Fail(ptl::kErrInvalidJSON);
  if (a->uid == 0) return ptl::Fail(ptl::kErrInvalidParam);
  // The casts lose nothing: listArgs has held limit to 1..50 and offset to 0..INT32_MAX.
  auto posts = dao::ListUserPosts(a->uid, static_cast<int>(a->limit), static_cast<int>(a->offset));
  if (!posts) return ptl::Fail(ptl::kErrDatabase, 500);
  Any items = Any::Array();
  // A short form of the post without its content; PostDetail has the full text.
  for (const auto& p : *posts) {
    items.push_back(Any::Record({{"pid", Any::Uint(p.PID)},
                                 {"hid", Any::Uint(p.HID)},
                                 {"title", p.Title},
                                 {"created_at", ptl::Time(p.CreatedAt)},
                                 {"reply_count", Any::Uint(p.ReplyCount)},
                                 {"view_count", Any::Uint(p.ViewCount)}}));
  }
  Any body = ptl::OK();
  body.Add("items", std::move(items));
  return ptl::Reply(body);
}

Response UserReplies(Request& req) {
  auto a = listArgs(req);
  if (!a) return ptl::Fail(ptl::kErrInvalidJSON);
  if (a->uid == 0) return ptl::Fail(ptl::kErrInvalidParam);
  auto replies = dao::ListUserReplies(a->uid, static_cast<int>(a->limit), static_cast<int>(a->offset));
  if (!replies) return ptl::Fail(ptl::kErrDatabase, 500);
  Any items = Any::Array();
  for (const auto& r : *replies) {
    std::string title;
    // One lookup per reply, at most 50 for a page. If the post is gone or cannot be read, the
    // title stays empty and the reply is still listed.
    if (auto p = dao::GetPostByID(r.PID); p && *p) title = (*p)->Title;
    items.push_back(Any::Record({{"rid", Any::Uint(r.RID)},
                                 {"pid", Any::Uint(r.PID)},
                                 {"post_title", title},
                                 {"content", r.Content},
                                 {"content_html", utils::RenderMarkdown(r.Content)},
                                 {"created_at", ptl::Time(r.CreatedAt)}}));
  }
  Any body = ptl::OK();
  body.Add("items", std::move(items));
  return ptl::Reply(body);
}

Response UserPublicProfile(Request& req) {
  uint64_t uid = 0;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("uid", &uid))) return ptl::Fail(ptl::kErrInvalidJSON);
  if (uid == 0) return ptl::Fail(ptl::kErrInvalidParam);
  auto u = Running()->Users->GetByUID(uid);
  // A failed lookup and an unknown uid get the same answer.
  if (!u || !*u) return ptl::Fail(ptl::kErrUserNotFound);
  // The counts come back as a plain value with no error to test, so they cannot make the request
  // fail.
  dao::UserStats st = dao::GetUserStats(uid);
  Any body = ptl::OK();
  body.Add("user", Any::Record({{"uid", Any::Uint((*u)->UID)},
                                {"name", (*u)->Name},
                                {"shows", (*u)->Shows},
                                {"created_at", ptl::Time((*u)->JoinedAt)},
                                {"post_count", Any::I64(st.PostCount)},
                                {"reply_count", Any::I64(st.ReplyCount)},
                                {"avatar_ver", Any::I64((*u)->AvatarVer)}}));
  return ptl::Reply(body);
}

Response UserAvatar(Request& req) {
  const std::string uid(req.Query("uid"));
  if (uid.empty()) return Response::Text(400, "missing uid");
  // Digits only: the text names a file, leading zeros included.
  auto parsed = comm::ParseUint(uid);
  // ok and range are tested apart, so a number too large for 64 bits is refused as well. The
  // digits test then shuts out signs, dots and slashes, since uid goes into the path below as
  // text.
  if (!parsed.ok || parsed.range || uid.find_first_not_of("0123456789") != std::string::npos) {
    return Response::Text(400, "invalid uid");
  }
  auto deps = Running();
  std::string path = deps->BaseDir + "/public/users/" + uid + ".png";
  // A user without a picture gets the shared default. Only when that is missing too does the
  // answer become 404.
  if (!exists(path)) path = deps->PublicDir() + "/default_user.png";
  if (!exists(path)) return Response::Text(404, "avatar not found");
  auto bytes = readAll(path);
  // The file was there a moment ago but could not be opened, hence 500 and not 404.
  if (!bytes) return Response::Text(500, "failed to read avatar");
  Response r = Response::Bytes(200, "image/png", std::move(*bytes));
  // One day. The avatar_ver in the profile replies gives clients a way to notice a new picture
  // sooner.
  r.SetHeader("Cache-Control", "public, max-age=86400");
  return r;
}

Response FileTypeIcon(Request& req) {
  std::string ext(req.Param("ext"));
  // ext becomes part of a file name, so only letters and digits pass; "tar.gz" or an empty text is
  // treated as "default".
  if (ext.empty() || ext.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") !=
                         std::string::npos) {
    ext = "default";
  }
  auto deps = Running();
  std::string path;
  // A hook, when set, chooses the path by itself, and the folder below is not searched.
  if (deps->GetFileTypeIconPath) {
    path = deps->GetFileTypeIconPath(ext);
  } else {
    const std::string dir = deps->PublicDir() + "/assets/img/ext/";
    // "pdf" gives pdf.svg if that exists, otherwise default.svg. Whether default.svg exists is not
    // tested here; a failed read below covers that.
    path = exists(dir + ext + ".svg") ? dir + ext + ".svg" : dir + "default.svg";
  }
  auto bytes = readAll(path);
  // There is always a picture to send: when the file cannot be read, the built-in icon goes out
  // with status 200, so a page shows no broken image.
  Response r = bytes ? Response::Bytes(200, "image/svg+xml", std::move(*bytes))
                     : Response::Bytes(200, "image/svg+xml", std::string(kGenericIcon));
  // 30 days, and the built-in icon is kept just as long as a real one.
  r.SetHeader("Cache-Control", "public, max-age=2592000");
  return r;
}

}  // namespace tarnwick::routes
