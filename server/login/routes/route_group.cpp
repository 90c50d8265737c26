/*
 * Connects the group routes to their workers: each handler forwards the decoded body by reference
 * and returns the worker's reply untouched. The handlers keep no state and add no checks. What
 * differs between the routes, such as whether the client address is put into the body and which
 * form the reply takes, is set in the route table.
 */
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_group.h"

namespace login {

using platform::http::Response;

WorkerReply handleGroupCreate(comm::Any& body) { return ProcessGroupCreate(body); }
WorkerReply handleGroupMember(comm::Any& body) { return ProcessGroupMember(body); }
WorkerReply handleGroupEdit(comm::Any& body) { return ProcessGroupEdit(body); }
WorkerReply handleGroupQuit(comm::Any& body) { return ProcessGroupQuit(body); }
WorkerReply handleGroupDismiss(comm::Any& body) { return ProcessGroupDismiss(body); }
WorkerReply handleGroupMute(comm::Any& body) { return ProcessGroupMute(body); }
WorkerReply handleGroupGeneral(comm::Any& body) { return ProcessGroupGeneral(body); }
WorkerReply handleGroupMemberAdd(comm::Any& body) { return ProcessGroupMemberAdd(body); }
WorkerReply handleGroupManageable(comm::Any& body) { return ProcessGroupManageable(body); }
WorkerReply handleGroupMemberDel(comm::Any& body) { return ProcessGroupMemberDel(body); }
WorkerReply handleGroupSetManager(comm::Any& body) { return ProcessGroupSetManager(body); }

}  // namespace login
