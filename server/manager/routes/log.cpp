// The login and operation logs: lists, figures and clean-up.
#include "server/comm/comm_decode.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_logview.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Signed, unlike the constant of the same name in the group routes, because it serves as the upper
// bound of Int bindings on int64_t values.
constexpr int64_t kMaxU32 = 4294967295LL;

// Keeps "no filter" (nullopt) apart from a filter on id 0. The cast has no check of its own: it
// relies on the 0..kMaxU32 bounds given when the value was decoded.
std::optional<uint32_t> U32(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The view points into the string held by s, so s must outlive it. The handlers pass locals that
// live until they return.
std::optional<std::string_view> View(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

Response handleLogLogin(Request& req) {
  db::LoginLogQuery q;
  std::optional<int64_t> uid;
  std::optional<std::string> start, end;
  bool onlyFail = false;
  // Most fields are decoded straight into the query. uid, only_fail and the two times go through
  // locals because they are converted before they are stored.
  if (comm::JsonRecord()
          .Int("uid", &uid, 0, kMaxU32)
          .Text("account", &q.account)
          .Text("ip", &q.ip)
          .Int("ertype", &q.ertype, INT32_MIN, INT32_MAX)
          .Bool("only_fail", &onlyFail)
          .Int("devtype", &q.devtype, INT32_MIN, INT32_MAX)
          .Int("action", &q.action, INT32_MIN, INT32_MAX)
          .Text("start_time", &start)
          .Text("end_time", &end)
          .Int("page", &q.page, INT32_MIN, INT32_MAX)
          .Int("page_size", &q.pageSize, INT32_MIN, INT32_MAX)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kLogInvalidRequest);
  }
  q.uid = U32(uid);
  q.failedOnly = onlyFail;
  // One call yields both ends of the range, and std::tie assigns them together. A time missing
  // from the body arrives there as nullopt.
  std::tie(q.start, q.end) = parseLogTimeRange(View(start), View(end));
  // q is moved from here and must not be read afterwards.
  auto data = manager::GetLoginLogList(std::move(q));
  if (!data) return ErrorReply(500, msg::kLoginLogQueryFailed);
  return OkData(*data);
}

Response handleLogOper(Request& req) {
  db::OperLogQuery q;
  std::optional<int64_t> operUID, targetID;
  std::optional<std::string> start, end;
  if (comm::JsonRecord()
          .Int("log_type", &q.logType, INT32_MIN, INT32_MAX)
          .Int("action", &q.action, INT32_MIN, INT32_MAX)
          .Int("oper_src", &q.operSrc, INT32_MIN, INT32_MAX)
          .Int("oper_uid", &operUID, 0, kMaxU32)
          .Int("target_id", &targetID, 0, kMaxU32)
          .Text("keyword", &q.keyword)
          .Text("start_time", &start)
          .Text("end_time", &end)
          .Int("page", &q.page, INT32_MIN, INT32_MAX)
          .Int("page_size", &q.pageSize, INT32_MIN, INT32_MAX)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kLogInvalidRequest);
  }
  // Both ids were decoded within 0..kMaxU32, as U32 requires; an absent one stays nullopt.
  q.operUID = U32(operUID);
  q.targetID = U32(targetID);
  std::tie(q.start, q.end) = parseLogTimeRange(View(start), View(end));
  auto data = manager::GetOperLogList(std::move(q));
  if (!data) return ErrorReply(500, msg::kOperLogQueryFailed);
  return OkData(*data);
}

Response handleLogStats(Request&) { return OkData(db::LogStatsJSON(db::GetLogStats())); }

Response handleLogCleanup(Request& req) {
  std::string kind;
  int64_t keepDays = 0;
  if (comm::JsonRecord().Text("kind", &kind).Int("keep_days", &keepDays, INT32_MIN, INT32_MAX).Decode(req.Body())) {
    return ErrorReply(400, msg::kLogInvalidRequest);
  }
  // The comparison is exact, so "Login" is refused, and CleanupLogs sees only "login" or "oper".
  if (kind != "login" && kind != "oper") return ErrorReply(400, msg::kLogKindInvalid);
  // The last seven days are never deleted from the console.
  if (keepDays < 7) keepDays = 7;
  // keepDays is now between 7 and INT32_MAX: 3 and -1 have both become 7, while 30 stays 30.
  auto deleted = CleanupLogs(kind, keepDays);
  if (!deleted) return ErrorReply(500, msg::kCleanupFailed);
  return JsonReply(200, comm::Any::Map({{"status", "ok"},
                                        {"message", msg::kSuccess},
                                        {"data", comm::Any::Map({{"deleted", comm::Any::I64(*deleted)}})}}));
}

}  // namespace

void RegisterLogRoutes(platform::http::Router& r) {
  r.Post("/api/log/login", handleLogLogin);
  r.Post("/api/log/oper", handleLogOper);
  // Registered as POST like the other log routes, although its handler reads no body.
  r.Post("/api/log/stats", handleLogStats);
  r.Post("/api/log/cleanup", handleLogCleanup);
}

}  // namespace manager
