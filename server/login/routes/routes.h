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
#include "server/login/utils/utils_reply.h"

namespace login {

void RegisterRoutes(platform::http::Router& r);

// ---- login ----
// GET /api/v12/login/filename/<name>: a reply file named in a file-mode
// answer, served once and removed 5 s after it was sent.
platform::http::Response handleLoginFile(platform::http::Request& req);

WorkerReply handleLoginFull(comm::Any& body);
WorkerReply handleLoginDelete(comm::Any& body);
WorkerReply handleAppLoginFast(comm::Any& body);
WorkerReply handleAppLoginUpdate(comm::Any& body);
WorkerReply handleAppTokenUpdate(comm::Any& body);
WorkerReply handleAppTokenDelete(comm::Any& body);

// ---- registration ----
WorkerReply handleRegisterInit(comm::Any& body);
WorkerReply handleRegisterNew(comm::Any& body);

// ---- messages ----
WorkerReply handleKernelData(comm::Any& body);
WorkerReply handleKernelMessageAction(comm::Any& body);
WorkerReply handleKernelMessageActionSync(comm::Any& body);

// ---- groups ----
WorkerReply handleGroupCreate(comm::Any& body);
WorkerReply handleGroupMember(comm::Any& body);
WorkerReply handleGroupEdit(comm::Any& body);
WorkerReply handleGroupQuit(comm::Any& body);
WorkerReply handleGroupDismiss(comm::Any& body);
WorkerReply handleGroupMute(comm::Any& body);
WorkerReply handleGroupGeneral(comm::Any& body);
WorkerReply handleGroupMemberAdd(comm::Any& body);
WorkerReply handleGroupManageable(comm::Any& body);
WorkerReply handleGroupMemberDel(comm::Any& body);
WorkerReply handleGroupSetManager(comm::Any& body);

// ---- sync ----
WorkerReply handleSyncUser(comm::Any& body);
WorkerReply handleSyncGroup(comm::Any& body);
WorkerReply handleSyncClear(comm::Any& body);
WorkerReply handleGroupSyncMID(comm::Any& body);
WorkerReply handleUserSyncMID(comm::Any& body);
platform::http::Response handleSyncRepair(comm::Any& body);

// ---- friends (market mode) ----
WorkerReply handleMarketSearch(comm::Any& body);
WorkerReply handleMarketRequest(comm::Any& body);
WorkerReply handleMarketResponse(comm::Any& body);
WorkerReply handleMarketDelete(comm::Any& body);
platform::http::Response handleMarketBlock(comm::Any& body);

// ---- online states, message status, unread counts ----
platform::http::Response handleStateAll(comm::Any& body);
WorkerReply handleStatusGet(comm::Any& body);
WorkerReply handleStatusDetail(comm::Any& body);
WorkerReply handleStatistic(comm::Any& body);

// ---- recent contacts and channels ----
WorkerReply handleRecentUpload(comm::Any& body);
WorkerReply handleRecentDownload(comm::Any& body);
WorkerReply handleChannelList(comm::Any& body);

// ---- profiles ----
WorkerReply handleEditSetting(comm::Any& body);
WorkerReply handleViewUser(comm::Any& body);
WorkerReply handleViewNet(comm::Any& body);
WorkerReply handleEditPassword(comm::Any& body);
WorkerReply handleEditProfile(comm::Any& body);
WorkerReply handleEditName(comm::Any& body);
WorkerReply handleEditShow(comm::Any& body);
WorkerReply handleEditRemark(comm::Any& body);

}  // namespace login
