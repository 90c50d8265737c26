/*
 * Turns the client API's group requests into database changes, log records and replies. A request
 * that needs a role is checked against the stored role first. Once a membership or mute change is
 * stored, the cached copy in kernel::GroupList follows, so a failed store leaves that cache as it
 * was. Member add and delete share MemberRequest, which keeps the member text as sent for the
 * reply beside the ids parsed from it. The applyGroup functions do the storing and recording for
 * ProcessGroupEdit, and need the group row read before the change, because the record shows the
 * former value.
 */
#include "server/login/utils/utils_group.h"

#include <fmt/format.h>

#include <unordered_set>

#include "platform/base/text.h"
#include "server/comm/comm.h"
#include "server/comm/comm_convert.h"
#include "server/comm/comm_log.h"
#include "server/comm/strconv.h"
#include "server/config/config.h"
#include "server/db/dao_group.h"
#include "server/db/dao_login.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_operlog.h"
#include "server/db/dao_user.h"
#include "server/kernel/group_list.h"
#include "server/kernel/kernel_push.h"
#include "server/kernel/online_stats.h"
#include "server/kernel/user_list.h"
#include "server/login/utils/utils_operlog.h"

namespace login {
namespace {

using comm::Any;
namespace oplog = db::oplog;

FormReply Answer(Any reply) { return FormReply{std::move(reply)}; }

// Repeats collapse here, so the size of the set is a number of people while the size of the vector
// is a number of entries.
kernel::UIDSet SetOf(const std::vector<uint32_t>& uids) { return kernel::UIDSet(uids.begin(), uids.end()); }

// The owner, or a manager while managers may run the group.
bool MayManage(int role) { return role == 2 || (role == 1 && config::FeatureGroupManager()); }

std::string_view OnOff(bool on) { return on ? oplog::kOplogOn : oplog::kOplogOff; }

// The stored name of a group row read by GetGroupBasicInfo ("" without one).
std::string FormerName(const Any& former) {
  // A null former, left by a failed read of the row, also ends up as "" here, so callers need not
  // test it first.
  const Any* n = former.Find("name");
  return n != nullptr ? n->AsString() : std::string();
}

// What applyGroupSwitch needs to treat the three switches alike: where the former state stands in
// the row, how the change is recorded, and which function stores it.
struct SwitchInfo {
  std::string_view column;
  int16_t action;
  // Returns an error when the store failed. The last argument is the connection to use;
  // applyGroupSwitch passes null, having none of its own.
  comm::Error (*store)(uint32_t, bool, platform::sql::Conn*);
};

SwitchInfo InfoOf(GroupSwitch which) {
  switch (which) {
    case GroupSwitch::BanSpeak:
      return {"ban_speak", oplog::kGroupBanSpeak, db::UpdateGroupBanSpeak};
    case GroupSwitch::HideMember:
      return {"hide_member", oplog::kGroupHideMember, db::UpdateGroupHideMember};
    case GroupSwitch::BanFriend:
      // Leaves the switch for the return below, so the function returns a value on every path. A
      // new GroupSwitch value needs its own case, or it would be stored as ban_friend.
      break;
  }
  return {"ban_friend", oplog::kGroupBanFriend, db::UpdateGroupBanFriend};
}

// What the member-add and member-delete requests name.
struct MemberRequest {
  int64_t action = 0;
  uint32_t gid = 0;
  uint32_t actor = 0;
  std::string groupName;
  std::string memberText;
  std::vector<uint32_t> uids;
};

MemberRequest ReadMemberRequest(const Any& body) {
  MemberRequest r;
  r.action = comm::GetIntValue(body, "action");
  r.gid = comm::GetUint32Value(body, "gid");
  r.actor = comm::GetUint32Value(body, "root_uid");
  r.groupName = comm::GetStringValue(body, "group_name");
  // Kept unparsed because every reply echoes it as it came, including the parts that
  // parseMemberList skips.
  r.memberText = comm::GetStringValue(body, "group_member");
  r.uids = parseMemberList(r.memberText);
  return r;
}

FormReply Denied(const MemberRequest& r, int code, std::string_view text) {
  return memberActionDenied(r.action, r.gid, r.groupName, r.memberText, code, text);
}

// Members not yet in the group, each counted once.
std::size_t CountNewcomers(uint32_t gid, const std::vector<uint32_t>& uids) {
  // The false asks for the ids that are not members. For "12+13+12" with 13 already in the group,
  // 12 remains and counts as one, so neither repeats nor present members use up room.
  std::vector<uint32_t> outside = db::FilterGroupMembership(gid, uids, false);
  return SetOf(outside).size();
}

}  // namespace

std::vector<uint32_t> parseMemberList(std::string_view text) {
  std::vector<uint32_t> out;
  if (text.empty()) return out;
  for (std::string_view part : platform::base::Split(text, "+")) {
    // A part that is no number, does not fit 32 bits or is 0 is skipped, and the rest of the list
    // still counts. The result can therefore be empty although the text was not.
    auto uid = comm::ParseDecimal<uint32_t>(comm::TrimSpace(part));
    if (uid && *uid != 0) out.push_back(*uid);
  }
  return out;
}

FormReply memberActionDenied(int64_t action, uint32_t gid, std::string_view groupName,
                                   std::string_view memberText, int code, std::string_view text) {
  return Answer(Any::Map({{"code", code},
                            {"action", action},
                            {"gid", gid},
                            {"group_name", groupName},
                            {"group_member", memberText},
                            {"success", false},
                            {"error", text}}));
}

// The gid leaves the table-making callback through `made`, which stays 0 unless the group row was
// created. The client tells success from failure by that gid, since the code is 200 either way.
FormReply ProcessGroupCreate(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t rootUID = comm::GetUint32Value(body, "root_uid");
  const std::string name = comm::GetStringValue(body, "group_name");
  const std::string memberText = comm::GetStringValue(body, "group_member");
  auto reply = [&](uint32_t gid) {
    return Answer(Any::Map({{"code", 200},
                              {"action", action},
                              {"gid", gid},
                              {"root_uid", rootUID},
                              {"group_name", name},
                              {"group_member", memberText}}));
  };

  // Every step on the connection that makes the tables, so that none of
  // them reads the schema the new tables changed again.
  uint32_t made = 0;
  (void)db::OnGroupTableMaker([&](db::Conn& c) -> comm::Error {
    auto gid = db::GroupCreate(rootUID, name, &c);
    // Ends the work before any table or member is made for a group that does not exist. No error
    // is passed on; the 0 in `made` carries the outcome.
    if (!gid || *gid == 0) return {};
    // Set before the members are added, so the client gets the gid of a created group even when a
    // later step returns an error.
    made = *gid;
    const std::vector<uint32_t> uids = parseMemberList(memberText);
    (void)db::PrepareGroupDataTable(made, &c);
    (void)db::AddGroupUserData(made, rootUID, 0, &c);
    (void)db::AddGroupUserDataEx(made, uids, 0, rootUID, &c);
    (void)db::IncrementUserDataVersion(uids, &c);
    // The creator is added apart from the list, hence the 1 added to the count: "12+13" is
    // recorded as 3 members. The record is written on the same connection as the steps before it.
    oplogRecord(body, oplog::kTypeGroup, oplog::kGroupCreate, rootUID, made, name, "",
                fmt::format(oplog::kOplogGroupCreated, name, uids.size() + 1), &c);
    return {};
  });
  return reply(made);
}

// Checks the actor's role, then the room left, then stores the members, and only then touches the
// cache. Both refusals come before anything is written.
FormReply ProcessGroupMemberAdd(const Any& body) {
  const MemberRequest r = ReadMemberRequest(body);
  if (!MayManage(db::GetGroupMemberRole(r.gid, r.actor))) return Denied(r, 403, "no permission to add group members");

  db::GroupCapacity cap = db::GetGroupCapacity(r.gid);
  // A capacity that could not be read, or a maximum of 0, sets no limit and the add goes on.
  if (cap.ok && cap.maxUser != 0) {
    std::size_t newcomers = CountNewcomers(r.gid, r.uids);
    // With 198 members and a maximum of 200, two newcomers give 200 and pass, while three give 201
    // and are refused. A list of present members only passes even in a full group, as it adds
    // nobody. The sum is taken in 64 bits so that it cannot wrap.
    if (newcomers > 0 && static_cast<uint64_t>(cap.count) + newcomers > cap.maxUser)
      return Denied(r, 409, "group is full");
  }

  // The first message id the new members start from, as the history setting allows. It is stored
  // with each of them and sent back, so both must use this one value.
  const uint64_t firstMID = db::GetNewMemberFirstMID(r.gid, config::GroupNewMemberHistory());
  // The call returns an error object that is true on failure, hence the negation. The same pattern
  // decides success throughout these functions.
  const bool ok = !db::BatchAddGroupMembers(r.gid, r.uids, firstMID);
  (void)db::IncrementUserDataVersion(r.uids);
  if (ok) {
    oplogRecord(body, oplog::kTypeGroup, oplog::kGroupAddMembers, r.actor, r.gid, r.groupName, "",
                oplogMemberDesc(r.uids));
    // An uncached group stays uncached: its entry must hold the whole membership.
    if (kernel::GroupList().HasGroup(r.gid)) kernel::GroupList().AddMembersBatchFromSet(r.gid, SetOf(r.uids));
  }
  // The code stays 200 when the store failed; "success" carries the result. Only a refusal changes
  // the code.
  return Answer(Any::Map({{"code", 200},
                            {"action", r.action},
                            {"gid", r.gid},
                            {"firstmid", firstMID},
                            {"success", ok},
                            {"group_name", r.groupName},
                            {"group_member", r.memberText}}));
}

FormReply ProcessGroupMemberDel(const Any& body) {
  const MemberRequest r = ReadMemberRequest(body);
  // Kept in a variable because the loop below weighs it against the role of each person to be
  // removed.
  const int actorRole = db::GetGroupMemberRole(r.gid, r.actor);
  if (!MayManage(actorRole)) return Denied(r, 403, "no permission to remove group members");
  // The whole list is checked before anything is deleted, so one protected member refuses the
  // request and nobody is removed.
  for (uint32_t uid : r.uids) {
    int role = db::GetGroupMemberRole(r.gid, uid);
    // The owner can be removed by nobody, not even by himself. A manager can be removed only by
    // the owner: actor role 2 may remove a role 1, while actor role 1 may remove role 0 but no
    // manager, himself included.
    if (role == 2 || (role == 1 && actorRole != 2)) return Denied(r, 403, "cannot remove the owner or other managers");
  }

  const std::string desc = oplogMemberDesc(r.uids);
  const bool ok = !db::BatchDeleteGroupMembers(r.gid, r.uids);
  (void)db::IncrementUserDataVersion(r.uids);
  if (ok) {
    // The member description stands in the place of the former value and the new value is empty,
    // the reverse of the record for an add.
    oplogRecord(body, oplog::kTypeGroup, oplog::kGroupDelMembers, r.actor, r.gid, r.groupName, desc, "");
    kernel::GroupList().DelMembersBatch(r.gid, SetOf(r.uids));
  }
  return Answer(Any::Map({{"code", 200},
                            {"action", r.action},
                            {"gid", r.gid},
                            {"firstmid", 0},
                            {"group_name", r.groupName},
                            {"group_member", r.memberText},
                            {"success", ok}}));
}

Any ProcessGroupQuit(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t gid = comm::GetUint32Value(body, "gid");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  // The cached membership follows only a delete that returned no error, so the cache does not lose
  // a member the database may still hold.
  if (!db::DeleteGroupUser(gid, uid)) kernel::GroupList().RemoveMember(gid, uid);
  (void)db::IncrementUserDataVersion({uid});
  oplogGroup(body, oplog::kGroupQuit, uid, gid, "", "");
  return Any::Map({{"code", 200}, {"action", action}, {"gid", gid}, {"uid", uid}, {"success", true}});
}

Any ProcessGroupDismiss(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t gid = comm::GetUint32Value(body, "gid");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  // Holds the fields common to both outcomes; each path below adds its own code and "success".
  Any reply = Any::Map({{"action", action}, {"gid", gid}, {"uid", uid}});
  if (db::GetGroupMemberRole(gid, uid) != 2) {
    reply.Set("code", 403);
    reply.Set("success", false);
    reply.Set("error", "only the group owner can dismiss the group");
    return reply;
  }

  // The name and the members are read before the delete, because the record and the version raise
  // need them and the group can no longer supply them afterwards.
  const std::string name = db::GetGroupNameForLog(gid);
  const std::vector<uint32_t> members = db::GetGroupUsers(gid).value_or(std::vector<uint32_t>{});
  (void)db::IncrementUserDataVersion(members);
  // The cache entry goes only once the stored group is gone; after a failed delete it stays and
  // keeps matching the database.
  if (!db::DeleteGroupByRootUID(gid)) kernel::GroupList().RemoveGroup(gid);
  (void)db::UpdateRemark(uid, 1, gid, "");
  oplogGroup(body, oplog::kGroupDismiss, uid, gid, fmt::format(oplog::kOplogGroupMembers, name, members.size()), "");
  reply.Set("code", 200);
  reply.Set("success", true);
  return reply;
}

Any ProcessGroupSetManager(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t gid = comm::GetUint32Value(body, "gid");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint32_t target = comm::GetUint32Value(body, "target_uid");
  // Only 1 grants the role; any other value, or none, takes it away.
  const bool grant = comm::GetIntValue(body, "manager") == 1;
  Any reply = Any::Map({{"action", action}, {"gid", gid}, {"target_uid", target}, {"manager", grant}});
  // Completes the shared reply and returns a copy of it, so a refusal still names the group, the
  // target and the requested state.
  auto refuse = [&](int code, std::string_view text) {
    reply.Set("code", code);
    reply.Set("error", text);
    return reply;
  };
  // Comes before the role lookup, so a request without a group or target gets 400 whoever sends
  // it.
  if (gid == 0 || target == 0) return refuse(400, "invalid gid or target_uid");
  if (db::GetGroupMemberRole(gid, uid) != 2) return refuse(403, "only the group owner can set managers");

  db::SetManagerResult set = db::SetGroupMemberManager(gid, target, grant);
  // The text of the storing error goes to the client as the reason.
  if (set.err) return refuse(409, set.err.Text());
  // Nothing is announced or recorded when the target already had the wanted state, so a repeated
  // request still gets 200 and the manager list but makes no second notice.
  if (set.changed) {
    std::vector<uint32_t> members = db::GetGroupUsers(gid).value_or(std::vector<uint32_t>{});
    if (!members.empty())
      kernel::NotifyGroupSync(kernel::ptl::kGroupChanged, gid, set.rootUID, 0, set.name, {}, members);
    const std::string desc = oplogMemberDesc({target});
    // A grant is recorded as "as member" before and "as manager" after, a removal the other way
    // round. The format is picked at run time, which fmt's compile-time check does not accept
    // without fmt::runtime.
    oplogRecord(body, oplog::kTypeGroup, oplog::kGroupSetManager, uid, gid, set.name,
                fmt::format(fmt::runtime(grant ? oplog::kOplogAsMember : oplog::kOplogAsManager), desc),
                fmt::format(fmt::runtime(grant ? oplog::kOplogAsManager : oplog::kOplogAsMember), desc));
  }
  reply.Set("code", 200);
  // Read again after the change, so the client gets the list as now stored.
  reply.Set("managers", db::UIDListJSON(db::GetGroupManagerUIDs(gid)));
  return reply;
}

bool ProcessGroupOwnerTransferTCP(uint32_t connUID, uint32_t gid, uint32_t oldOwner, uint32_t newOwner,
                                  const std::string& remoteAddr) {
  // Ownership is tested against the user of the connection, not the owner named in the packet. The
  // result is the group's name, needed for the record, or the error to log.
  auto name = db::TransferGroupOwnerByOwner(gid, connUID, newOwner);
  if (!name) {
    comm::LogWarn("group", fmt::format("群主转让未落库: gid={} connUID={} 包内old={} new={} 原因={}", gid, connUID,
                                       oldOwner, newOwner, name.error().Text()));
    return false;
  }
  (void)db::IncrementUserDataVersion(db::GetGroupUsers(gid).value_or(std::vector<uint32_t>{}));
  // The record's address is the Kernel connection's, not a request body's.
  Any origin = Any::Map();
  comm::SetMetaIP(origin, kernel::extractIP(remoteAddr));
  // The former value is the connection's user, who was the owner because the transfer went
  // through.
  oplogRecord(origin, oplog::kTypeGroup, oplog::kGroupTransfer, connUID, gid, *name, db::GetUserNameForLog(connUID),
              db::GetUserNameForLog(newOwner));
  return true;
}

// ---- views ----

FormReply ProcessGroupGeneral(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint32_t gid = comm::GetUint32Value(body, "gid");

  Any reply = Any::Map({{"code", 200}, {"action", action}, {"gid", gid}});
  auto basic = db::GetGroupBasicInfo(gid);
  // Gives null for a column the row lacks, and for all five settings when the row could not be
  // read. The rest of the reply is still filled in.
  auto field = [&](std::string_view key) -> Any {
    if (!basic) return nullptr;
    const Any* v = basic->Find(key);
    return v != nullptr ? *v : Any();
  };
  reply.Set("group_name", field("name"));
  reply.Set("group_show", field("shows"));
  reply.Set("ban_speak", field("ban_speak"));
  reply.Set("hide_member", field("hide_member"));
  reply.Set("ban_friend", field("ban_friend"));
  // The 1 marks the remark as one about a group, so gid is read as a group id. The remark belongs
  // to uid and other members do not see it here.
  reply.Set("group_remark", db::GetRemark(uid, 1, gid).value_or(""));

  Any members = Any::Array();
  if (auto some = db::Get13GroupUserInfo(gid)) {
    for (auto& m : *some) members.push_back(std::move(m));
  } else {
    // Keeps a failed read apart from a group without members, which gives an ordinary empty array.
    members = Any::NilArray();
  }
  reply.Set("group_member", std::move(members));
  // Counted on its own, because the list above stops at 13 members and its length would be too low
  // for a larger group.
  reply.Set("member_count", db::GetGroupMemberCount(gid).value_or(0));
  reply.Set("my_nickname", db::GetGroupMyNickname(gid, uid).value_or(""));
  // Someone outside the group has role -1 and is reported as 0, the same as a plain member.
  reply.Set("my_type", std::max(db::GetGroupMemberRole(gid, uid), 0));
  reply.Set("managers", db::UIDListJSON(db::GetGroupManagerUIDs(gid)));
  return FormReply{std::move(reply)};
}

FormReply ProcessGroupMember(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t gid = comm::GetUint32Value(body, "gid");
  std::vector<db::GroupMemberInfo> list = db::GetGroupMemberList(gid).value_or(std::vector<db::GroupMemberInfo>{});
  std::vector<uint32_t> uids;
  uids.reserve(list.size());
  for (const auto& m : list) uids.push_back(m.UID);
  // One lookup for the whole list instead of one for each member.
  const auto states = kernel::UserList().GetUserStatesBatch(uids);

  Any members = Any::Array();
  for (const auto& m : list) {
    // A member the state lookup does not return is shown with state 0.
    auto s = states.find(m.UID);
    members.push_back(Any::Map({{"uid", m.UID},
                                {"nickname", m.Nickname},
                                {"name", m.Name},
                                {"aver", m.Aver},
                                {"user_state", s != states.end() ? s->second : uint8_t{0}}}));
  }
  return Answer(Any::Map({{"code", 200}, {"action", action}, {"gid", gid}, {"group_member", std::move(members)}}));
}

Any ProcessGroupManageable(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint32_t target = comm::GetUint32Value(body, "target_uid");
  // Passes on the setting that MayManage reads, so that this list and the check in
  // ProcessGroupMemberAdd follow the same rule for managers.
  std::vector<db::ManageableGroup> groups = db::GetManageableGroups(uid, config::FeatureGroupManager());
  std::vector<uint32_t> gids;
  gids.reserve(groups.size());
  for (const auto& g : groups) gids.push_back(g.GID);
  // Finds the target's groups among these in one query; each group below then needs only a set
  // lookup.
  const auto joined = db::GetUserGroupSet(target, gids);

  Any list = Any::Array();
  for (const auto& g : groups) {
    list.push_back(Any::Map({{"gid", g.GID},
                             {"name", g.Name},
                             {"member_count", g.MemberCount},
                             {"max_user", g.MaxUser},
                             {"joined", joined.contains(g.GID)}}));
  }
  return Any::Map({{"code", 200}, {"action", action}, {"target_uid", target}, {"groups", std::move(list)}});
}

// ---- edits ----

void applyGroupText(const Any& body, uint32_t uid, uint32_t gid, const Any& former, const std::string* name,
                    const std::string* show) {
  comm::Error err;
  // Name and announcement given together go into one update, so a single error covers both and
  // neither is recorded if it fails.
  if (name != nullptr && show != nullptr) {
    err = db::UpdateGroupNameAndShow(gid, *name, *show);
  } else if (name != nullptr) {
    err = db::UpdateGroupName(gid, *name);
  } else if (show != nullptr) {
    err = db::UpdateGroupShow(gid, *show);
  } else {
    return;
  }
  if (err) return;
  const std::string formerName = FormerName(former);
  if (name != nullptr)
    oplogRecord(body, oplog::kTypeGroup, oplog::kGroupRename, uid, gid, *name, formerName, *name);
  if (show != nullptr) {
    const Any* formerShow = former.Find("shows");
    // The record names the group as it is called after this call. When "Team" becomes "Crew" along
    // with a new announcement, the announcement's record says "Crew"; without a rename it uses the
    // former name.
    oplogRecord(body, oplog::kTypeGroup, oplog::kGroupNotice, uid, gid, name != nullptr ? *name : formerName,
                formerShow != nullptr ? formerShow->AsString() : std::string(), *show);
  }
}

void applyGroupSwitch(const Any& body, uint32_t uid, uint32_t gid, const Any& former, GroupSwitch which, bool on) {
  SwitchInfo info = InfoOf(which);
  // A failed store ends here, so no record claims a change that did not happen.
  if (info.store(gid, on, nullptr)) return;
  // A switch missing from the former row, or a row that could not be read, is recorded as having
  // been off.
  const Any* was = former.Find(info.column);
  oplogRecord(body, oplog::kTypeGroup, info.action, uid, gid, FormerName(former),
              OnOff(was != nullptr && comm::ToBool(*was)), OnOff(on));
}

void applyGroupNickname(const Any& body, uint32_t uid, uint32_t gid, std::string_view nickname) {
  // Touches only the user's own entry in the group, so no manager role is asked for.
  if (db::UpdateGroupUserNickname(gid, uid, nickname)) return;
  oplogGroup(body, oplog::kGroupNickname, uid, gid, "", nickname);
}

// Gathers the fields that were sent, drops those the user's role does not allow, stores the rest
// and echoes them. Dropping clears the variables, so the later steps need no role check of their
// own.
Any ProcessGroupEdit(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t gid = comm::GetUint32Value(body, "gid");
  const uint32_t uid = comm::GetUint32Value(body, "uid");

  // Texts count only as strings; a switch counts with any value.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Any* v = body.Find(key);
    if (v == nullptr || !v->IsString()) return std::nullopt;
    return v->AsString();
  };
  std::optional<std::string> name = text("new_name"), show = text("new_show");
  std::optional<std::string> remark = text("new_remark"), nickname = text("new_nickname");
  struct Sent {
    std::string_view key;
    GroupSwitch which;
    // Points into the body, which outlives the list. The value is kept as sent for the echo and
    // turned into a bool only for storing.
    const Any* value;
  };
  std::vector<Sent> switches;
  for (auto [key, which] : {std::pair{"ban_speak", GroupSwitch::BanSpeak}, std::pair{"hide_member", GroupSwitch::HideMember},
                            std::pair{"ban_friend", GroupSwitch::BanFriend}}) {
    if (const Any* v = body.Find(key)) switches.push_back({key, which, v});
  }

  Any reply = Any::Map({{"code", 200}, {"action", action}, {"gid", gid}, {"success", true}});
  // Name, announcement and switches belong to the group and need the role; remark and nickname are
  // the user's own. A plain member who sends new_name and new_remark has the name dropped and the
  // remark stored, and gets code 200 with "denied".
  if ((name || show || !switches.empty()) && !MayManage(db::GetGroupMemberRole(gid, uid))) {
    name.reset();
    show.reset();
    switches.clear();
    reply.Set("denied", true);
  }

  Any former;
  // Read once, before any store, so that every record below shows the state from before this
  // request. Remark and nickname do not need it.
  if (name || show || !switches.empty()) former = db::GetGroupBasicInfo(gid).value_or(Any());

  // One kind of text is stored per request: name and announcement first, then the remark, then the
  // nickname. The switches are handled apart from this choice and can come with any of them.
  if (name || show) {
    applyGroupText(body, uid, gid, former, name ? &*name : nullptr, show ? &*show : nullptr);
  } else if (remark) {
    (void)db::UpdateRemark(uid, 1, gid, *remark);
  } else if (nickname) {
    applyGroupNickname(body, uid, gid, *nickname);
  }
  for (const Sent& s : switches) applyGroupSwitch(body, uid, gid, former, s.which, comm::ToBool(*s.value));

  if (name) reply.Set("new_name", *name);
  if (show) reply.Set("new_show", *show);
  if (remark) reply.Set("new_remark", *remark);
  if (nickname) reply.Set("new_nickname", *nickname);
  // The key gets a prefix in the reply, as with ban_speak, which comes back as new_ban_speak.
  for (const Sent& s : switches) reply.Set(fmt::format("new_{}", s.key), *s.value);
  return reply;
}

Any ProcessGroupMute(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const int flagType = static_cast<int>(comm::GetIntValue(body, "flag_type"));
  const uint32_t flagID = comm::GetUint32Value(body, "flag_id");
  const int rule = static_cast<int>(comm::GetIntValue(body, "rule"));

  // Messages that arrived while the group was silenced (rule 2) do not
  // become unread when it is heard again.
  if (flagType == 1 && (rule == 0 || rule == 1)) {
    // Must be read before the rule is changed below, which would hide that it was 2. Going from 2
    // to 0 or 1 moves the user's sync position to the group's highest message id; going from 0 to
    // 1 leaves it alone.
    auto current = db::GetMuteRule(uid, flagType, flagID);
    if (current && *current == 2) {
      if (auto top = db::GetGroupMaxMID(flagID)) (void)db::UpdateGroupUserSyncFields(flagID, uid, *top);
    }
  }
  // Rule 0 is stored as no row at all, so it deletes instead of updating.
  comm::Error err = rule != 0 ? db::UpdateMuteRule(uid, flagType, flagID, rule) : db::DeleteMuteRule(uid, flagType, flagID);
  if (!err && flagType == 1) {
    // The cached mute follows a stored change only. It knows just silenced or not, so every rule
    // other than 2 lifts it.
    if (rule == 2) {
      kernel::GroupList().MuteGroupMessage(flagID, uid);
    } else {
      kernel::GroupList().UnmuteGroupMessage(flagID, uid);
    }
  }
  return Any::Map({{"code", 200}, {"action", action}, {"success", true}});
}

}  // namespace login
