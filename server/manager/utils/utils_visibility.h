// Visibility rules for the console: reading and writing the rule of one or
// several users or departments. Only the rule text is stored; clients get it
// in the relation snapshot of their next login, so nothing is pushed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace manager {

struct VisibilityInfo {
  uint32_t UID = 0;
  std::string Account, Name;
  int64_t Mode = 0;
  std::vector<uint32_t> VisibleUsers, HiddenUsers;
};
// {"uid", "account", "name", "mode", "visible_users", "hidden_users"}
comm::Any VisibilityInfoJSON(const VisibilityInfo& v);

struct DeptVisibilityInfo {
  int64_t DID = 0;
  std::string Name;
  int64_t Mode = 0;
  std::vector<int64_t> VisibleDepts, HiddenDepts;
};
// {"did", "name", "mode", "visible_depts", "hidden_depts"}
comm::Any DeptVisibilityInfoJSON(const DeptVisibilityInfo& v);

// not-found without a user (department) row.
comm::Result<VisibilityInfo> GetUserVisibilityInfo(uint32_t uid);
comm::Result<DeptVisibilityInfo> GetDeptVisibilityInfo(int64_t did);
// No ids: none. One id: that record. Several: id, account and name empty,
// and mode 0 with empty lists when the modes differ, else the common mode
// with the first id's lists.
comm::Result<std::optional<VisibilityInfo>> GetBatchUserVisibility(const std::vector<uint32_t>& uids);
comm::Result<std::optional<DeptVisibilityInfo>> GetBatchDeptVisibility(const std::vector<int64_t>& dids);

// The rule keeps the list of its mode (visible for 1, hidden for 2) only.
comm::Error UpdateUserVisibility(uint32_t uid, int64_t mode, const std::vector<uint32_t>& visible,
                                 const std::vector<uint32_t>& hidden);
comm::Error BatchUpdateUserVisibility(const std::vector<uint32_t>& uids, int64_t mode,
                                      const std::vector<uint32_t>& visible, const std::vector<uint32_t>& hidden);
comm::Error UpdateDeptVisibility(int64_t did, int64_t mode, const std::vector<int64_t>& visible,
                                 const std::vector<int64_t>& hidden);
comm::Error BatchUpdateDeptVisibility(const std::vector<int64_t>& dids, int64_t mode,
                                      const std::vector<int64_t>& visible, const std::vector<int64_t>& hidden);

}  // namespace manager
