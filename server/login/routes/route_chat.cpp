/*
 * Passes the decoded bodies of the kernel routes straight to their workers and returns each
 * WorkerReply unchanged, to be written out in the form of its table row.
 */
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_chat.h"

namespace login {

using platform::http::Response;

WorkerReply handleKernelData(comm::Any& body) { return ProcessKernelData(body); }
WorkerReply handleKernelMessageAction(comm::Any& body) { return ProcessMessageAction(body); }
WorkerReply handleKernelMessageActionSync(comm::Any& body) { return ProcessMessageActionSync(body); }

}  // namespace login
