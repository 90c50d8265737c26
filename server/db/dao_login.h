// Login data: an account's login record and password check, the login
// rights, the record of the last login, the per-user data version that
// clients compare at login, the account state that sign-in checks, and the
// removal of an account's rows.
//
// Every operation takes an optional trailing connection (see dao_conn.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"

namespace db {

using platform::sql::Conn;

struct UserLoginInfo {
  uint32_t UID = 0;
  std::string Password;  // the stored digest
  std::string Salt;
  uint64_t Aver = 0;
  std::string Name;
};
// The account's row (compared under the column's collation); not-found when
// there is none.
comm::Result<UserLoginInfo> LoadUserLoginInfo(std::string_view account, Conn* conn = nullptr);

// True when the stored digest is the lower-case hexadecimal MD5 of the
// password's bytes followed by the salt's, compared in constant time. An
// empty digest or salt never verifies.
bool VerifyPassword(std::string_view password, std::string_view digest, std::string_view salt);

struct LoginPermission {
  bool LoginLogin = true;
  bool LoginFromNat = true;
  bool LoginFromApp = true;
  bool LoginHide = true;
  bool LinuxPCOnly = false;
  bool LoginMultiple = true;
};
// Each switch is on exactly when its column holds 1; without a readable row
// every switch is on except LinuxPCOnly. Never fails.
LoginPermission GetUserLoginPermission(uint32_t uid, Conn* conn = nullptr);

struct LoginAllowed {
  bool allowed = true;
  comm::Error err;  // set when a read failed (allowed stays true)
};
// Refuses a uid without a user row and a user whose login_login is 0.
LoginAllowed CheckUserLoginAllowed(uint32_t uid, Conn* conn = nullptr);

// The account state that sign-in (the Kernel's connection login, the forum)
// checks; anything but Allowed refuses, Error included.
enum class AccountState { Allowed, Missing, Disabled, Pending, Error };
// "allowed", "missing", "disabled", "pending", "error".
std::string_view AccountStateName(AccountState s);
AccountState AccountLoginState(uint32_t uid, Conn* conn = nullptr);

// False only for a rights row whose edit_name is 0.
bool CanUserEditName(uint32_t uid, Conn* conn = nullptr);
// The department of the user's oldest membership; 0 when none or on failure.
int64_t GetUserDeptID(uint32_t uid, Conn* conn = nullptr);
// The user's attrver; 0 when missing, unreadable or negative.
int64_t GetUserDataVersion(uint32_t uid, Conn* conn = nullptr);
// attrver + 1 for every listed user (runs of 500 inside one transaction).
comm::Error IncrementUserDataVersion(const std::vector<uint32_t>& uids, Conn* conn = nullptr);
// lastlogin = now and the client's machine information.
comm::Error UpdateUserLoginInfo(uint32_t uid, std::string_view pcinfo, Conn* conn = nullptr);

struct NameAndShow {
  std::string name;
  std::string shows;
};
comm::Result<NameAndShow> GetUserNameAndShow(uint32_t uid, Conn* conn = nullptr);
comm::Result<std::string> GetPcInfo(uint32_t uid, Conn* conn = nullptr);

// Account removal, one table each, in the order the caller runs them.
comm::Error DeleteAccount(uint32_t uid, Conn* conn = nullptr);
comm::Error DeleteAccountLimit(uint32_t uid, Conn* conn = nullptr);
// Both directions of every friendship of the user.
comm::Error DeleteAccountFriendship(uint32_t uid, Conn* conn = nullptr);
comm::Error DeleteAccountDevice(uint32_t uid, Conn* conn = nullptr);
// The number of the user's friend rows (as owner).
comm::Result<int64_t> GetFriendsCount(uint32_t uid, Conn* conn = nullptr);

}  // namespace db
