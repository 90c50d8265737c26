// The console's permission routes: the catalogue, the user list of the
// permission page, one user's rights and writing them for one or many users.
#include <limits>

#include "server/comm/comm_decode.h"
#include "server/comm/comm_textfmt.h"
#include "server/manager/messages.h"
#include "server/manager/routes/paging.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_permission.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

Response handlePermissionList(Request&) { return OkData(PermissionGroupsToAny(GetPermissionGroups())); }

Response handlePermissionUserList(Request& req) {
  const auto [page, pageSize] = ReadPaging(req);
  // A missing or non-numeric dept_id becomes 0, and that 0 is passed on as the department.
  const int64_t did = comm::Atoi(req.Query("dept_id")).value_or(0);
  auto users = GetUserListForPermission(page, pageSize, req.Query("keyword"), did);
  if (!users) return ErrorReply(500, msg::kDeptUsersFailed);
  comm::Any list = comm::Any::Array();
  for (const auto& u : users->list) list.push_back(PermissionUserItemJSON(u));
  // As in the group list, the reply reports the corrected page and pageSize, so pageSize=0 comes
  // back as 20.
  return OkData(comm::Any::Map({{"list", std::move(list)},
                                {"total", comm::Any::I64(users->total)},
                                {"page", comm::Any::Int(page)},
                                {"pageSize", comm::Any::Int(pageSize)}}));
}

Response handleUserPermissions(Request& req) {
  // The same rule as for group ids: decimal and within 32 bits, so "4294967296" is a 400 and is
  // not narrowed to user 0.
  comm::UintParse id = comm::ParseUint(req.Param("id"), 10, 32);
  if (!id.ok) return ErrorReply(400, msg::kVisInvalidUserID);
  auto info = GetUserPermission(static_cast<uint32_t>(id.value));
  if (!info) return ErrorReply(404, msg::kVisUserNotFound);
  return OkData(UserPermissionInfoJSON(*info));
}

Response handleUserPermissionUpdate(Request& req) {
  uint64_t uid = 0;
  // The optional tells an absent "permissions" from one that is present but empty. This handler
  // treats both alike, while the batch handler refuses both.
  std::optional<std::map<std::string, int64_t>> values;
  if (comm::JsonRecord().Uint("uid", &uid, kMaxU32).IntMap("permissions", &values).Decode(req.Body())) {
    return ErrorReply(400, msg::kRequestParamsBad);
  }
  if (uid == 0) return ErrorReply(400, msg::kVisUserIDEmpty);
  // Without "permissions" an empty map is passed on, so UpdateUserPermission is called in that
  // case too.
  if (UpdateUserPermission(static_cast<uint32_t>(uid), values.value_or(std::map<std::string, int64_t>{}))) {
    return ErrorReply(500, msg::kPermUpdateFailed);
  }
  return OkMessage(msg::kPermUpdated);
}

Response handleUserPermissionBatchUpdate(Request& req) {
  std::vector<uint64_t> uids;
  std::optional<std::map<std::string, int64_t>> values;
  if (comm::JsonRecord().UintList("uids", &uids, kMaxU32).IntMap("permissions", &values).Decode(req.Body())) {
    return ErrorReply(400, msg::kRequestParamsBad);
  }
  if (uids.empty()) return ErrorReply(400, msg::kVisSelectUsers);
  // !values has to come first: it keeps values->empty() from being evaluated on an empty optional.
  // It also makes the *values below valid.
  if (!values || values->empty()) return ErrorReply(400, msg::kPermNoneGiven);
  // The braces build the argument from the iterator range. The ids were limited to kMaxU32 at
  // decoding, so they fit 32 bits.
  if (BatchUpdateUserPermissions({uids.begin(), uids.end()}, *values)) {
    return ErrorReply(500, msg::kPermBatchUpdateFailed);
  }
  return OkMessage(msg::kPermBatchUpdated);
}

}  // namespace

void RegisterPermissionRoutes(platform::http::Router& r) {
  r.Get("/api/permission/list", handlePermissionList);
  // This must stay before the {id} route. Routes are matched in registration order, and "list"
  // taken as an id would fail ParseUint and be answered 400.
  r.Get("/api/permission/user/list", handlePermissionUserList);
  r.Get("/api/permission/user/{id}", handleUserPermissions);
  r.Post("/api/permission/user/update", handleUserPermissionUpdate);
  r.Post("/api/permission/user/batch-update", handleUserPermissionBatchUpdate);
}

}  // namespace manager
