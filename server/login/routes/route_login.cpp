#include "server/comm/comm.h"
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_login.h"
#include "server/login/utils/utils_login_app.h"
#include "server/login/utils/utils_register.h"

namespace login {

using platform::http::Response;

Response handleLoginFull(comm::Any& body) {
  return Reply(Form::BXc, ProcessLoginFull(body, comm::GetMetaIP(&body)));
}
Response handleLoginDelete(comm::Any& body) { return ReplyJ(ProcessLoginDelete(body)); }
Response handleAppLoginFast(comm::Any& body) { return Reply(Form::B, ProcessAppLoginFast(body)); }
Response handleAppLoginUpdate(comm::Any& body) { return Reply(Form::BXc, ProcessAppLoginUpdate(body)); }
Response handleAppTokenUpdate(comm::Any& body) { return ReplyJ(ProcessAppTokenUpdate(body)); }
Response handleAppTokenDelete(comm::Any& body) { return ReplyJ(ProcessAppTokenDelete(body)); }

Response handleRegisterInit(comm::Any& body) { return Reply(Form::B, ProcessRegisterInit(body)); }
Response handleRegisterNew(comm::Any& body) { return Reply(Form::B, ProcessRegisterNew(body)); }

}  // namespace login
