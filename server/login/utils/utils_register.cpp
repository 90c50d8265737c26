/*
 * Answers whether sign-up is open and creates new accounts. ProcessRegisterNew checks the switch,
 * the fields, the account name and the department in that order, then takes one of two paths. With
 * approval required, CreatePendingUser writes everything in one transaction and no client is told.
 * Otherwise the user is created directly, and the new friends or the new department member are
 * announced through the Kernel once the rows have been written.
 */
#include "server/login/utils/utils_register.h"

#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "server/comm/comm_avatar.h"
#include "server/comm/comm_convert.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_log.h"
#include "server/config/config.h"
#include "server/db/dao_dept.h"
#include "server/db/dao_permission.h"
#include "server/db/dao_reg_pending.h"
#include "server/db/dao_user.h"
#include "server/db/db_init.h"
#include "server/db/mem_dept.h"
#include "server/kernel/kernel_push.h"
#include "server/login/utils/utils_login.h"

namespace login {
namespace {

constexpr std::string_view kModule = "register";

comm::Any buildRegisterResponse(int64_t action, const std::string& account, int result) {
  return comm::Any::Map({{"code", 200}, {"action", action}, {"result", result}, {"account", account}});
}

// The departments a new user may choose, in Base64; "" when there are none
// or the list cannot be built.
std::string DeptListBase64() {
  auto list = db::GenerateDeptListBuffer();
  if (!list) {
    comm::LogWarn(kModule, "Failed to generate dept list: " + list.error().Text());
    return {};
  }
  // Two bytes hold the count alone: no department.
  if (list->size() <= 2) return {};
  // The list is a binary buffer, so it needs Base64 to travel inside a JSON text.
  return platform::crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
}

// The sign-up data shared by both creation paths; a deptID of 0 means no department was chosen.
struct NewUser {
  std::string account, nickname, signature;
  uint32_t deptID = 0;
};

// The user, its rights with the login right off and its pending row, all or
// nothing; 0 on failure (logged).
uint32_t CreatePendingUser(const NewUser& u, const comm::SaltedPassword& pw) {
  auto h = db::DatabaseHandle();
  if (!h) {
    comm::LogError(kModule, "Create user failed: 数据库未初始化");
    return 0;
  }
  uint32_t uid = 0;
  comm::Error err = h->Transact([&](platform::sql::Transaction& tx) -> comm::Error {
    // Each call in this block gets &tx. A write made without it would stand outside the
    // transaction and survive a rollback.
    auto created = db::CreateUser(u.account, u.nickname, pw.hash, pw.salt, u.signature, &tx);
    if (!created) return comm::Errorf(created.error().Kind(), "Create user failed: {}", created.error());
    uid = *created;
    if (comm::Error e = db::SaveNewUserLimit(uid, &tx)) return comm::Errorf(e.Kind(), "Save user limit failed: {}", e);
    // Comes after SaveNewUserLimit, which stores the new user's rights, so that the login right
    // ends up off.
    if (comm::Error e = db::SetUserLoginLogin(uid, 0, &tx)) {
      return comm::Errorf(e.Kind(), "SetUserLoginLogin failed for uid {}: {}", uid, e);
    }
    if (comm::Error e = db::InsertRegPending(uid, u.account, u.nickname, &tx)) {
      return comm::Errorf(e.Kind(), "InsertRegPending failed for uid {}: {}", uid, e);
    }
    return {};
  });
  // uid may already be set when a later step fails, so the failure has to return 0 explicitly and
  // not the id of a user that was rolled back.
  if (err) {
    comm::LogError(kModule, err.Text());
    return 0;
  }
  return uid;
}

// The next department position: after the highest one stored.
int64_t NextDeptOrder() { return db::GetMaxUserOrder() + 1; }

// A failure is only logged: the account already exists, and the sign-up still counts as done.
void AddToDept(uint32_t uid, uint32_t deptID, int64_t order) {
  if (comm::Error e = db::AddUserToDept(uid, deptID, static_cast<int16_t>(order))) {
    comm::LogWarn(kModule, "Add user to dept failed: " + e.Text());
  }
}

}  // namespace

WorkerReply ProcessRegisterInit(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  // This is a plain map, so it goes out as uncompressed JSON, unlike the FormReply of the open
  // case.
  if (!config::RegisterEnabled()) return comm::Any::Map({{"code", 200}, {"action", action}, {"switch", 0}});
  comm::Any reply = comm::Any::Map({{"code", 200},
                                    {"action", action},
                                    {"switch", 1},
                                    {"config", config::GetBasicConfig()},
                                    {"base64Data", config::IsMarketMode() ? std::string() : DeptListBase64()}});
  return FormReply{std::move(reply)};
}

WorkerReply ProcessRegisterNew(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  NewUser u;
  u.account = comm::GetStringValue(body, "account");
  u.nickname = comm::GetStringValue(body, "nickname");
  const std::string password = comm::GetStringValue(body, "password");
  u.deptID = comm::GetUint32Value(body, "deptid");
  // Outcomes are told apart by "result" while "code" stays 200. The lambda holds u by reference
  // and reads the account when it is called.
  auto answer = [&](int result) { return FormReply{buildRegisterResponse(action, u.account, result)}; };

  // Tested before the fields, so a closed sign-up answers kRegisterClosed even to an empty form.
  if (!config::RegisterEnabled()) return answer(kRegisterClosed);
  if (u.account.empty() || u.nickname.empty() || password.empty()) {
    return comm::Any::Map({{"code", 400}, {"msg", "account, nickname and password are required"}});
  }
  // Anything but 0 stops the sign-up as taken.
  if (db::UserAccountExists(u.account) != 0) return answer(kRegisterTaken);
  const bool office = !config::IsMarketMode();
  // The department comes from the client, so it is looked up again here: it must exist and have
  // RegSwitch 1. A deptID of 0 skips the check.
  if (office && u.deptID != 0) {
    auto dept = db::GetDeptByID(u.deptID);
    if (!dept || dept->RegSwitch != 1) return answer(kRegisterBadDept);
  }

  // Both paths store the hash and the salt, not the password itself.
  const comm::SaltedPassword pw = comm::EncryptPassword(password);
  u.signature = config::RegisterRandomSignature() ? comm::GetRandomSignature() : config::DefaultSignature();

  if (config::RegisterRequireApproval()) {
    const uint32_t uid = CreatePendingUser(u, pw);
    if (uid == 0) return answer(kRegisterFailed);
    // Done after the transaction has committed, so a rolled-back user leaves no avatar behind.
    if (config::RegisterRandomAvatar()) comm::PrepareUserAvatar(uid);
    // Approval in the console tells the clients later.
    if (office && u.deptID != 0) AddToDept(uid, u.deptID, NextDeptOrder());
    return answer(kRegisterOK);
  }

  // No transaction on this path: once the user row exists, a failure to save the rights is logged
  // and the sign-up goes on.
  auto created = db::CreateUser(u.account, u.nickname, pw.hash, pw.salt, u.signature);
  if (!created) {
    comm::LogError(kModule, "Create user failed: " + created.error().Text());
    return answer(kRegisterFailed);
  }
  const uint32_t uid = *created;
  if (comm::Error e = db::SaveNewUserLimit(uid)) comm::LogWarn(kModule, "Save user limit failed: " + e.Text());
  if (config::RegisterRandomAvatar()) comm::PrepareUserAvatar(uid);

  if (!office) {
    // The friendships come from the database layer first; the Kernel is then told about exactly
    // the users returned, or not at all when there are none.
    std::vector<uint32_t> friends = db::AutoAddFriendsForNewUser(uid);
    if (!friends.empty()) kernel::UpdateFriendRelation(uid, friends, true, true, u.nickname);
  } else {
    // Read once, before the row is added, and used for both the row and the notice. With 41 as the
    // highest stored, both get 42; a second call after the insert could give 43.
    const int64_t order = NextDeptOrder();
    AddToDept(uid, u.deptID, order);
    (void)config::IncrAttrVer();
    // Sent last, after the department row and the version change, so that a client reacting to it
    // finds the new data.
    kernel::NotifyUserChange(4, uid, u.deptID, u.nickname, u.signature, static_cast<uint16_t>(order));
  }
  return answer(kRegisterOK);
}

}  // namespace login
