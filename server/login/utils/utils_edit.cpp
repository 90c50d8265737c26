/*
 * Carries out a user's edits to their own account, remarks and groups, and answers views of user
 * data. Each handler takes its fields from the request body, checks the right where one is needed,
 * stores through the db layer and builds the reply. Name and signature changes pass through shared
 * helpers that also raise the user's data version and write the operation record, so the
 * single-field handlers and ProcessEditSetting behave alike.
 */
#include "server/login/utils/utils_edit.h"

#include <string>

#include "server/comm/comm.h"
#include "server/comm/comm_convert.h"
#include "server/db/dao_group.h"
#include "server/db/dao_login.h"
#include "server/db/dao_operlog.h"
#include "server/db/dao_user.h"
#include "server/kernel/kernel_push.h"
#include "server/login/utils/utils_group.h"
#include "server/login/utils/utils_operlog.h"

namespace login {
namespace {

using comm::Any;
namespace oplog = db::oplog;

constexpr std::string_view kNoNameRight = "No permission to edit name";

Any Ok(int64_t action) { return Any::Map({{"code", 200}, {"action", action}}); }

Any Refuse(int code, int64_t action, std::string_view message) {
  return FailureReply(code, action, TextKey::kMessage, message);
}

// Group name, group show text and the three switches need role 2 in ProcessEditSetting; the group
// remark and nickname are not listed and skip that check. The range form relies on the switch
// constants being adjacent.
bool OwnerOnly(int64_t type) {
  return type == kSettingGroupName || type == kSettingGroupShow ||
         (type >= kSettingGroupBanSpeak && type <= kSettingGroupBanFriend);
}

// Name change of the user: store, raise the data version, announce, record.
void ChangeName(const Any& body, uint32_t uid, const std::string& name) {
  // Read before the update: afterwards it would equal the new name, and notifyRename would send
  // nothing.
  const std::string old = db::GetUserName(uid).value_or("");
  // The db update calls give a true value on failure. A name that was not stored is neither
  // announced nor recorded.
  if (db::UserUpdateName(uid, name)) return;
  (void)db::IncrementUserDataVersion({uid});
  notifyRename(uid, old, name);
  oplogUser(body, oplog::kUserRename, uid, old, name);
}

void ChangeSignature(const Any& body, uint32_t uid, const std::string& show) {
  std::string old;
  if (auto ns = db::GetUserNameAndShow(uid)) old = ns->shows;
  if (db::UserUpdateShow(uid, show)) return;
  (void)db::IncrementUserDataVersion({uid});
  oplogUser(body, oplog::kUserSignature, uid, old, show);
}

// Remark on a conversation: an empty text removes it.
void ChangeRemark(uint32_t uid, int flagType, uint32_t flagID, const std::string& remark) {
  if (remark.empty()) {
    (void)db::DeleteRemark(uid, flagType, flagID);
  } else {
    (void)db::UpdateRemark(uid, flagType, flagID, remark);
  }
}

}  // namespace

void notifyRename(uint32_t uid, std::string_view oldName, std::string_view newName) {
  // Saving the same name again sends no notice, though ChangeName has by then raised the version
  // and still writes its record.
  if (oldName == newName) return;
  // The notice goes to every connected client; nobody's list is needed.
  kernel::NotifyUserRename(uid, newName, {});
}

Any ProcessEditSetting(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const int64_t type = comm::GetIntValue(body, "type");
  const int flagType = static_cast<int>(comm::GetIntValue(body, "flag_type"));
  const uint32_t flagID = comm::GetUint32Value(body, "flag_id");
  const std::string value = comm::GetStringValue(body, "value");

  if (OwnerOnly(type) && db::GetGroupMemberRole(flagID, uid) != 2)
    return Refuse(403, action, "No permission to edit group settings");

  auto groupRow = [&] { return db::GetGroupBasicInfo(flagID).value_or(Any()); };
  switch (type) {
    case kSettingName:
      if (!db::CanUserEditName(uid)) return Refuse(403, action, kNoNameRight);
      ChangeName(body, uid, value);
      break;
    case kSettingSignature:
      ChangeSignature(body, uid, value);
      break;
    case kSettingRemark:
      ChangeRemark(uid, flagType, flagID, value);
      break;
    case kSettingGroupName:
      applyGroupText(body, uid, flagID, groupRow(), &value, nullptr);
      break;
    case kSettingGroupShow:
      applyGroupText(body, uid, flagID, groupRow(), nullptr, &value);
      break;
    // Flag type 1 is fixed here, whatever flag_type the request carries. ChangeRemark does not
    // fit, since it deletes on empty text.
    case kSettingGroupRemark:
      // Stored also when empty: an empty remark on a group is kept.
      (void)db::UpdateRemark(uid, 1, flagID, value);
      break;
    case kSettingGroupNickname:
      applyGroupNickname(body, uid, flagID, value);
      break;
    case kSettingGroupBanSpeak:
    case kSettingGroupHideMember:
    case kSettingGroupBanFriend: {
      // Indexed by distance from the first switch constant: 0 is BanSpeak, 1 HideMember, 2
      // BanFriend. The array must keep the order of the constants.
      static constexpr GroupSwitch kWhich[] = {GroupSwitch::BanSpeak, GroupSwitch::HideMember, GroupSwitch::BanFriend};
      // On only for the exact text "1".
      applyGroupSwitch(body, uid, flagID, groupRow(), kWhich[type - kSettingGroupBanSpeak], value == "1");
      break;
    }
    // An unknown type changes nothing and still gets the 200 reply.
    default:
      break;
  }
  return Ok(action);
}

Any ProcessEditProfile(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  auto text = [&](std::string_view key) { return comm::GetStringValue(body, key); };
  const std::string name = text("name"), shows = text("shows");

  // If the row cannot be read, old is blank, so a non-empty name counts as a change and needs the
  // name right.
  db::NameAndShow old = db::GetUserNameAndShow(uid).value_or(db::NameAndShow{});
  // The right is asked for only when the name differs, so a user without it can save the other
  // fields by sending the current name along.
  if (name != old.name && !db::CanUserEditName(uid)) return Refuse(403, action, kNoNameRight);
  // All ten fields together: a field left out is stored empty.
  if (db::UpdateUserBasicInfo(uid, name, static_cast<int>(comm::GetIntValue(body, "sex")), text("job"), text("birth"),
                              text("mobile"), text("extnum"), text("area"), text("email"), text("webs"), shows))
    return Refuse(400, action, "Failed to update profile");

  if (name != old.name) {
    (void)db::IncrementUserDataVersion({uid});
    oplogUser(body, oplog::kUserRename, uid, old.name, name);
    notifyRename(uid, old.name, name);
  }
  if (shows != old.shows) oplogUser(body, oplog::kUserSignature, uid, old.shows, shows);
  // Written on each successful save, even with no field changed: a save that changes both name and
  // signature leaves three records, one that changes neither leaves just this one.
  oplogUser(body, oplog::kUserProfile, uid, "", oplog::kOplogProfileUpdated);
  return Any::Map({{"code", 200}, {"action", action}, {"message", "Profile updated successfully"}});
}

Any ProcessEditName(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  // Unlike in the profile save, the right is required even when the name stays the same.
  if (!db::CanUserEditName(uid)) return Refuse(403, action, kNoNameRight);
  ChangeName(body, uid, comm::GetStringValue(body, "name"));
  return Ok(action);
}

Any ProcessEditShow(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  ChangeSignature(body, comm::GetUint32Value(body, "uid"), comm::GetStringValue(body, "show"));
  return Ok(action);
}

Any ProcessEditRemark(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  ChangeRemark(comm::GetUint32Value(body, "uid"), static_cast<int>(comm::GetIntValue(body, "flag_type")),
               comm::GetUint32Value(body, "flag_id"), comm::GetStringValue(body, "remark"));
  return Ok(action);
}

FormReply ProcessEditPassword(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  // The outcome travels in result while code stays 200. Failure is the starting value, so an
  // unreadable password row, an empty stored hash or salt and a failed update report it without a
  // branch of their own.
  int result = kPasswordFailed;
  auto stored = db::GetUserPassword(uid);
  if (stored && !stored->password.empty() && !stored->salt.empty()) {
    if (!comm::VerifySaltedMD5(comm::GetStringValue(body, "old_password"), stored->password, stored->salt)) {
      result = kPasswordWrongOld;
    } else {
      comm::SaltedPassword next = comm::EncryptPassword(comm::GetStringValue(body, "new_password"));
      // The new hash only verifies with the salt it was made with, so both are stored in one call.
      if (!db::UpdateUserPassword(uid, next.hash, next.salt)) {
        result = kPasswordChanged;
        // Both texts are left empty, so no password reaches the operation record from here.
        oplogUser(body, oplog::kUserPassword, uid, "", "");
      }
    }
  }
  return FormReply{Any::Map({{"code", 200}, {"action", action}, {"uid", uid}, {"result", result}})};
}

WorkerReply ProcessViewUser(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const int64_t flagType = comm::GetIntValue(body, "flag_type");
  const uint32_t flagID = comm::GetUint32Value(body, "flag_id");
  if (flagType != 0) return Refuse(400, action, "Unsupported flag type");
  // flag_id is the user looked at and uid the one looking; the remark set below is the viewer's
  // own for that user.
  auto info = db::GetUserFullData(flagID);
  if (!info) return Refuse(404, action, "User not found");
  info->Set("remark", db::GetRemark(uid, 0, flagID).value_or(""));
  // Encoded here and not by the caller, so a reply that cannot be encoded still becomes the 404
  // below.
  auto text = EncodeReply(Any::Map({{"code", 200},
                                    {"action", action},
                                    {"uid", uid},
                                    {"flag_type", 0},
                                    {"flag_id", flagID},
                                    {"info_data", std::move(*info)}}));
  if (!text) return Refuse(404, action, "User not found");
  return JSONText{std::move(*text)};
}

FormReply ProcessViewNet(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  // Here uid is itself the subject; a lookup without a value gives an empty pcinfo under code 200.
  return FormReply{Any::Map({{"code", 200},
                             {"action", action},
                             {"uid", uid},
                             {"pcinfo", db::GetPcInfo(uid).value_or("")}})};
}

}  // namespace login
