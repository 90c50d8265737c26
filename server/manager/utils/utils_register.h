// Self-registration for the console: the settings of section [register],
// the list of registrations waiting for approval, approving and rejecting
// them, and samples of the random avatars and signatures new accounts get.
// Approvals and rejections go on past a failing user; approvals write no
// operation record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace manager {

struct RegisterConfig {
  bool AllowRegister = false;    // enabled
  bool RequireApproval = false;  // require_approval
  int64_t DefaultDeptID = 0;     // default_dept (kept and shown only)
  bool RandomAvatar = true;
  bool RandomSignature = true;
};
// {"allow_register", "require_approval", "default_dept_id", "random_avatar", "random_signature"}
comm::Any RegisterConfigJSON(const RegisterConfig& c);

struct RegisterConfigUpdate {
  std::optional<bool> allowRegister, requireApproval;
  std::optional<int64_t> defaultDeptID;
  std::optional<bool> randomAvatar, randomSignature;
};

RegisterConfig GetRegisterConfig();
// Writes the keys present, each saved at once; the first failure ends it.
comm::Error UpdateRegisterConfig(const RegisterConfigUpdate& u);

struct PendingUserItem {
  uint32_t UID = 0;
  std::string Account, Name, DeptName, ApplyTime;  // "2006-01-02 15:04:05"
};
// {"uid", "account", "name", "dept_name", "apply_time"}
comm::Any PendingUserItemJSON(const PendingUserItem& p);

comm::Result<std::vector<PendingUserItem>> GetPendingUsers();
// Turns the login right on and announces (office mode) or befriends (market
// mode) each uid that has a user row; raises the data version once in office
// mode; removes the pending rows of all the uids.
comm::Error ApprovePendingUsers(const std::vector<uint32_t>& uids);
// Deletes each user as the console's delete does; removes the pending rows.
comm::Error RejectPendingUsers(const std::vector<uint32_t>& uids);

struct Preview {
  int64_t Total = 0;
  std::vector<std::string> Previews;
};
// {"total", "previews"}
comm::Any PreviewJSON(const Preview& p);
// Up to 12 pictures of frame/photo under the base folder, spread evenly, as
// data URLs.
Preview GetAvatarPreview();
std::string_view detectImageMime(std::string_view name);
// Up to 3 lines of frame/signature/sign.txt under the base folder.
Preview GetSignaturePreview();

}  // namespace manager
