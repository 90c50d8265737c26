// The console's group routes: the group list and one group, creation,
// changes, dissolution and permanent removal, quota and member limits, and
// the membership routes in their places. /api/group/list stands before
// /api/group/{id}, so that "list" is never read as an id.
#include <limits>

#include "server/comm/comm_decode.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/dao_group.h"
#include "server/manager/messages.h"
#include "server/manager/routes/paging.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_group.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// The highest id the Uint and UintList bindings in the handlers accept, 4294967295. Ids are
// decoded into 64-bit variables and cast to uint32_t afterwards, so an id bound without this limit
// could be narrowed to another group or user.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// {id} is an unsigned decimal number of 32 bits: a larger value is refused
// rather than narrowed to another group.
std::optional<uint32_t> PathGroupID(const Request& req) {
  // With base 10 and 32 bits, "4294967295" is accepted and "4294967296" gives ok false, so the
  // cast below loses nothing. The handlers turn the nullopt into a 400 before they look up a
  // group.
  comm::UintParse p = comm::ParseUint(req.Param("id"), 10, 32);
  if (!p.ok) return std::nullopt;
  return static_cast<uint32_t>(p.value);
}

// The braces pick the vector's iterator-range constructor, which converts element by element
// without a range check. Pass only lists that were decoded with kMaxU32 as their limit.
std::vector<uint32_t> U32s(const std::vector<uint64_t>& ids) { return {ids.begin(), ids.end()}; }

Response handleGroupList(Request& req) {
  const auto [page, pageSize] = ReadPaging(req);
  // A missing or non-numeric "deleted" counts as 0; another number goes to GetGroupList as it is.
  const int64_t deleted = comm::Atoi(req.Query("deleted")).value_or(0);
  auto groups = GetGroupList(page, pageSize, req.Query("keyword"), deleted);
  if (!groups) return ErrorReply(500, msg::kGroupPageFailed);
  comm::Any list = comm::Any::Array();
  for (const auto& g : groups->list) list.push_back(GroupListItemJSON(g));
  // page and pageSize are the values after ReadPaging has corrected them, not the ones asked for:
  // pageSize=500 is queried and reported as 20.
  return OkData(comm::Any::Map({{"list", std::move(list)},
                                {"total", comm::Any::I64(groups->total)},
                                {"page", comm::Any::Int(page)},
                                {"pageSize", comm::Any::Int(pageSize)}}));
}

Response handleGroupGet(Request& req) {
  auto gid = PathGroupID(req);
  if (!gid) return ErrorReply(400, msg::kGroupInvalidID);
  auto g = GetGroupDetail(*gid);
  // An empty result is the only failure signal of the lookup, so it is answered 404 rather than
  // 500.
  if (!g) return ErrorReply(404, msg::kGroupGone);
  return OkData(GroupDetailJSON(*g));
}

Response handleGroupCreate(Request& req) {
  std::string name;
  uint64_t owner = 0;
  std::vector<uint64_t> members;
  // Decode returns a comm::Error that tests true on failure, so the branch taken here is the one
  // for a refused body. The bindings take the addresses of the locals above, which therefore have
  // to outlive the Decode call.
  if (comm::JsonRecord()
          .Text("name", &name)
          .Uint("root_uid", &owner, kMaxU32)
          .UintList("members", &members, kMaxU32)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kRequestParamsBad);
  }
  // This runs after the decode check, so a readable body with an empty name gets its own message.
  // The owner and the member list go to CreateGroup as decoded.
  if (name.empty()) return ErrorReply(400, msg::kGroupNameEmpty);
  auto gid = CreateGroup(name, static_cast<uint32_t>(owner), U32s(members));
  if (!gid) return ErrorReply(500, msg::kGroupCreateFailed);
  return OkMessageData(msg::kGroupCreated, comm::Any::Map({{"gid", *gid}}));
}

Response handleGroupUpdate(Request& req) {
  uint64_t gid = 0, owner = 0;
  std::string name, shows;
  if (comm::JsonRecord()
          .Uint("gid", &gid, kMaxU32)
          .Text("name", &name)
          .Uint("root_uid", &owner, kMaxU32)
          .Text("shows", &shows)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kRequestParamsBad);
  }
  // UpdateGroup takes shows before the owner, unlike the order of the bindings above. A failure is
  // answered with the error's own text, and with 500 because no status rows are passed to
  // FailureReply.
  if (comm::Error err = UpdateGroup(static_cast<uint32_t>(gid), name, shows, static_cast<uint32_t>(owner))) {
    return FailureReply(err);
  }
  return OkMessage(msg::kGroupUpdated);
}

Response handleGroupDelete(Request& req) {
  uint64_t gid = 0;
  if (comm::JsonRecord().Uint("gid", &gid, kMaxU32).Decode(req.Body())) return ErrorReply(400, msg::kRequestParamsBad);
  // The error only selects the branch: the console gets a fixed text, not the error's own.
  if (DeleteGroup(static_cast<uint32_t>(gid))) return ErrorReply(500, msg::kGroupDeleteFailed);
  return OkMessage(msg::kGroupDissolved);
}

Response handleGroupMembers(Request& req) {
  auto gid = PathGroupID(req);
  if (!gid) return ErrorReply(400, msg::kGroupInvalidID);
  auto members = GetGroupMembers(*gid);
  if (!members) return ErrorReply(500, msg::kGroupMembersFailed);
  comm::Any list = comm::Any::Array();
  for (const auto& m : *members) list.push_back(GroupMemberInfoJSON(m));
  // data is the bare array here, without a total or paging around it; an empty result gives [].
  return OkData(list);
}

// {gid, uids} of the add and remove routes; false when it does not decode.
bool DecodeMemberChange(const Request& req, uint32_t* gid, std::vector<uint32_t>* uids) {
  uint64_t g = 0;
  std::vector<uint64_t> ids;
  // Decoding goes into the 64-bit locals, and the outputs are written only after it succeeds. On
  // false the caller's gid and uids keep their values.
  if (comm::JsonRecord().Uint("gid", &g, kMaxU32).UintList("uids", &ids, kMaxU32).Decode(req.Body())) return false;
  *gid = static_cast<uint32_t>(g);
  *uids = U32s(ids);
  return true;
}

Response handleGroupMemberAdd(Request& req) {
  uint32_t gid = 0;
  std::vector<uint32_t> uids;
  if (!DecodeMemberChange(req, &gid, &uids)) return ErrorReply(400, msg::kRequestParamsBad);
  if (comm::Error err = AddGroupMembers(gid, uids)) {
    // A full group is told apart from the other failures because the administrator can act on it:
    // 400 with its own text. The comparison must stand before the general 500 below, which would
    // otherwise answer for it.
    if (err == ErrGroupFull()) return ErrorReply(400, msg::kGroupFull);
    return ErrorReply(500, msg::kGroupAddFailed);
  }
  return OkMessage(msg::kGroupMembersAdded);
}

Response handleGroupMemberRemove(Request& req) {
  uint32_t gid = 0;
  std::vector<uint32_t> uids;
  if (!DecodeMemberChange(req, &gid, &uids)) return ErrorReply(400, msg::kRequestParamsBad);
  // Unlike adding, removal has no special case: a failure of any kind is a 500 with one text.
  if (RemoveGroupMembers(gid, uids)) return ErrorReply(500, msg::kGroupRemoveFailed);
  return OkMessage(msg::kGroupMembersRemoved);
}

Response handleGroupSetOwner(Request& req) {
  uint64_t gid = 0, uid = 0;
  if (comm::JsonRecord().Uint("gid", &gid, kMaxU32).Uint("uid", &uid, kMaxU32).Decode(req.Body())) {
    return ErrorReply(400, msg::kRequestParamsBad);
  }
  if (comm::Error err = SetGroupOwner(static_cast<uint32_t>(gid), static_cast<uint32_t>(uid))) {
    return FailureReply(err);
  }
  return OkMessage(msg::kGroupOwnerTransferred);
}

Response handleGroupSetManager(Request& req) {
  uint64_t gid = 0, uid = 0;
  bool isManager = false;
  // The || runs from left to right, so gid and uid are compared with 0 only after Decode has
  // filled them. A body such as {"uid":7} ends in the same 400 whether the missing gid is a decode
  // error or stays 0.
  if (comm::JsonRecord()
          .Uint("gid", &gid, kMaxU32)
          .Uint("uid", &uid, kMaxU32)
          .Bool("is_manager", &isManager)
          .Decode(req.Body()) ||
      gid == 0 || uid == 0) {
    return ErrorReply(400, msg::kRequestParamsBad);
  }
  if (comm::Error err = SetGroupManager(static_cast<uint32_t>(gid), static_cast<uint32_t>(uid), isManager)) {
    return FailureReply(err);
  }
  // The reply is "status" alone, without a message, so it is built directly instead of through
  // OkMessage.
  return JsonReply(200, comm::Any::Map({{"status", "ok"}}));
}

Response handleGroupDiskUsed(Request& req) {
  auto gid = PathGroupID(req);
  if (!gid) return ErrorReply(400, msg::kGroupInvalidID);
  // This asks the database layer directly, and the figure goes out as "used_mb" with no unit
  // conversion here.
  auto used = db::GetGroupDiskUsed(*gid);
  if (!used) return ErrorReply(500, msg::kDirDiskUsedFailed);
  return OkData(comm::Any::Map({{"used_mb", static_cast<uint64_t>(*used)}}));
}

Response handleGroupUpdateDiskSize(Request& req) {
  uint64_t gid = 0, size = 0;
  // disk_size is bound without kMaxU32, since it is passed on as a 64-bit value and never
  // narrowed; only gid needs the limit.
  if (comm::JsonRecord().Uint("gid", &gid, kMaxU32).Uint("disk_size", &size).Decode(req.Body())) {
    return ErrorReply(400, msg::kDirBadRequest);
  }
  if (gid == 0) return ErrorReply(400, msg::kGroupIDEmpty);
  if (UpdateGroupDiskSize(static_cast<uint32_t>(gid), size)) return ErrorReply(500, msg::kDirDiskSizeFailed);
  return OkMessage(msg::kUpdated);
}

Response handleGroupUpdateMaxUser(Request& req) {
  uint64_t gid = 0;
  int64_t maxUser = 0;
  if (comm::JsonRecord().Uint("gid", &gid, kMaxU32).Int("max_user", &maxUser).Decode(req.Body()) || gid == 0) {
    return ErrorReply(400, msg::kDirBadRequest);
  }
  // A refusal is answered 400 with the error's text, not the 500 FailureReply would give. max_user
  // is signed and has no range check in this handler, so zero and negative numbers reach
  // UpdateGroupMaxUser.
  if (comm::Error err = UpdateGroupMaxUser(static_cast<uint32_t>(gid), maxUser)) return ErrorReply(400, err.Text());
  return OkMessage(msg::kUpdated);
}

Response handleGroupMaxUserDefaultGet(Request&) { return OkData(GroupMaxUserConfigJSON(GetGroupMaxUserConfig())); }

Response handleGroupMaxUserDefaultSave(Request& req) {
  int64_t value = 0;
  bool applyAll = false;
  if (comm::JsonRecord().Int("default_max_user", &value).Bool("apply_all", &applyAll).Decode(req.Body())) {
    return ErrorReply(400, msg::kDirBadRequest);
  }
  // The result holds either a count or an error, so changed.error() may be read only in the
  // failure branch and *changed only after it.
  auto changed = SaveGroupDefaultMaxUser(value, applyAll);
  if (!changed) return ErrorReply(400, changed.error().Text());
  // "affected" stands beside "status" and "message" at the top level, not under "data", so
  // OkMessageData does not fit.
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"message", msg::kGroupSaved},
                                        {"affected", comm::Any::I64(*changed)}}));
}

Response handleGroupPermanentDelete(Request& req) {
  uint64_t gid = 0;
  if (comm::JsonRecord().Uint("gid", &gid, kMaxU32).Decode(req.Body())) return ErrorReply(400, msg::kRequestParamsBad);
  // A gid of 0 is stopped before PermanentDeleteGroup is called, with a message of its own apart
  // from the one for an unreadable body.
  if (gid == 0) return ErrorReply(400, msg::kGroupIDEmpty);
  if (comm::Error err = PermanentDeleteGroup(static_cast<uint32_t>(gid))) return FailureReply(err);
  return OkMessage(msg::kGroupPermanentlyDeleted);
}

}  // namespace

void RegisterGroupRoutes(platform::http::Router& r) {
  // If the {id} route came first, "list" would reach PathGroupID, fail to parse and be answered
  // 400.
  r.Get("/api/group/list", handleGroupList);
  r.Get("/api/group/{id}", handleGroupGet);
  r.Post("/api/group/create", handleGroupCreate);
  r.Post("/api/group/update", handleGroupUpdate);
  r.Post("/api/group/delete", handleGroupDelete);
  r.Get("/api/group/{id}/members", handleGroupMembers);
  r.Post("/api/group/member/add", handleGroupMemberAdd);
  r.Post("/api/group/member/remove", handleGroupMemberRemove);
  r.Post("/api/group/set-owner", handleGroupSetOwner);
  r.Post("/api/group/set-manager", handleGroupSetManager);
  r.Get("/api/group/{id}/disk-used", handleGroupDiskUsed);
  r.Post("/api/group/update-disksize", handleGroupUpdateDiskSize);
  r.Post("/api/group/update-maxuser", handleGroupUpdateMaxUser);
  // Reading and saving the default share this path; the method decides between them.
  r.Get("/api/group/setting/maxuser", handleGroupMaxUserDefaultGet);
  r.Post("/api/group/setting/maxuser", handleGroupMaxUserDefaultSave);
  r.Post("/api/group/permanent-delete", handleGroupPermanentDelete);
}

}  // namespace manager
