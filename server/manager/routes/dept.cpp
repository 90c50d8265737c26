// The console's department routes: statistics, list, trees, one department,
// its members and cloud-drive usage, and the changes. The fixed paths stand
// before /api/dept/{id}, so that they are never read as an id.
#include "server/comm/comm_decode.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/dao_dept.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_dept.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// {id} is a signed decimal integer.
std::optional<int64_t> PathDeptID(const Request& req) {
  comm::IntParse p = comm::ParseInt(req.Param("id"), 10, 64);
  // Text that is no number, or one too large for 64 bits, ends here and becomes a 400 in the
  // callers. A negative id such as -3 parses and is left to the lookup.
  if (!p.ok) return std::nullopt;
  return p.value;
}

Response handleDeptStats(Request&) {
  auto s = GetDeptStats();
  if (!s) return ErrorReply(500, msg::kDeptStatsFailed);
  return OkData(DeptStatsJSON(*s));
}

Response handleDeptList(Request&) {
  auto depts = GetAllDepts();
  if (!depts) return ErrorReply(500, msg::kDeptListFailed);
  // Starts as an empty array, so a console without departments gets [] and not null.
  comm::Any list = comm::Any::Array();
  for (const auto& d : *depts) list.push_back(db::DeptJSON(d));
  return OkData(list);
}

// Shared by both tree routes, which differ only in withUsers. The flat list is loaded once and
// nested from parent 0, the value that stands for the top level.
Response DeptTree(bool withUsers) {
  auto depts = GetAllDepts();
  if (!depts) return ErrorReply(500, msg::kDeptListFailed);
  return OkData(DeptTreeJSON(BuildDeptTreeWithUsers(*depts, 0, withUsers)));
}

Response handleDeptTree(Request&) { return DeptTree(false); }
Response handleDeptTreeWithUsers(Request&) { return DeptTree(true); }

Response handleDeptGet(Request& req) {
  auto did = PathDeptID(req);
  if (!did) return ErrorReply(400, msg::kDeptInvalidID);
  auto d = db::GetDeptByID(*did);
  // Any empty lookup result answers 404, whatever its cause.
  if (!d) return ErrorReply(404, msg::kDeptNotFound);
  // The sort key carries ROrder; handleDeptUpdate reads the order back under the same key.
  return OkData(comm::Any::Map({{"id", comm::Any::Int(d->DID)},
                                {"name", d->Name},
                                {"parent_id", comm::Any::Int(d->PDID)},
                                {"sort", comm::Any::Int(d->ROrder)},
                                {"disk_size", d->DiskSize},
                                {"reg_switch", comm::Any(d->RegSwitch)}}));
}

Response handleDeptUsers(Request& req) {
  auto did = PathDeptID(req);
  if (!did) return ErrorReply(400, msg::kDeptInvalidID);
  // The department is not looked up first, so this handler has no 404 reply for an unknown id.
  auto users = GetDeptUsers(*did);
  if (!users) return ErrorReply(500, msg::kDeptUsersFailed);
  comm::Any list = comm::Any::Array();
  for (const auto& u : *users) list.push_back(DeptUserInfoJSON(u));
  return OkData(list);
}

Response handleDeptDiskUsed(Request& req) {
  auto did = PathDeptID(req);
  if (!did) return ErrorReply(400, msg::kDeptInvalidID);
  auto used = db::GetDeptDiskUsed(*did);
  if (!used) return ErrorReply(500, msg::kDirDiskUsedFailed);
  return OkData(comm::Any::Map({{"used_mb", static_cast<uint64_t>(*used)}}));
}

Response handleDeptCreate(Request& req) {
  std::string name;
  // A parent of 0 means top level, as in the tree built by DeptTree.
  int64_t parentID = 0;
  if (comm::JsonRecord().Text("name", &name).Int("parent_id", &parentID).Decode(req.Body())) {
    return ErrorReply(400, msg::kDirBadRequest);
  }
  if (name.empty()) return ErrorReply(400, msg::kDeptNameEmpty);
  auto d = CreateDept(name, parentID);
  if (!d) return ErrorReply(500, msg::kDeptCreateFailed);
  // The id is taken from the record CreateDept returns, so the client can address the new
  // department at once.
  return OkMessageData(msg::kDeptCreated, comm::Any::Map({{"id", comm::Any::Int(d->DID)}}));
}

Response handleDeptUpdate(Request& req) {
  // Name and sort are passed on together, so a client changing only one must send the other's
  // current value as well.
  int64_t id = 0, sort = 0;
  std::string name;
  if (comm::JsonRecord().Int("id", &id).Text("name", &name).Int("sort", &sort).Decode(req.Body())) {
    return ErrorReply(400, msg::kDirBadRequest);
  }
  if (id == 0) return ErrorReply(400, msg::kDeptIDEmpty);
  if (name.empty()) return ErrorReply(400, msg::kDeptNameEmpty);
  // Looked up first so that an unknown id is answered with 404 and not handed to the update.
  if (!db::GetDeptByID(id)) return ErrorReply(404, msg::kDeptNotFound);
  if (UpdateDept(id, name, sort)) return ErrorReply(500, msg::kDeptUpdateFailed);
  return OkMessage(msg::kUpdated);
}

Response handleDeptMove(Request& req) {
  int64_t id = 0, newParentID = 0;
  if (comm::JsonRecord().Int("id", &id).Int("new_parent_id", &newParentID).Decode(req.Body())) {
    return ErrorReply(400, msg::kDirBadRequest);
  }
  if (id == 0) return ErrorReply(400, msg::kDeptIDEmpty);
  // The simplest loop is refused without a query: moving 5 under 5 ends here.
  if (newParentID == id) return ErrorReply(400, msg::kDeptMoveToSelf);
  if (!db::GetDeptByID(id)) return ErrorReply(404, msg::kDeptNotFound);
  // Parent 0 is the top level and has no record, so it skips the lookup; any other parent must
  // exist.
  if (newParentID != 0 && !db::GetDeptByID(newParentID)) return ErrorReply(404, msg::kDeptParentNotFound);
  if (comm::Error err = UpdateDeptParent(id, newParentID)) {
    // Deeper loops are found by UpdateDeptParent. If 8 lies under 5, moving 5 under 8 would cut
    // both off from the top level; an Invalid error is reported as that case.
    if (err.Is(comm::ErrorKind::Invalid)) return ErrorReply(400, msg::kDeptMoveUnderChild);
    return ErrorReply(500, msg::kDeptMoveFailed);
  }
  return OkMessage(msg::kDeptMoved);
}

Response handleDeptUpdateDiskSize(Request& req) {
  int64_t id = 0;
  // Unsigned, unlike the ids, because a size has no negative values.
  uint64_t size = 0;
  if (comm::JsonRecord().Int("id", &id).Uint("disk_size", &size).Decode(req.Body())) {
    return ErrorReply(400, msg::kDirBadRequest);
  }
  if (id == 0) return ErrorReply(400, msg::kDeptIDEmpty);
  if (!db::GetDeptByID(id)) return ErrorReply(404, msg::kDeptNotFound);
  if (db::UpdateDeptDiskSize(id, size)) return ErrorReply(500, msg::kDirDiskSizeFailed);
  return OkMessage(msg::kUpdated);
}

Response handleDeptDelete(Request& req) {
  int64_t id = 0;
  if (comm::JsonRecord().Int("id", &id).Decode(req.Body())) return ErrorReply(400, msg::kDirBadRequest);
  if (id == 0) return ErrorReply(400, msg::kDeptIDEmpty);
  // Each check has two outcomes to keep apart: an empty result means the query failed and gives
  // 500, while a true value inside it means the department is still in use and gives 400.
  auto children = db::HasChildDepts(id);
  if (!children) return ErrorReply(500, msg::kDeptChildCheckFailed);
  if (*children) return ErrorReply(400, msg::kDeptHasChildren);
  // Both checks must stay ahead of DeleteDept, or child departments and members could be left
  // pointing at a department that no longer exists.
  auto users = db::HasDeptUsers(id);
  if (!users) return ErrorReply(500, msg::kDeptUserCheckFailed);
  if (*users) return ErrorReply(400, msg::kDeptHasUsers);
  if (DeleteDept(id)) return ErrorReply(500, msg::kDeptDeleteFailed);
  return OkMessage(msg::kDeptDeleted);
}

Response handleDeptUpdateRegSwitch(Request& req) {
  int64_t id = 0, value = 0;
  // The bounds keep the cast to int8_t below exact: 200 lies outside -128 to 127, and casting it
  // would store -56.
  if (comm::JsonRecord().Int("id", &id).Int("reg_switch", &value, INT8_MIN, INT8_MAX).Decode(req.Body())) {
    return ErrorReply(400, msg::kDirBadRequest);
  }
  if (id == 0) return ErrorReply(400, msg::kDeptIDEmpty);
  if (db::UpdateDeptRegSwitch(id, static_cast<int8_t>(value))) return ErrorReply(500, msg::kDeptRegSwitchFailed);
  return OkMessage(msg::kUpdated);
}

}  // namespace

// Reads take the id from the path, while changes are POST requests with the id in the body. Any
// new fixed GET path of one segment belongs above the {id} route.
void RegisterDeptRoutes(platform::http::Router& r) {
  r.Get("/api/dept/stats", handleDeptStats);
  r.Get("/api/dept/list", handleDeptList);
  r.Get("/api/dept/tree", handleDeptTree);
  r.Get("/api/dept/tree-with-users", handleDeptTreeWithUsers);
  r.Get("/api/dept/{id}", handleDeptGet);
  r.Get("/api/dept/{id}/users", handleDeptUsers);
  r.Get("/api/dept/{id}/disk-used", handleDeptDiskUsed);
  r.Post("/api/dept/create", handleDeptCreate);
  r.Post("/api/dept/update", handleDeptUpdate);
  r.Post("/api/dept/move", handleDeptMove);
  r.Post("/api/dept/update-disksize", handleDeptUpdateDiskSize);
  r.Post("/api/dept/delete", handleDeptDelete);
  r.Post("/api/dept/update-regswitch", handleDeptUpdateRegSwitch);
}

}  // namespace manager
