/*
 * Reads and writes users' rights against one fixed catalogue. The catalogue serves twice:
 * PermissionGroupsToAny turns it into the console's list, and PermissionFields uses its keys to
 * decide which submitted entries reach the database. Both updates run in the same order: make sure
 * the rights rows exist, write the kept fields, then disconnect users whose login right was
 * switched off. An error in the first two steps returns before the next. The paged user list is
 * separate and builds its SQL from the mode, the department and the keyword.
 */
#include "server/manager/utils/utils_permission.h"

#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_user.h"
#include "server/db/db_helper.h"
#include "server/kernel/kernel_push.h"

namespace manager {

const std::vector<PermissionGroup>& GetPermissionGroups() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid. A key added here is at once accepted by PermissionFields and passed to the database as
  // a field to write, so it must match a column of the rights row.
  static const std::vector<PermissionGroup> kGroups = {
      {"login",
       "登录相关权限",
       {{"login_login", "登录", "login_login"},
        {"login_fromnat", "外网登录", "login_fromnat"},
        {"login_fromapp", "手机端登录", "login_fromapp"},
        {"login_hide", "隐身登录", "login_hide"},
        {"login_multiple", "允许同一帐号多处登录", "login_multiple"}}},
      {"edit",
       "编辑权限",
       {{"edit_name", "编辑姓名", "edit_name"},
        {"edit_show", "编辑签名", "edit_show"},
        {"edit_info", "编辑个人信息", "edit_info"},
        {"edit_pswd", "修改个人密码", "edit_pswd"},
        {"edit_avatar", "修改个人头像", "edit_avatar"}}},
      {"send",
       "发送权限",
       {{"send_msg", "发送（文本 / 语音）消息", "send_msg"},
        {"send_file", "发送文件", "send_file"},
        {"send_photo", "发送图片", "send_photo"},
        {"send_flash", "发送闪屏提醒", "send_flash"},
        {"send_call", "实时语音通话", "send_call"},
        {"send_p2p", "点对点（P2P）直连传输文件", "send_p2p"}}},
      {"group",
       "群组权限",
       {{"group_new", "新建群", "group_new"},
        {"group_msg", "发送群消息", "group_msg"},
        {"group_file", "发送群文件", "group_file"}}},
      {"broadcast", "广播权限", {{"pub_bd_dept", "部门广播", "pub_bd_dept"}, {"pub_bd_all", "全员广播", "pub_bd_all"}}},
      {"disk",
       "云盘权限",
       {{"disk_all_up", "公共云盘上传", "disk_all_up"},
        {"disk_all_down", "公共云盘下载", "disk_all_down"},
        {"disk_all_update", "公共云盘管理", "disk_all_update"},
        {"disk_dept_up", "部门云盘上传", "disk_dept_up"},
        {"disk_dept_down", "部门云盘下载", "disk_dept_down"},
        {"disk_dept_update", "部门云盘管理", "disk_dept_update"},
        {"disk_user", "个人云盘", "disk_user"},
        {"disk_user_share", "个人云盘分享", "disk_user_share"}}},
      {"view",
       "查看类权限",
       {{"view_hide_login", "查看隐身登录帐号", "view_hide_login"},
        {"view_net_addr", "查看用户电脑网络配置", "view_net_addr"},
        {"view_purview", "查看自己权限明细", "view_purview"}}},
      {"other", "Linux 电脑客户端", {{"linux_pc_only", "只允许 Linux 平台电脑客户端登录", "linux_pc_only"}}},
  };
  return kGroups;
}

comm::Any PermissionGroupsToAny(const std::vector<PermissionGroup>& groups) {
  comm::Any list = comm::Any::Array();
  for (const auto& g : groups) {
    comm::Any items = comm::Any::Array();
    for (const auto& it : g.items) {
      items.push_back(comm::Any::Record({{"key", it.key}, {"name", it.name}, {"field", it.field}}));
    }
    list.push_back(comm::Any::Record({{"key", g.key}, {"name", g.name}, {"items", std::move(items)}}));
  }
  return list;
}

comm::Any UserPermissionInfoJSON(const UserPermissionInfo& p) {
  comm::Any perms = comm::Any::Map();
  for (const auto& [k, v] : p.Permissions) perms.Set(k, comm::Any::Int(v));
  return comm::Any::Record(
      {{"uid", p.UID}, {"account", p.Account}, {"name", p.Name}, {"disk_size", p.DiskSize}, {"permissions", perms}});
}

comm::Any PermissionUserItemJSON(const PermissionUserItem& u) {
  return comm::Any::Record({{"uid", u.UID},
                            {"account", u.Account},
                            {"name", u.Name},
                            {"dept_id", comm::Any::Int(u.DeptID)},
                            {"dept_name", u.DeptName}});
}

std::map<std::string, int64_t> PermissionFields(const std::map<std::string, int64_t>& values) {
  std::map<std::string, int64_t> kept;
  for (const auto& [key, value] : values) {
    // The two speeds are not in the catalogue, so they are named here; without this test speed
    // changes would be dropped silently. From {"send_msg": 1, "nope": 1, "upload_speed": 500} the
    // result keeps send_msg and upload_speed.
    bool known = key == "upload_speed" || key == "download_speed";
    for (const auto& g : GetPermissionGroups()) {
      for (const auto& it : g.items) known = known || it.key == key;
    }
    if (known) kept[key] = value;
  }
  return kept;
}

comm::Result<UserPermissionInfo> GetUserPermission(uint32_t uid) {
  UserPermissionInfo out;
  {
    db::OpConn c(nullptr);
    if (!c) return c.fail();
    auto row = c->QueryRow("SELECT uid, account, name, disksize FROM vorn_user WHERE uid = ?", {uid});
    if (!row) return std::unexpected(row.error());
    out.UID = row->U32(size_t{0});
    out.Account = row->Text(size_t{1});
    out.Name = row->Text(size_t{2});
    out.DiskSize = row->U64(size_t{3});
  }
  auto limit = db::GetUserLimit(uid);
  if (!limit) return std::unexpected(limit.error());
  out.Permissions = db::LimitToMap(*limit);
  return out;
}

void kickIfLoginRevoked(const std::vector<uint32_t>& uids, const std::map<std::string, int64_t>& values) {
  auto it = values.find("login_login");
  // Only a login_login entry of exactly 0 disconnects; a map without that key, or with 1 in it,
  // leaves the users online.
  if (it == values.end() || it->second != 0) return;
  for (uint32_t uid : uids) kernel::KickUser(uid, 5);
}

comm::Error UpdateUserPermission(uint32_t uid, const std::map<std::string, int64_t>& values) {
  // Runs before the keys are filtered, so a map of unknown keys still makes sure of the row and
  // then succeeds.
  if (comm::Error err = db::EnsureUserLimitExists(uid)) return err;
  const auto kept = PermissionFields(values);
  if (!kept.empty()) {
    if (comm::Error err = db::UpdateUserLimitFields(uid, kept)) return err;
  }
  // Comes after the write: if disconnected earlier, a client could sign in again while the old
  // right still stood.
  kickIfLoginRevoked({uid}, values);
  return {};
}

comm::Error BatchUpdateUserPermissions(const std::vector<uint32_t>& uids, const std::map<std::string, int64_t>& values) {
  if (uids.empty()) return {};
  // All rows are ensured before the shared write, so a failure here returns with no right changed
  // by that write for anyone.
  for (uint32_t uid : uids) {
    if (comm::Error err = db::EnsureUserLimitExists(uid)) return err;
  }
  const auto kept = PermissionFields(values);
  if (!kept.empty()) {
    if (comm::Error err = db::BatchUpdateLimitFields(uids, kept)) return err;
  }
  kickIfLoginRevoked(uids, values);
  return {};
}

comm::Result<PermissionUserPage> GetUserListForPermission(int64_t page, int64_t pageSize, std::string_view keyword,
                                                          int64_t did) {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  const bool office = config::IsOfficeMode();
  db::Conditions where;
  // The du alias exists only in the office-mode FROM clause, so did is ignored in the other mode.
  if (office && did > 0) where.Add("du.did = ?", {did});
  if (!keyword.empty()) {
    // Keyword 12 becomes %12%, which matches uid 3127 as well as a name or account containing 12;
    // the same pattern is bound to all three placeholders.
    std::string pattern = "%" + std::string(keyword) + "%";
    where.Add("(u.name LIKE ? OR u.account LIKE ? OR " + db::IntegerTextExpr(c.engine(), "u.uid") + " LIKE ?)",
              {pattern, pattern, pattern});
  }
  // Shared by the count and the list so that both select the same rows. The left join keeps users
  // without a department, and a user linked to two departments counts twice in the total.
  const std::string from =
      office ? " FROM vorn_user u LEFT JOIN vorn_deptuser du ON u.uid = du.uid" : " FROM vorn_user u";
  PermissionUserPage out;
  auto total = c->QueryI64("SELECT COUNT(*)" + from + where.Where(), where.args());
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  // Pages count from 1 and callers must not pass less: page 3 with 20 per page gives offset 40.
  const uint64_t offset = static_cast<uint64_t>(pageSize) * static_cast<uint64_t>(page - 1);
  // Both forms select five columns in the same order, because the loop below reads them by
  // position. A user without a department gets 0 and an empty name.
  std::string sql =
      office ? "SELECT u.uid, u.account, u.name, COALESCE(du.did, 0), COALESCE(d.name, '')" + from +
                   " LEFT JOIN vorn_dept d ON du.did = d.did"
             : "SELECT u.uid, u.account, u.name, 0, ''" + from;
  sql += where.Where() + " ORDER BY u.uid ASC " +
         platform::sql::LimitOffset(c.engine(), static_cast<uint64_t>(pageSize), offset);
  auto rows = c->Query(sql, where.args());
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    out.list.push_back({r.U32(size_t{0}), r.Text(size_t{1}), r.Text(size_t{2}), r.I64(size_t{3}), r.Text(size_t{4})});
  }
  return out;
}

}  // namespace manager
