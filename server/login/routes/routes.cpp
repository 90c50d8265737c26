#include "server/login/routes/routes.h"

#include "server/login/routes/reply.h"

namespace login {

using platform::http::Router;

// The route table, in registration order: path, handler, bad-body rule and
// whether the route adds "__client_ip". A route is added at its row; the
// rows still commented out are routes of this service not yet built.
void RegisterRoutes(Router& r) {
  constexpr std::string_view api = "/api/v12/";
  auto post = [&](std::string_view path, BadBody rule, ClientIP ip, BodyHandler fn) {
    r.Post(std::string(api) + std::string(path), Route(rule, ip, std::move(fn)));
  };
  using enum BadBody;
  using enum ClientIP;

  // login
  post("login/full", kMsg, kYes, handleLoginFull);              // BXc/J
  r.Get(std::string(api) + "login/filename/*", handleLoginFile);
  post("login/delete", kMsg, kYes, handleLoginDelete);          // J
  post("app/login/fast", kMsg, kYes, handleAppLoginFast);       // B/J
  post("app/login/update", kMsg, kNo, handleAppLoginUpdate);    // BXc/J
  post("app/token/update", kMsg, kNo, handleAppTokenUpdate);    // J
  post("app/token/delete", kMsg, kNo, handleAppTokenDelete);    // J

  // registration
  post("register/init", kIgnore, kNo, handleRegisterInit);      // B/J
  post("register/new", kMsg, kNo, handleRegisterNew);           // B/J

  // messages
  post("kernel/data", kError, kNo, handleKernelData);
  post("kernel/message/action", kError, kNo, handleKernelMessageAction);
  post("kernel/message/action/sync", kError, kNo, handleKernelMessageActionSync);

  // groups
  post("group/create", kError, kYes, handleGroupCreate);
  post("group/member", kError, kNo, handleGroupMember);
  post("group/edit", kError, kYes, handleGroupEdit);
  post("group/quit", kError, kYes, handleGroupQuit);
  post("group/dismiss", kError, kYes, handleGroupDismiss);
  post("group/mute", kError, kNo, handleGroupMute);
  post("group/general", kError, kNo, handleGroupGeneral);
  post("group/adduser", kError, kYes, handleGroupMemberAdd);
  post("group/manageable", kError, kNo, handleGroupManageable);
  post("group/deluser", kError, kYes, handleGroupMemberDel);
  post("group/setmanager", kError, kYes, handleGroupSetManager);

  // sync
  post("sync/user", kError, kNo, handleSyncUser);               // BX/J
  post("sync/group", kError, kNo, handleSyncGroup);             // BX/J
  post("sync/clear", kError, kNo, handleSyncClear);             // J+X
  post("group/syncmid", kError, kNo, handleGroupSyncMID);       // J+X
  post("user/syncmid", kError, kNo, handleUserSyncMID);         // J
  post("sync/repair", kError, kNo, handleSyncRepair);           // BX, J "compress failed"

  // friends (market mode)
  post("market/search", kError, kNo, handleMarketSearch);
  post("market/request", kError, kNo, handleMarketRequest);
  post("market/response", kError, kNo, handleMarketResponse);
  post("market/delete", kError, kNo, handleMarketDelete);
  post("market/block", kError, kNo, handleMarketBlock);

  // online states
  post("state", kIgnore, kNo, handleStateAll);                  // BX, JSON text when not compressed

  // message status
  post("sync/status/get", kError, kNo, handleStatusGet);        // BXbr
  post("sync/status/detail", kError, kNo, handleStatusDetail);  // BXbr

  // profiles
  post("edit/setting", kError, kYes, handleEditSetting);
  post("view/user", kError, kNo, handleViewUser);
  post("view/net", kError, kNo, handleViewNet);
  post("edit/password", kError, kYes, handleEditPassword);
  post("edit/profile", kError, kYes, handleEditProfile);
  post("edit/name", kError, kYes, handleEditName);
  post("edit/show", kError, kYes, handleEditShow);
  post("edit/remark", kError, kNo, handleEditRemark);

  // recent contacts
  post("recent/upload", kError, kNo, handleRecentUpload);       // J
  post("recent/download", kError, kNo, handleRecentDownload);   // J

  // unread statistics and channels
  post("statistic", kError, kNo, handleStatistic);              // BX
  post("channel/list", kError, kNo, handleChannelList);         // BXbr
}

}  // namespace login
