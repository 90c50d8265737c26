// Visibility rules of users and departments: the rule text stored in the
// permission column of vorn_user and vorn_dept, its parsing and building,
// and reading and writing the rules of one or many users or departments.
//
// The text is the mode in decimal, followed, when the mode is not 0 and the
// list is not empty, by a comma and each listed id. Modes: 0 everything
// visible, 1 only the listed ones visible, 2 the listed ones hidden; other
// modes are carried as they are, with no list. An empty text is mode 0.
// Clients apply the rules: the relation snapshot carries the text as stored.
//
// Every operation takes an optional trailing connection (see dao_conn.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace db {

using platform::sql::Conn;

template <class Id>
struct ParsedPermission {
  int64_t mode = 0;
  std::vector<Id> ids;
};
// A mode that is not an optionally signed 64-bit decimal number fails;
// later parts that are empty or no id of the kind are skipped (user ids:
// unsigned 32-bit digits without a sign; department ids: signed 64-bit).
comm::Result<ParsedPermission<uint32_t>> parsePermission(std::string_view text);
comm::Result<ParsedPermission<int64_t>> parsePermissionInt(std::string_view text);
std::string buildPermission(int64_t mode, const std::vector<uint32_t>& ids);
std::string buildPermissionInt(int64_t mode, const std::vector<int64_t>& ids);

struct UserVisibility {
  uint32_t UID = 0;
  int64_t Mode = 0;
  std::vector<uint32_t> VisibleUsers, HiddenUsers;
};
struct DeptVisibility {
  int64_t DID = 0;
  int64_t Mode = 0;
  std::vector<int64_t> VisibleDepts, HiddenDepts;
};
// {"uid", "mode", "visible_users", "hidden_users"}; lists are [] when empty.
comm::Any UserVisibilityJSON(const UserVisibility& v);
// {"did", "mode", "visible_depts", "hidden_depts"}; lists are [] when empty.
comm::Any DeptVisibilityJSON(const DeptVisibility& v);

// not-found without a row; a text that does not parse reads as mode 0.
comm::Result<UserVisibility> GetUserVisibility(uint32_t uid, Conn* conn = nullptr);
// A uid without a row changes nothing and is no error.
comm::Error SaveUserVisibility(const UserVisibility& v, Conn* conn = nullptr);
// One entry per distinct requested uid; users without a row read as mode 0.
comm::Result<std::map<uint32_t, UserVisibility>> BatchGetUserVisibility(const std::vector<uint32_t>& uids,
                                                                        Conn* conn = nullptr);
// One rule text for every listed user (runs of 500 inside one transaction).
comm::Error BatchSaveUserVisibility(const std::vector<uint32_t>& uids, int64_t mode,
                                   const std::vector<uint32_t>& visible, const std::vector<uint32_t>& hidden,
                                   Conn* conn = nullptr);

comm::Result<DeptVisibility> GetDeptVisibility(int64_t did, Conn* conn = nullptr);
comm::Error SaveDeptVisibility(const DeptVisibility& v, Conn* conn = nullptr);
comm::Result<std::map<int64_t, DeptVisibility>> BatchGetDeptVisibility(const std::vector<int64_t>& dids,
                                                                       Conn* conn = nullptr);
comm::Error BatchSaveDeptVisibility(const std::vector<int64_t>& dids, int64_t mode,
                                   const std::vector<int64_t>& visible, const std::vector<int64_t>& hidden,
                                   Conn* conn = nullptr);

}  // namespace db
