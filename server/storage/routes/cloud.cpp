/*
 * Turns cloud storage requests into calls on the cloud functions and their results into JSON.
 * Apart from the thumbnail, each handler is wrapped by Post, which checks the method and decodes
 * the body, so the handler sees only a JSON object. Handlers pick their values from it with
 * lenient getters, and those that take a list work through it element by element.
 */
#include <string>
#include <vector>

#include "server/comm/comm_convert.h"
#include "server/comm/comm_decode.h"
#include "server/comm/comm_textfmt.h"
#include "server/storage/routes/routes.h"
#include "server/storage/utils/utils_cloud.h"
#include "server/storage/utils/utils_download.h"
#include "server/storage/utils/utils_reply.h"

namespace storage {
namespace {

using comm::Any;
using comm::GetBoolValue;
using comm::GetIntValue;
using comm::GetStringValue;
using comm::GetUint32Value;
using comm::GetUint64Value;

// The same four keys name the owner in nearly every request, so the handlers read them in this one
// place.
CloudOwner Owner(const Any& b) {
  return CloudOwner{static_cast<int>(GetIntValue(b, "dtype")), GetUint32Value(b, "uid"), GetUint32Value(b, "did"),
                    GetUint32Value(b, "gid")};
}

// Array elements of a key; none when the key holds no array.
const std::vector<Any>& Items(const Any& b, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call. When the key
  // does hold an array, the reference points into b and lasts only as long as b does.
  static const std::vector<Any> kNone;
  const Any* v = b.Find(key);
  return v && v->IsArray() ? v->Items() : kNone;
}

// Every cloud route but the thumbnail: POST with a JSON object read leniently.
template <class Fn>
platform::http::Handler Post(Fn fn) {
  // fn is copied into the returned handler, since that is called long after Post has returned.
  return [fn](Request& req) -> Response {
    if (req.Method() != "POST") return methodNotAllowed();
    auto body = comm::DecodeLenientObject(req.Body());
    if (!body) return parseFailed();
    // The object lives only for this call, so fn must not keep references into it.
    return fn(*body);
  };
}

Response handleCloudDirList(const Any& b) {
  return writeResult(GetCloudDirList(Owner(b), GetIntValue(b, "pid"), GetStringValue(b, "expands")));
}

Response handleCloudDirPrepare(const Any& b) {
  return writeJSON(
      PrepareCloudDirs(Owner(b), GetIntValue(b, "pid"), GetUint32Value(b, "create_uid"), GetStringValue(b, "pathlist")));
}

Response handleCloudDirNew(const Any& b) {
  return writeResult(
      CreateCloudDir(Owner(b), GetIntValue(b, "pid"), GetUint32Value(b, "create_uid"), GetStringValue(b, "name")));
}

Response handleCloudFileList(const Any& b) {
  return writeJSON(GetCloudFileList(Owner(b), static_cast<int>(GetIntValue(b, "ftype")), GetIntValue(b, "pid"),
                                    GetIntValue(b, "page_index"), GetBoolValue(b, "simple")));
}

Response handleCloudFileNew(const Any& b) {
  return writeResult(CreateCloudFile(Owner(b), GetIntValue(b, "pid"), GetStringValue(b, "hash"), GetIntValue(b, "ftype"),
                                GetUint64Value(b, "size"), GetStringValue(b, "name"), GetUint32Value(b, "create_uid")));
}

Response handleCloudFileInfo(const Any& b) {
  // Ids come as decimal strings; anything else is skipped.
  std::vector<int64_t> ids;
  // For example, the list "12", 7, "x" gives only the id 12: the 7 is a number, not text, and "x"
  // does not parse.
  for (const Any& v : Items(b, "id_list")) {
    if (!v.IsString()) continue;
    if (auto id = comm::Atoi(v.AsString())) ids.push_back(*id);
  }
  return writeResult(GetCloudFileInfo(static_cast<int>(GetIntValue(b, "dtype")), ids));
}

// One answer per item object {"isdir", "id"} of the list; null for none.
template <class Fn>
Any PerItem(const Any& b, std::string_view key, Fn fn) {
  // Stays null unless at least one element is an object, so a missing key and an empty list get
  // the same answer.
  Any out = Any::NilArray();
  for (const Any& item : Items(b, key)) {
    // Skipped elements leave no gap, so the answers can be fewer than the elements and their
    // positions may not match.
    if (!item.IsObject()) continue;
    out.push_back(fn(GetBoolValue(item, "isdir"), GetIntValue(item, "id")));
  }
  return out;
}

Response handleCloudDelete(const Any& b) {
  CloudOwner o = Owner(b);
  // The lambda may capture by reference because PerItem calls it before returning.
  return writeJSON(PerItem(b, "ids", [&](bool isDir, int64_t id) { return DeleteCloudItem(o, isDir, id); }));
}

Response handleCloudRename(const Any& b) {
  return writeJSON(RenameCloudItem(Owner(b), GetBoolValue(b, "isdir"), GetIntValue(b, "id"), GetStringValue(b, "name")));
}

Response handleCloudDrop(const Any& b) {
  CloudOwner o = Owner(b);
  // Read once: all listed items move to the same destination.
  int64_t dest = GetIntValue(b, "dest_id");
  return writeJSON(PerItem(b, "src_items", [&](bool isDir, int64_t id) { return MoveCloudItem(o, dest, isDir, id); }));
}

Response handleCloudShare(const Any& b) {
  CloudOwner o = Owner(b);
  bool share = GetBoolValue(b, "share");
  Any out = Any::NilArray();
  // Takes plain ids, as numbers or as text, unlike the item objects of delete and drop. Text that
  // does not parse becomes id 0 and still gets an answer, while other kinds are skipped: 5, "7",
  // "x", true leads to calls for 5, 7 and 0.
  for (const Any& v : Items(b, "ids")) {
    int64_t id;
    if (v.IsFloat()) {
      id = comm::F64ToI64(v.AsDouble());
    } else if (v.IsString()) {
      id = comm::Atoi(v.AsString()).value_or(0);
    } else {
      continue;
    }
    out.push_back(ShareCloudFile(o, share, id));
  }
  return writeJSON(out);
}

// Takes its input from the query and returns the response of GetCloudThumbnail as it is, so it
// does without Post.
Response handleCloudThumbnail(Request& req) {
  if (req.Method() != "GET") return methodNotAllowed();
  return GetCloudThumbnail(req.Query("ext"), req.Query("hash"));
}

}  // namespace

void RegisterCloudRoutes(Router& r) {
  r.Any("/api/v12/cloud/dir/list", Post(handleCloudDirList), jsonRoute());
  r.Any("/api/v12/cloud/dir/prepare", Post(handleCloudDirPrepare), jsonRoute());
  r.Any("/api/v12/cloud/dir/new", Post(handleCloudDirNew), jsonRoute());
  r.Any("/api/v12/cloud/file/list", Post(handleCloudFileList), jsonRoute());
  r.Any("/api/v12/cloud/file/new", Post(handleCloudFileNew), jsonRoute());
  r.Any("/api/v12/cloud/file/info", Post(handleCloudFileInfo), jsonRoute());
  r.Any("/api/v12/cloud/delete", Post(handleCloudDelete), jsonRoute());
  r.Any("/api/v12/cloud/rename", Post(handleCloudRename), jsonRoute());
  r.Any("/api/v12/cloud/drop", Post(handleCloudDrop), jsonRoute());
  r.Any("/api/v12/cloud/share", Post(handleCloudShare), jsonRoute());
  // The only route here registered without jsonRoute() and without the Post wrapper; its handler
  // checks for GET itself.
  r.Any("/api/v12/cloud/thumbnail", handleCloudThumbnail);
}

}  // namespace storage
