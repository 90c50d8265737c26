#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_chat.h"

namespace login {

using platform::http::Response;

Response handleKernelData(comm::Any& body) { return Reply(Form::J, ProcessKernelData(body)); }
Response handleKernelMessageAction(comm::Any& body) { return Reply(Form::J, ProcessMessageAction(body)); }
Response handleKernelMessageActionSync(comm::Any& body) { return Reply(Form::J, ProcessMessageActionSync(body)); }

}  // namespace login
