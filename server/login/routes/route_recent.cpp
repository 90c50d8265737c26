#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_channel.h"
#include "server/login/utils/utils_recent.h"

namespace login {

using platform::http::Response;

Response handleRecentUpload(comm::Any& body) { return ReplyJ(ProcessRecentUpload(body)); }
Response handleRecentDownload(comm::Any& body) { return ReplyJ(ProcessRecentDownload(body)); }
Response handleChannelList(comm::Any& body) { return Reply(Form::BXbr, ProcessChannelList(body)); }

}  // namespace login
