/*
 * Forwards the login, app token and registration bodies to their workers and returns the replies
 * unchanged; the full login also gets the client address as a separate argument.
 */
#include "server/comm/comm.h"
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_login.h"
#include "server/login/utils/utils_login_app.h"
#include "server/login/utils/utils_register.h"

namespace login {

using platform::http::Response;

// The address is taken out of the body, so this route's row must keep ClientIP::kYes, which
// replaces a "__client_ip" sent by the client.
WorkerReply handleLoginFull(comm::Any& body) { return ProcessLoginFull(body, comm::GetMetaIP(&body)); }
WorkerReply handleLoginDelete(comm::Any& body) { return ProcessLoginDelete(body); }
WorkerReply handleAppLoginFast(comm::Any& body) { return ProcessAppLoginFast(body); }
WorkerReply handleAppLoginUpdate(comm::Any& body) { return ProcessAppLoginUpdate(body); }
WorkerReply handleAppTokenUpdate(comm::Any& body) { return ProcessAppTokenUpdate(body); }
WorkerReply handleAppTokenDelete(comm::Any& body) { return ProcessAppTokenDelete(body); }

WorkerReply handleRegisterInit(comm::Any& body) { return ProcessRegisterInit(body); }
WorkerReply handleRegisterNew(comm::Any& body) { return ProcessRegisterNew(body); }

}  // namespace login
