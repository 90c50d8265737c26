#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_group.h"

namespace login {

using platform::http::Response;

Response handleGroupCreate(comm::Any& body) { return Reply(Form::BXbr, ProcessGroupCreate(body)); }
Response handleGroupMember(comm::Any& body) { return Reply(Form::BXbr, ProcessGroupMember(body)); }
Response handleGroupEdit(comm::Any& body) { return Reply(Form::J, ProcessGroupEdit(body)); }
Response handleGroupQuit(comm::Any& body) { return Reply(Form::J, ProcessGroupQuit(body)); }
Response handleGroupDismiss(comm::Any& body) { return Reply(Form::J, ProcessGroupDismiss(body)); }
Response handleGroupMute(comm::Any& body) { return Reply(Form::J, ProcessGroupMute(body)); }
Response handleGroupGeneral(comm::Any& body) { return Reply(Form::R, ProcessGroupGeneral(body)); }
Response handleGroupMemberAdd(comm::Any& body) { return Reply(Form::BXbr, ProcessGroupMemberAdd(body)); }
Response handleGroupManageable(comm::Any& body) { return Reply(Form::J, ProcessGroupManageable(body)); }
Response handleGroupMemberDel(comm::Any& body) { return Reply(Form::BXbr, ProcessGroupMemberDel(body)); }
Response handleGroupSetManager(comm::Any& body) { return Reply(Form::J, ProcessGroupSetManager(body)); }

}  // namespace login
