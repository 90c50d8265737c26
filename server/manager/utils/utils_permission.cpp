#include "server/manager/utils/utils_permission.h"

namespace manager {

const std::vector<PermissionGroup>& GetPermissionGroups() {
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

}  // namespace manager
