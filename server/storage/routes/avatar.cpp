/*
 * Answers two avatar requests: a POST that builds a group's avatar from a JSON body, and a GET
 * that loads a user's avatar by uid. The group request is decoded, its ids are checked for shape
 * and converted leniently, and the reply goes out Brotli-compressed when that works.
 */
#include <string>

#include "server/comm/comm.h"
#include "server/comm/comm_decode.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_json_http.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/storage/messages.h"
#include "server/storage/routes/routes.h"
#include "server/storage/utils/utils_avatar.h"
#include "server/storage/utils/utils_download.h"
#include "server/storage/utils/utils_reply.h"
#include "server/storage/utils/utils_upload.h"

namespace storage {
namespace {

using comm::Any;

// The ids may be numbers or decimal texts; any other kind (null aside) is
// a body of the wrong shape.
comm::Error CheckNumberOrText(const Any& v, std::string_view key) {
  // Null passes too, so the lenient conversion in handleGroupAvatar decides what it becomes.
  if (v.IsNull() || v.IsFloat() || v.IsString()) return {};
  return comm::Errorf(comm::ErrorKind::Invalid, "json: cannot unmarshal value into field {}", key);
}

}  // namespace

Response handleGroupAvatar(Request& req) {
  if (req.Method() != "POST") return methodNotAllowed();
  Any action, rootUID, groupGID;
  std::string members;
  comm::Error err = comm::JsonRecord()
                        .Value("action", &action)
                        .Value("root_uid", &rootUID)
                        .Value("group_gid", &groupGID)
                        .Text("group_member", &members)
                        .Decode(req.Body());
  // Each check runs only if nothing failed before it, so the log shows the first error.
  if (!err) err = CheckNumberOrText(rootUID, "root_uid");
  if (!err) err = CheckNumberOrText(groupGID, "group_gid");
  if (err) {
    comm::LogError(msg::kLogGroup, std::string(msg::kBadGroupBody) + err.Text());
    return parseFailed();
  }
  const int64_t act = comm::LenientInt(action);
  const uint32_t gid = comm::LenientUint32(groupGID);
  // A failed creation is only logged; the client gets the same reply with code 200 either way.
  if (comm::Error e = CreateGroupAvatar(gid, comm::LenientUint32(rootUID), members)) {
    comm::LogError(msg::kLogGroup, std::string(msg::kGroupAvatarFailed) + e.Text());
  }
  Any reply = Any::Map({{"action", act}, {"code", 200}, {"gid", gid}});
  auto packed = comm::CompressJSON(reply);
  // Without a compressed body the same JSON goes out plain, and then without the Content-Encoding
  // header, which must match the bytes sent.
  if (!packed) {
    comm::LogWarn(msg::kLogGroup, msg::kBrotliFailed);
    return writeJSON(reply);
  }
  Response r = Response::Bytes(200, "application/json", std::move(packed->bytes));
  r.SetHeader("Content-Encoding", "br");
  return r;
}

Response handleUserAvatar(Request& req) {
  if (req.Method() != "GET") return methodNotAllowed();
  std::string_view uid = req.Query("uid");
  // Only a missing or empty uid is refused here; any other text goes to LoadUserAvatar as it came.
  if (uid.empty()) return Response::Error(400, msg::kMissingUID);
  return LoadUserAvatar(uid);
}

}  // namespace storage
