// A user's own profile through the client API: display name, signature,
// profile fields, password, private remarks, the setting edit by type code
// (which also covers a few group settings reserved to the owner), and the
// views of another user's profile and of a user's machine information.
//
// Refusals carry their reason under "message". Every change of the name or
// the signature raises the user's data version (except the signature through
// the profile edit), and a new name is announced to every connected client.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/comm/comm_json.h"
#include "server/login/utils/utils_reply.h"

namespace login {

// Setting type codes of ProcessEditSetting.
inline constexpr int64_t kSettingName = 101;
inline constexpr int64_t kSettingSignature = 102;
inline constexpr int64_t kSettingRemark = 103;
inline constexpr int64_t kSettingGroupName = 104;
inline constexpr int64_t kSettingGroupShow = 105;
inline constexpr int64_t kSettingGroupRemark = 106;
inline constexpr int64_t kSettingGroupNickname = 107;
inline constexpr int64_t kSettingGroupBanSpeak = 108;
inline constexpr int64_t kSettingGroupHideMember = 109;
inline constexpr int64_t kSettingGroupBanFriend = 110;

// Password change results.
inline constexpr int kPasswordChanged = 0;
inline constexpr int kPasswordWrongOld = 1;
inline constexpr int kPasswordFailed = 2;

// {"code":200, "action"}, or 403 with "message".
comm::Any ProcessEditSetting(const comm::Any& body);
// {"code":200, "action", "message":"Profile updated successfully"}; 403 or 400.
comm::Any ProcessEditProfile(const comm::Any& body);
comm::Any ProcessEditName(const comm::Any& body);
comm::Any ProcessEditShow(const comm::Any& body);
comm::Any ProcessEditRemark(const comm::Any& body);
// {"code":200, "action", "uid", "result"}, sent compressed.
FormReply ProcessEditPassword(const comm::Any& body);
// The profile as JSON text, or a refusal map (400 flag type, 404 no user).
WorkerReply ProcessViewUser(const comm::Any& body);
// {"code":200, "action", "uid", "pcinfo"}, sent compressed.
FormReply ProcessViewNet(const comm::Any& body);

// Tells every connected client the user's new name; nothing when unchanged.
void notifyRename(uint32_t uid, std::string_view oldName, std::string_view newName);

}  // namespace login
