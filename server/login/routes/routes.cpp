/*
 * Registers the client API on the router it is given, one row per path. Two local helpers add the
 * path prefix and wrap the handler with Route, which decodes the body and applies the row's
 * bad-body rule and address flag before the handler runs. For rows added with post, Route also
 * writes the worker's value in the row's form.
 */
#include "server/login/routes/routes.h"

#include "server/login/routes/reply.h"

namespace login {

using platform::http::Router;

// The route table, in registration order: path, bad-body rule, whether the
// route adds "__client_ip", the reply form and the handler. The routes added
// with postOwn answer themselves (see their handlers).
void RegisterRoutes(Router& r) {
  constexpr std::string_view api = "/api/v12/";
  auto post = [&](std::string_view path, BadBody rule, ClientIP ip, Form form, WorkerHandler fn) {
    // "login/full" is registered as "/api/v12/login/full". Both parts become strings first because
    // they are string views.
    r.Post(std::string(api) + std::string(path), Route(rule, ip, form, std::move(fn)));
  };
  // These handlers return a finished Response, so the row has no form. The rule and the address
  // flag still apply: market/block sent "{" answers code 400 without reaching its handler.
  auto postOwn = [&](std::string_view path, BadBody rule, ClientIP ip, BodyHandler fn) {
    r.Post(std::string(api) + std::string(path), Route(rule, ip, std::move(fn)));
  };
  using enum BadBody;
  using enum ClientIP;
  using enum Form;

  // login
  post("login/full", kMsg, kYes, BXc, handleLoginFull);  // BXc/J
  // Registered directly because a GET has no JSON body for Route to decode. The wildcard is read
  // back in the handler as Param("*").
  r.Get(std::string(api) + "login/filename/*", handleLoginFile);
  // kMsg reports an unreadable body as {"code":400,"msg":"invalid json"}; kError uses the key
  // "error" instead of "msg".
  post("login/delete", kMsg, kYes, J, handleLoginDelete);
  // Form B is compressed and carries no X-O-Size header.
  post("app/login/fast", kMsg, kYes, B, handleAppLoginFast);  // B/J
  // BXc sends the compressed length in X-O-Size, where BX and BXbr send the length of the JSON
  // text.
  post("app/login/update", kMsg, kNo, BXc, handleAppLoginUpdate);  // BXc/J
  post("app/token/update", kMsg, kNo, J, handleAppTokenUpdate);
  post("app/token/delete", kMsg, kNo, J, handleAppTokenDelete);

  // registration
  post("register/init", kIgnore, kNo, B, handleRegisterInit);  // B/J
  // Unlike register/init, whose kIgnore rule turns an unreadable body into an empty map and still
  // runs the handler, this row refuses such a body.
  post("register/new", kMsg, kNo, B, handleRegisterNew);  // B/J

  // messages
  post("kernel/data", kError, kNo, J, handleKernelData);
  post("kernel/message/action", kError, kNo, J, handleKernelMessageAction);
  post("kernel/message/action/sync", kError, kNo, J, handleKernelMessageActionSync);

  // groups
  post("group/create", kError, kYes, BXbr, handleGroupCreate);
  // BXbr is BX plus "Content-Encoding: br", so an HTTP client that understands it may decompress
  // the body by itself.
  post("group/member", kError, kNo, BXbr, handleGroupMember);
  // kYes overwrites "__client_ip" in the body with the address the server determined. With kNo a
  // value sent by the client stays as it is, so a worker that relies on the address needs kYes
  // here.
  post("group/edit", kError, kYes, J, handleGroupEdit);
  post("group/quit", kError, kYes, J, handleGroupQuit);
  post("group/dismiss", kError, kYes, J, handleGroupDismiss);
  post("group/mute", kError, kNo, J, handleGroupMute);
  // R sends the worker's text uncompressed as application/octet-stream, without X-O-Size.
  post("group/general", kError, kNo, R, handleGroupGeneral);
  post("group/adduser", kError, kYes, BXbr, handleGroupMemberAdd);
  post("group/manageable", kError, kNo, J, handleGroupManageable);
  post("group/deluser", kError, kYes, BXbr, handleGroupMemberDel);
  post("group/setmanager", kError, kYes, J, handleGroupSetManager);

  // sync
  post("sync/user", kError, kNo, BX, handleSyncUser);  // BX/J
  post("sync/group", kError, kNo, BX, handleSyncGroup);  // BX/J
  // JX is plain JSON like J, with the length of the text added in X-O-Size.
  post("sync/clear", kError, kNo, JX, handleSyncClear);
  post("group/syncmid", kError, kNo, JX, handleGroupSyncMID);
  post("user/syncmid", kError, kNo, J, handleUserSyncMID);
  postOwn("sync/repair", kError, kNo, handleSyncRepair);  // BX, J "compress failed"

  // friends (market mode)
  post("market/search", kError, kNo, J, handleMarketSearch);
  post("market/request", kError, kNo, J, handleMarketRequest);
  post("market/response", kError, kNo, J, handleMarketResponse);
  post("market/delete", kError, kNo, J, handleMarketDelete);
  postOwn("market/block", kError, kNo, handleMarketBlock);

  // online states
  postOwn("state", kIgnore, kNo, handleStateAll);  // BX, JSON text when not compressed

  // message status
  post("sync/status/get", kError, kNo, BXbr, handleStatusGet);
  post("sync/status/detail", kError, kNo, BXbr, handleStatusDetail);

  // profiles
  post("edit/setting", kError, kYes, J, handleEditSetting);
  post("view/user", kError, kNo, R, handleViewUser);
  post("view/net", kError, kNo, BXbr, handleViewNet);
  post("edit/password", kError, kYes, BXbr, handleEditPassword);
  post("edit/profile", kError, kYes, J, handleEditProfile);
  post("edit/name", kError, kYes, J, handleEditName);
  post("edit/show", kError, kYes, J, handleEditShow);
  post("edit/remark", kError, kNo, J, handleEditRemark);

  // recent contacts
  post("recent/upload", kError, kNo, J, handleRecentUpload);
  post("recent/download", kError, kNo, J, handleRecentDownload);

  // unread statistics and channels
  post("statistic", kError, kNo, BX, handleStatistic);
  post("channel/list", kError, kNo, BXbr, handleChannelList);
}

}  // namespace login
