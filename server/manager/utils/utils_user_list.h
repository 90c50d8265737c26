// The console's user list and export: one filtered, sorted query over
// vorn_user (keyword, department, status, name colour, registration dates,
// last online and last message ranges), paged for the list and whole for the
// export, each row completed with its status, department and online flag.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/db_helper.h"

namespace manager {

struct UserListFilter {
  std::string keyword;
  std::string status;  // "active", "inactive"; else no status condition
  std::string online;  // activity range on lastonline
  std::string msg;     // activity range on lastmsg
  std::string sort;    // "createtime", "lastonline", "lastmsg", "namecolor"; else uid
  bool desc = false;
  int64_t deptID = 0;      // > 0 one department, -1 users without one (office mode)
  int64_t nameColor = -1;  // 0..8 filters
  int64_t regFrom = 0;     // Unix seconds; > 0: createtime at or after
  int64_t regTo = 0;       // Unix seconds; > 0: createtime before
  int64_t now = 0;         // the current Unix second of the activity ranges; 0: the clock's
};

struct UserListItem {
  uint32_t uid = 0;
  std::string account, name;
  int64_t deptID = 0;
  std::string deptName, mobile, email, job;
  int8_t status = 1;
  int8_t nameColor = 0;
  int64_t createTime = 0, lastOnline = 0, lastMsg = 0;
  bool online = false;
};
// {"uid", "account", "name", "dept_id", "dept_name", "mobile", "email", "job",
// "status", "name_color", "create_time", "last_online", "last_msg", "online"}
comm::Any UserListItemJSON(const UserListItem& item);

struct UserListResult {
  std::vector<UserListItem> list;
  int64_t total = 0;
  int64_t page = 1, pageSize = 20;
};
// {"list", "page", "pageSize", "total"}
comm::Any UserListResultJSON(const UserListResult& r);

// The filter's conditions, ANDed, over vorn_user (the order is added apart).
db::Conditions userListQuery(bool office, const UserListFilter& f);
// "never": column = 0; "inN" (N days): column >= now - N days; "overN":
// 0 < column < now - N days; any other range: nothing.
void applyUserActivityRange(db::Conditions& q, std::string_view column, std::string_view range, int64_t now);
// " ORDER BY ..." of the sort column and direction.
std::string applyUserListSort(std::string_view sort, bool desc);

// One page (the offset in checked arithmetic) and the count of every match.
comm::Result<UserListResult> GetUserListFiltered(int64_t page, int64_t pageSize, const UserListFilter& f,
                                                 platform::sql::Conn* conn = nullptr);
// Every match in the list's order.
comm::Result<std::vector<UserListItem>> ExportUsersFiltered(const UserListFilter& f,
                                                            platform::sql::Conn* conn = nullptr);

// The rows of the list query completed by status, department and online
// flag: one look-up per run of 500 uids (and dids), never one per user. A
// failed look-up leaves its users at status 1 without a department.
std::vector<UserListItem> fillUserListItems(platform::sql::Conn& c, const platform::sql::Rows& rows, bool office);

}  // namespace manager
