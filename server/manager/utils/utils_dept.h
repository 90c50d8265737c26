// Department administration for the console: statistics, the flat list, the
// tree with counts (and members), one department's members, and creating,
// renaming, moving and deleting a department. Every change of name, order,
// parent or existence is announced to all connected clients after it was
// written; quota and registration switch changes are not announced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/dao_dept.h"
#include "server/db/db_tables.h"

namespace manager {

struct DeptStats {
  int64_t DeptCount = 0;  // rows of vorn_dept
  int64_t UserCount = 0;  // rows of vorn_user, in a department or not
};
// {"dept_count", "user_count"}
comm::Any DeptStatsJSON(const DeptStats& s);

struct DeptUserInfo {
  uint32_t UID = 0;
  std::string Account, Name;
  uint64_t Avatar = 0;  // the user's avatar version
  int64_t Order = 0;    // the membership's rorder
};
// {"uid", "account", "name", "avatar", "order"}
comm::Any DeptUserInfoJSON(const DeptUserInfo& u);

struct DeptTreeNode {
  int64_t ID = 0;
  std::string Name;
  int64_t ParentID = 0, Sort = 0;
  uint64_t DiskSize = 0;
  int8_t RegSwitch = 0;
  int64_t ChildCount = 0, UserCount = 0;
  std::vector<DeptTreeNode> Children;
  std::vector<DeptUserInfo> Users;
};
// {"id", "name", "parent_id", "sort", "disk_size", "reg_switch",
// "child_count", "user_count", "children", "users"}; children and users are
// left out when empty.
comm::Any DeptTreeJSON(const std::vector<DeptTreeNode>& nodes);

comm::Result<DeptStats> GetDeptStats();
// Every department (all columns), by rorder, then did. In market mode an
// empty list, without a query.
comm::Result<std::vector<db::Dept>> GetAllDepts();
// The members of a department with their user's account, name and avatar
// version, by membership order, then uid; a member without a user row keeps
// its uid with empty texts.
comm::Result<std::vector<DeptUserInfo>> GetDeptUsers(int64_t did);
// The departments of the list whose parent is parentID, each with its
// subtree, in list order. A department whose parent is not in the list is
// reached from no parent; a stored parent loop is never entered twice.
std::vector<DeptTreeNode> BuildDeptTreeWithUsers(const std::vector<db::Dept>& depts, int64_t parentID, bool withUsers);

// A new department under parentID (not checked) ordered after all others;
// the new row.
comm::Result<db::Dept> CreateDept(std::string_view name, int64_t parentID);
comm::Error UpdateDept(int64_t did, std::string_view name, int64_t rorder);
// Refused with ErrDeptMoveUnderChild when the new parent is the department
// itself or lies below it; nothing is then written or announced. The check
// and the write are one transaction over the locked tree, so moves at the
// same moment never store a loop.
comm::Error UpdateDeptParent(int64_t did, int64_t newParentID);
// "不能移动到子部门下", of kind Invalid: the only Invalid error of
// UpdateDeptParent.
const comm::Error& ErrDeptMoveUnderChild();
// True when a is found on the chain of parents above b. The walk ends at 0,
// at a missing department, and at a department met before (a stored loop).
bool isDescendant(const db::DeptParents& parents, int64_t a, int64_t b);
// The same over the stored departments; false when they cannot be read.
bool isDescendant(int64_t a, int64_t b);
// Deletes the row only: memberships, rules and files stay.
comm::Error DeleteDept(int64_t did);

}  // namespace manager
