/*
 * Forwards the recent-contact and channel-list bodies to their workers and returns the replies
 * unchanged, leaving the reply form to the route table.
 */
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_channel.h"
#include "server/login/utils/utils_recent.h"

namespace login {

using platform::http::Response;

WorkerReply handleRecentUpload(comm::Any& body) { return ProcessRecentUpload(body); }
WorkerReply handleRecentDownload(comm::Any& body) { return ProcessRecentDownload(body); }
WorkerReply handleChannelList(comm::Any& body) { return ProcessChannelList(body); }

}  // namespace login
