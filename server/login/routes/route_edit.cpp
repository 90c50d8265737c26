#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_edit.h"

namespace login {

using platform::http::Response;

Response handleEditSetting(comm::Any& body) { return Reply(Form::J, ProcessEditSetting(body)); }
Response handleViewUser(comm::Any& body) { return Reply(Form::R, ProcessViewUser(body)); }
Response handleViewNet(comm::Any& body) { return Reply(Form::BXbr, ProcessViewNet(body)); }
Response handleEditPassword(comm::Any& body) { return Reply(Form::BXbr, ProcessEditPassword(body)); }
Response handleEditProfile(comm::Any& body) { return Reply(Form::J, ProcessEditProfile(body)); }
Response handleEditName(comm::Any& body) { return Reply(Form::J, ProcessEditName(body)); }
Response handleEditShow(comm::Any& body) { return Reply(Form::J, ProcessEditShow(body)); }
Response handleEditRemark(comm::Any& body) { return Reply(Form::J, ProcessEditRemark(body)); }

}  // namespace login
