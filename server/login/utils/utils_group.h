// Groups through the client API: creation, members, managers, quitting and
// dismissal, the owner transfer that the Kernel asks for before it relays
// one, and the group screens (details, member list, groups a user manages,
// edits and mute rules).
//
// Roles: 2 owner (the group's rootuid), 1 manager, 0 member, -1 none. Every
// worker reads the acting user from its body. A change is stored, the data
// version of the users whose group list changed is raised, an operation
// record is queued, and the Kernel's cached membership is brought in step at
// once (the acting client's later group notice does the same again, which
// changes nothing). Only the manager change sends a notice of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_json.h"
#include "server/login/utils/utils_reply.h"

namespace login {

// "12+ 13++0+abc+12" -> [12, 13, 12]: the "+"-separated parts, trimmed, that
// are unsigned decimals of at most 32 bits other than 0, in order, repeats kept.
std::vector<uint32_t> parseMemberList(std::string_view text);

// ---- membership and roles (replies sent compressed unless said otherwise) ----

// {"code":200, "action", "gid", "root_uid", "group_name", "group_member"};
// gid 0 when the group could not be created.
FormReply ProcessGroupCreate(const comm::Any& body);
// {"code":200, "action", "gid", "firstmid", "success", "group_name",
// "group_member"}, or the denial (403 role, 409 full group).
FormReply ProcessGroupMemberAdd(const comm::Any& body);
// {"code":200, "action", "gid", "firstmid":0, "group_name", "group_member",
// "success"}, or the denial (403).
FormReply ProcessGroupMemberDel(const comm::Any& body);
// {"code", "action", "gid", "group_name", "group_member", "success":false, "error"}.
FormReply memberActionDenied(int64_t action, uint32_t gid, std::string_view groupName,
                                   std::string_view memberText, int code, std::string_view text);
// {"code":200, "action", "gid", "uid", "success":true}.
comm::Any ProcessGroupQuit(const comm::Any& body);
// {"code", "action", "gid", "uid", "success"} and "error" when refused (403).
comm::Any ProcessGroupDismiss(const comm::Any& body);
// {"action", "gid", "target_uid", "manager", "code"} with "managers" (200)
// or "error" (400, 403, 409).
comm::Any ProcessGroupSetManager(const comm::Any& body);
// The Kernel's owner-transfer hook: true once the transfer is stored. The
// packet's old owner is only logged; the connection's user must be the owner.
bool ProcessGroupOwnerTransferTCP(uint32_t connUID, uint32_t gid, uint32_t oldOwner, uint32_t newOwner,
                                  const std::string& remoteAddr);

// ---- views, edits, mute rules ----

// The group's details, sent as JSON text (at most 13 members listed).
FormReply ProcessGroupGeneral(const comm::Any& body);
// Every member with its online state.
FormReply ProcessGroupMember(const comm::Any& body);
// {"code":200, "action", "target_uid", "groups"}: the groups uid may add
// target_uid to, each with "joined".
comm::Any ProcessGroupManageable(const comm::Any& body);
// {"code":200, "action", "gid", "success":true, ["denied":true], the applied
// fields echoed as sent}.
comm::Any ProcessGroupEdit(const comm::Any& body);
// {"code":200, "action", "success":true}.
comm::Any ProcessGroupMute(const comm::Any& body);

// ---- group settings shared with the profile setting edit ----

// The three switches of a group row.
enum class GroupSwitch { BanSpeak, HideMember, BanFriend };
// Stores the group's new name, announcement or both (whichever is given)
// and records each change. `former` is the group row read before (the
// row of GetGroupBasicInfo, or null when it could not be read).
void applyGroupText(const comm::Any& body, uint32_t uid, uint32_t gid, const comm::Any& former,
                    const std::string* name, const std::string* show);
// Stores one switch and records the former and new state.
void applyGroupSwitch(const comm::Any& body, uint32_t uid, uint32_t gid, const comm::Any& former, GroupSwitch which,
                      bool on);
// Stores the user's nickname in the group and records it.
void applyGroupNickname(const comm::Any& body, uint32_t uid, uint32_t gid, std::string_view nickname);

}  // namespace login
