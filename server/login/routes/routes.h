// The client API of the Login service: one handler per route, each reading
// its body through the one decoder, calling its worker and answering through
// the one reply writer (routes/reply.h).
//
// RegisterRoutes adds the routes under /api/v12 in the order of the route
// table (routes.cpp). The server adds POST /api/v12/test before them and
// GET /temp/:filename after them.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "server/comm/comm_json.h"

namespace login {

void RegisterRoutes(platform::http::Router& r);

// ---- login ----
// GET /api/v12/login/filename/<name>: a reply file named in a file-mode
// answer, served once and removed 5 s after it was sent.
platform::http::Response handleLoginFile(platform::http::Request& req);

platform::http::Response handleLoginFull(comm::Any& body);
platform::http::Response handleLoginDelete(comm::Any& body);
platform::http::Response handleAppLoginFast(comm::Any& body);
platform::http::Response handleAppLoginUpdate(comm::Any& body);
platform::http::Response handleAppTokenUpdate(comm::Any& body);
platform::http::Response handleAppTokenDelete(comm::Any& body);

// ---- registration ----
platform::http::Response handleRegisterInit(comm::Any& body);
platform::http::Response handleRegisterNew(comm::Any& body);

// ---- messages ----
platform::http::Response handleKernelData(comm::Any& body);
platform::http::Response handleKernelMessageAction(comm::Any& body);
platform::http::Response handleKernelMessageActionSync(comm::Any& body);

// ---- groups ----
platform::http::Response handleGroupCreate(comm::Any& body);
platform::http::Response handleGroupMember(comm::Any& body);
platform::http::Response handleGroupEdit(comm::Any& body);
platform::http::Response handleGroupQuit(comm::Any& body);
platform::http::Response handleGroupDismiss(comm::Any& body);
platform::http::Response handleGroupMute(comm::Any& body);
platform::http::Response handleGroupGeneral(comm::Any& body);
platform::http::Response handleGroupMemberAdd(comm::Any& body);
platform::http::Response handleGroupManageable(comm::Any& body);
platform::http::Response handleGroupMemberDel(comm::Any& body);
platform::http::Response handleGroupSetManager(comm::Any& body);

// ---- sync ----
platform::http::Response handleSyncUser(comm::Any& body);
platform::http::Response handleSyncGroup(comm::Any& body);
platform::http::Response handleSyncClear(comm::Any& body);
platform::http::Response handleGroupSyncMID(comm::Any& body);
platform::http::Response handleUserSyncMID(comm::Any& body);
platform::http::Response handleSyncRepair(comm::Any& body);

// ---- friends (market mode) ----
platform::http::Response handleMarketSearch(comm::Any& body);
platform::http::Response handleMarketRequest(comm::Any& body);
platform::http::Response handleMarketResponse(comm::Any& body);
platform::http::Response handleMarketDelete(comm::Any& body);
platform::http::Response handleMarketBlock(comm::Any& body);

// ---- online states, message status, unread counts ----
platform::http::Response handleStateAll(comm::Any& body);
platform::http::Response handleStatusGet(comm::Any& body);
platform::http::Response handleStatusDetail(comm::Any& body);
platform::http::Response handleStatistic(comm::Any& body);

// ---- recent contacts and channels ----
platform::http::Response handleRecentUpload(comm::Any& body);
platform::http::Response handleRecentDownload(comm::Any& body);
platform::http::Response handleChannelList(comm::Any& body);

// ---- profiles ----
platform::http::Response handleEditSetting(comm::Any& body);
platform::http::Response handleViewUser(comm::Any& body);
platform::http::Response handleViewNet(comm::Any& body);
platform::http::Response handleEditPassword(comm::Any& body);
platform::http::Response handleEditProfile(comm::Any& body);
platform::http::Response handleEditName(comm::Any& body);
platform::http::Response handleEditShow(comm::Any& body);
platform::http::Response handleEditRemark(comm::Any& body);

}  // namespace login
