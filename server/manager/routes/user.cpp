// The console's user routes: the list and export, statistics, one user, its
// groups and cloud-drive usage, creation, batch creation and import, changes,
// deletion, status, password and quota, the batch changes and the
// group-joining routes. Fixed GET paths stand before /api/user/{id}; a GET on
// a fixed POST path is taken by {id}.
#include <limits>

#include "server/comm/comm_decode.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/dao_user.h"
#include "server/manager/messages.h"
#include "server/manager/routes/paging.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_group.h"
#include "server/manager/utils/utils_user.h"
#include "server/manager/utils/utils_user_list.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Handles the console's user requests in a common order: decode the body, query or path, refuse
// bad input with 400, look for the user where the handler checks for one, call the worker
// function, and turn its failure into a 500. Body uids are decoded as 64-bit numbers with kMaxU32
// as the upper bound, and that bound is what lets U32s and the casts narrow them without changing
// a value. The list and the export share one filter parser, and the batch handlers take a list of
// uids and mostly answer with a count. No mutable state is kept here.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
// The two join limits together cap one request at 500 * 50 = 25000 user and group pairs.
constexpr size_t kMaxJoinUsers = 500, kMaxJoinGroups = 50, kMaxImportRows = 500;
// Signed, because it is compared with a difference of signed numbers.
constexpr int64_t kMaxSeriesUsers = 100;

// {id} as a 32-bit uid: a larger number is refused, never narrowed to
// another user.
std::optional<uint32_t> PathUID(const Request& req) {
  comm::UintParse p = comm::ParseUint(req.Param("id"), 10, 32);
  // Covers text that is not a number as well as one that is too large; the callers answer 400 for
  // both.
  if (!p.ok) return std::nullopt;
  return static_cast<uint32_t>(p.value);
}

// Precondition: the ids are already within 32 bits, since the copy would silently cut larger ones.
// The braces hold two iterators, so this picks the range constructor and not a list of two
// elements.
std::vector<uint32_t> U32s(const std::vector<uint64_t>& ids) { return {ids.begin(), ids.end()}; }

Response OkSuccess() { return OkMessage(msg::kUserSuccess); }
// For batch work: the count is what the worker reports, which the caller can compare with the
// number of uids it sent.
Response OkCount(int64_t n) { return OkMessageData(msg::kUserSuccess, comm::Any::Map({{"count", comm::Any::I64(n)}})); }

// The list's filter from the query (each key's first value); numbers that
// do not parse fall back to "no condition".
UserListFilter parseUserListFilter(const Request& req) {
  UserListFilter f;
  f.keyword = req.Query("keyword");
  f.status = req.Query("status");
  f.online = req.Query("online");
  f.msg = req.Query("msg");
  f.sort = req.Query("sort");
  // Any other order, a missing one included, sorts ascending.
  f.desc = req.Query("order") == "desc";
  f.deptID = comm::Atoi(req.Query("deptId")).value_or(0);
  // The fallback is -1 and not 0, so that nameColor=0 in the query stays distinct from no
  // condition. The other numbers use 0 for that.
  f.nameColor = comm::Atoi(req.Query("nameColor")).value_or(-1);
  f.regFrom = comm::Atoi(req.Query("regFrom")).value_or(0);
  f.regTo = comm::Atoi(req.Query("regTo")).value_or(0);
  return f;
}

Response handleUserList(Request& req) {
  const auto [page, pageSize] = ReadPaging(req);
  auto result = GetUserListFiltered(page, pageSize, parseUserListFilter(req));
  // Only a failed lookup gives an empty result here; a filter that matches nobody is not an error
  // of this handler.
  if (!result) return ErrorReply(500, msg::kUserListFailed);
  return OkData(UserListResultJSON(*result));
}

Response handleUserExport(Request& req) {
  // Takes the same filter as the list but no page or page size, so the query that filled the list
  // also exports it.
  auto items = ExportUsersFiltered(parseUserListFilter(req));
  if (!items) return ErrorReply(500, msg::kUserExportFailed);
  comm::Any list = comm::Any::Array();
  for (const auto& item : *items) list.push_back(UserListItemJSON(item));
  return OkData(list);
}

Response handleUserImport(Request& req) {
  std::vector<ImportUserRow> rows;
  if (comm::DecodeRecordArray(req.Body(), [&rows](size_t) {
        // The field pointers refer to the newest row. A later emplace_back may move the rows, so a
        // row has to be filled before the next one is added.
        ImportUserRow& row = rows.emplace_back();
        return comm::JsonRecord()
            .Text("account", &row.account)
            .Text("name", &row.name)
            .Text("password", &row.password)
            .Text("dept_name", &row.deptName)
            .Text("mobile", &row.mobile)
            .Text("email", &row.email)
            .Text("job", &row.job);
      })) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  // An empty array decodes without error, so it needs its own answer.
  if (rows.empty()) return ErrorReply(400, msg::kUserImportEmpty);
  // The whole import is refused, not cut to the first 500 rows, and nothing has been created at
  // this point.
  if (rows.size() > kMaxImportRows) return ErrorReply(400, msg::kUserImportTooMany);
  // The outcome of the import travels inside the result, so the reply is a success even when rows
  // in it were not imported.
  return OkMessageData(msg::kUserSuccess, ImportUserResultJSON(ImportUsers(rows)));
}

Response handleUserBatchCreate(Request& req) {
  BatchCreateUserParams p;
  if (comm::JsonRecord()
          .Text("prefix", &p.prefix)
          .Int("start", &p.start)
          .Int("end", &p.end)
          .Text("password", &p.password)
          .Int("dept_id", &p.deptID)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  // Both ends must be at least 1; together with the next check this keeps the subtraction below
  // from overflowing.
  if (p.start <= 0 || p.end <= 0) return ErrorReply(400, msg::kUserBadRange);
  if (p.end < p.start) return ErrorReply(400, msg::kUserRangeReversed);
  // Both ends count, hence the + 1: 5 to 104 is 104 - 5 + 1 = 100 accounts and passes, 5 to 105 is
  // 101 and is refused.
  if (p.end - p.start + 1 > kMaxSeriesUsers) return ErrorReply(400, msg::kUserSeriesTooLong);
  // One password serves the whole series, so an empty one would concern every account in it.
  if (p.password.empty()) return ErrorReply(400, msg::kUserPasswordRequired);
  return OkMessageData(msg::kUserSuccess, BatchCreateUserResultJSON(BatchCreateUsers(p)));
}

Response handleUserStats(Request&) {
  auto s = GetUserStats();
  if (!s) return ErrorReply(500, msg::kUserStatsFailed);
  return OkData(UserStatsJSON(*s));
}

Response handleUserJoinGroups(Request& req) {
  uint64_t uid = 0;
  std::vector<uint64_t> gids;
  // An id above 32 bits fails the decoding, in uid and in gids alike, so the casts further down
  // lose nothing.
  if (comm::JsonRecord().Uint("uid", &uid, kMaxU32).UintList("gids", &gids, kMaxU32).Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uid == 0 || gids.empty()) return ErrorReply(400, msg::kUserJoinNeedsBoth);
  // Checked before the groups are touched, so an unknown user gives one clear 404 instead of a
  // result per group.
  if (!UserExists(static_cast<uint32_t>(uid))) return ErrorReply(404, msg::kUserNotFound);
  return JsonReply(200, comm::Any::Map({{"status", "ok"},
                                        {"data", JoinGroupsResultJSON(AddUserToGroups(static_cast<uint32_t>(uid),
                                                                                      U32s(gids)))}}));
}

Response handleUserBatchJoinGroups(Request& req) {
  std::vector<uint64_t> uids, gids;
  if (comm::JsonRecord().UintList("uids", &uids, kMaxU32).UintList("gids", &gids, kMaxU32).Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uids.empty() || gids.empty()) return ErrorReply(400, msg::kUserBatchJoinNeedsBoth);
  // The sizes are those of the lists as sent, so repeated ids count towards the limits.
  if (uids.size() > kMaxJoinUsers || gids.size() > kMaxJoinGroups) return ErrorReply(400, msg::kUserJoinTooMany);
  // Uids that are not found are dropped here without a message; the request goes on with the rest.
  auto existing = db::ExistingUserIDs(U32s(uids));
  // A failed lookup and a list in which no user exists get the same 404.
  if (!existing || existing->empty()) return ErrorReply(404, msg::kUserNotFound);
  comm::Any list = comm::Any::Array();
  // Works on the existing users, not on the list as sent, so the reply may cover fewer users than
  // were asked for.
  for (const auto& item : AddUsersToGroups(*existing, U32s(gids))) list.push_back(BatchJoinGroupItemJSON(item));
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"data", std::move(list)}}));
}

Response handleUserGroups(Request& req) {
  auto uid = PathUID(req);
  // Uid 0 is refused here along with text that does not parse.
  if (!uid || *uid == 0) return ErrorReply(400, msg::kUserInvalidUID);
  auto gids = GetUserGroupIDs(*uid);
  if (!gids) return ErrorReply(500, msg::kUserGroupsFailed);
  // Built as an array first, so a user without groups gets an empty "gids" list and not a missing
  // key.
  comm::Any list = comm::Any::Array();
  for (uint32_t gid : *gids) list.push_back(gid);
  return OkData(comm::Any::Map({{"gids", std::move(list)}}));
}

Response handleUserGet(Request& req) {
  auto uid = PathUID(req);
  if (!uid) return ErrorReply(400, msg::kUserInvalidID);
  auto u = GetUserByID(*uid);
  // The lookup gives a single empty result, so whatever stopped it is reported as not found.
  if (!u) return ErrorReply(404, msg::kUserNotFound);
  return OkData(UserInfoJSON(*u));
}

Response handleUserCreate(Request& req) {
  CreateUserParams p;
  if (comm::JsonRecord()
          .Text("account", &p.account)
          .Text("password", &p.password)
          .Text("name", &p.name)
          .Int("dept_id", &p.deptID)
          .Text("mobile", &p.mobile)
          .Text("email", &p.email)
          .Text("job", &p.job)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  // Only the account and the password are required; the other fields go on as decoded.
  if (p.account.empty() || p.password.empty()) return ErrorReply(400, msg::kUserAccountPasswordRequired);
  // Compared with 0 and not with 1: any other result, whatever it means, stops the creation.
  if (db::UserAccountExists(p.account) != 0) return ErrorReply(400, msg::kUserAccountExists);
  // The new uid comes back from the creation itself and is sent to the console, which need not
  // look the account up again.
  auto uid = CreateUser(p);
  if (!uid) return ErrorReply(500, msg::kUserCreateFailed);
  return OkMessageData(msg::kUserSuccess, comm::Any::Map({{"uid", *uid}}));
}

Response handleUserBatchAssignDept(Request& req) {
  std::vector<uint64_t> uids;
  int64_t did = 0;
  if (comm::JsonRecord().UintList("uids", &uids, kMaxU32).Int("dept_id", &did).Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uids.empty()) return ErrorReply(400, msg::kUserNoneSelected);
  // The department id goes on unchecked, 0 and negative values included; only the uid list is
  // tested here.
  return OkCount(BatchAssignDept(U32s(uids), did));
}

Response handleUserBatchToggleStatus(Request& req) {
  std::vector<uint64_t> uids;
  int64_t status = 0;
  // The bounds make the later cast to int8_t exact: a status of 200 fails the decoding, where a
  // bare cast would turn it into -56.
  if (comm::JsonRecord().UintList("uids", &uids, kMaxU32).Int("status", &status, INT8_MIN, INT8_MAX).Decode(
          req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uids.empty()) return ErrorReply(400, msg::kUserNoneSelected);
  return OkCount(BatchToggleStatus(U32s(uids), static_cast<int8_t>(status)));
}

Response handleUserBatchDelete(Request& req) {
  std::vector<uint64_t> uids;
  if (comm::JsonRecord().UintList("uids", &uids, kMaxU32).Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uids.empty()) return ErrorReply(400, msg::kUserNoneSelected);
  // The users are not looked up first, so the worker meets the uids as they were sent.
  return OkCount(BatchDeleteUsers(U32s(uids)));
}

Response handleUserUpdate(Request& req) {
  UpdateUserParams p;
  uint64_t uid = 0;
  // The uid goes through a 64-bit local because Uint writes 64 bits, while p.uid is assigned from
  // it by a cast after the bound has been checked. name_color is held to the int8_t range and may
  // be negative.
  if (comm::JsonRecord()
          .Uint("uid", &uid, kMaxU32)
          .Text("name", &p.name)
          .Int("dept_id", &p.deptID)
          .Text("mobile", &p.mobile)
          .Text("email", &p.email)
          .Text("job", &p.job)
          .Int("name_color", &p.nameColor, INT8_MIN, INT8_MAX)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  p.uid = static_cast<uint32_t>(uid);
  if (p.uid == 0) return ErrorReply(400, msg::kUserUIDRequired);
  // Separates an unknown user (404) from a change that failed (500).
  if (!UserExists(p.uid)) return ErrorReply(404, msg::kUserNotFound);
  // The worker returns an error value that tests true on failure, so the branch is the failing
  // case.
  if (UpdateUser(p)) return ErrorReply(500, msg::kUserUpdateFailed);
  return OkSuccess();
}

Response handleUserDelete(Request& req) {
  uint64_t uid = 0;
  if (comm::JsonRecord().Uint("uid", &uid, kMaxU32).Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uid == 0) return ErrorReply(400, msg::kUserUIDRequired);
  // No existence check comes first, so an error for an unknown uid would appear as a 500 and not
  // as a 404.
  if (deleteUserCore(static_cast<uint32_t>(uid), true)) return ErrorReply(500, msg::kUserDeleteFailed);
  return OkSuccess();
}

Response handleUserToggleStatus(Request& req) {
  uint64_t uid = 0;
  int64_t status = 0;
  if (comm::JsonRecord().Uint("uid", &uid, kMaxU32).Int("status", &status, INT8_MIN, INT8_MAX).Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uid == 0) return ErrorReply(400, msg::kUserUIDRequired);
  if (!UserExists(static_cast<uint32_t>(uid))) return ErrorReply(404, msg::kUserNotFound);
  // The single change calls the core function directly and reports its error, while the batch
  // route reports only a count.
  if (toggleUserStatusCore(static_cast<uint32_t>(uid), static_cast<int8_t>(status), true)) {
    return ErrorReply(500, msg::kUserStatusFailed);
  }
  return OkSuccess();
}

Response handleUserResetPassword(Request& req) {
  uint64_t uid = 0;
  std::string password;
  if (comm::JsonRecord().Uint("uid", &uid, kMaxU32).Text("new_password", &password).Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uid == 0) return ErrorReply(400, msg::kUserUIDRequired);
  // Tested before the user is looked up, so a request without a new password is answered without
  // that lookup.
  if (password.empty()) return ErrorReply(400, msg::kUserNewPasswordRequired);
  if (!UserExists(static_cast<uint32_t>(uid))) return ErrorReply(404, msg::kUserNotFound);
  if (ResetUserPassword(static_cast<uint32_t>(uid), password)) return ErrorReply(500, msg::kUserPasswordFailed);
  return OkSuccess();
}

Response handleUserUpdateDiskSize(Request& req) {
  uint64_t uid = 0, size = 0;
  // disk_size has no upper bound beyond 64 bits, and 0 is accepted and passed on.
  if (comm::JsonRecord().Uint("uid", &uid, kMaxU32).Uint("disk_size", &size).Decode(req.Body())) {
    return ErrorReply(400, msg::kUserInvalidRequest);
  }
  if (uid == 0) return ErrorReply(400, msg::kUserUIDRequired);
  if (!UserExists(static_cast<uint32_t>(uid))) return ErrorReply(404, msg::kUserNotFound);
  if (UpdateUserDiskSize(static_cast<uint32_t>(uid), size)) return ErrorReply(500, msg::kUserDiskSizeFailed);
  return OkSuccess();
}

Response handleUserDiskUsed(Request& req) {
  auto uid = PathUID(req);
  if (!uid) return ErrorReply(400, msg::kUserInvalidID);
  auto used = db::GetUserDiskUsed(*uid);
  if (!used) return ErrorReply(500, msg::kDirDiskUsedFailed);
  // Widened to an unsigned 64-bit number for the JSON value; the key names the unit.
  return OkData(comm::Any::Map({{"used_mb", static_cast<uint64_t>(*used)}}));
}

}  // namespace

void RegisterUserRoutes(platform::http::Router& r) {
  r.Get("/api/user/list", handleUserList);
  r.Get("/api/user/stats", handleUserStats);
  r.Get("/api/user/export", handleUserExport);
  r.Post("/api/user/import", handleUserImport);
  r.Post("/api/user/join-groups", handleUserJoinGroups);
  r.Post("/api/user/batch-join-groups", handleUserBatchJoinGroups);
  r.Get("/api/user/{id}/groups", handleUserGroups);
  // If this route took "list" as an id, PathUID would fail and the console would see a 400 in
  // place of the list, so new fixed GET paths belong above it.
  r.Get("/api/user/{id}", handleUserGet);
  r.Post("/api/user/create", handleUserCreate);
  r.Post("/api/user/batch-create", handleUserBatchCreate);
  r.Post("/api/user/batch-assign-dept", handleUserBatchAssignDept);
  r.Post("/api/user/batch-toggle-status", handleUserBatchToggleStatus);
  r.Post("/api/user/batch-delete", handleUserBatchDelete);
  r.Post("/api/user/update", handleUserUpdate);
  r.Post("/api/user/delete", handleUserDelete);
  r.Post("/api/user/toggle-status", handleUserToggleStatus);
  r.Post("/api/user/reset-password", handleUserResetPassword);
  r.Post("/api/user/update-disksize", handleUserUpdateDiskSize);
  r.Get("/api/user/{id}/disk-used", handleUserDiskUsed);
}

}  // namespace manager
