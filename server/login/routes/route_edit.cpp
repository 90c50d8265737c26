/*
 * Hands the bodies of the profile routes to their workers and returns each WorkerReply as it came.
 * Nothing is checked or changed here: the route table decides what a malformed body answers,
 * whether the client address is added, and the reply form.
 */
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_edit.h"

namespace login {

using platform::http::Response;

WorkerReply handleEditSetting(comm::Any& body) { return ProcessEditSetting(body); }
WorkerReply handleViewUser(comm::Any& body) { return ProcessViewUser(body); }
WorkerReply handleViewNet(comm::Any& body) { return ProcessViewNet(body); }
WorkerReply handleEditPassword(comm::Any& body) { return ProcessEditPassword(body); }
WorkerReply handleEditProfile(comm::Any& body) { return ProcessEditProfile(body); }
WorkerReply handleEditName(comm::Any& body) { return ProcessEditName(body); }
WorkerReply handleEditShow(comm::Any& body) { return ProcessEditShow(body); }
WorkerReply handleEditRemark(comm::Any& body) { return ProcessEditRemark(body); }

}  // namespace login
