// The statistics views: live counters, trends, online users and the
// dashboard's figures.
#include "server/comm/comm_json.h"
#include "server/kernel/online_stats.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_dashboard.h"
#include "server/stats/stats.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Answers the statistics requests by taking figures from the stats, kernel and dashboard functions
// and encoding them as JSON, with no state kept here between calls. Most handlers take no input
// and cannot refuse a request. The message and trends handlers read a range with optional from and
// to values, and answer 400 when the stats side returns nothing for them. The dashboard handler
// joins several sources into one reply, so the console needs a single call.
Response handleStatsDashboard(Request&) {
  DashboardCounts counts = GetDashboardCounts();
  stats::DashboardStats d = stats::GetDashboardStats();
  // online_count repeats the figure inside the realtime block; both come from the same d, so they
  // agree within one reply.
  return OkData(comm::Any::Record({{"user_count", comm::Any::I64(counts.users)},
                                   {"dept_count", comm::Any::I64(counts.depts)},
                                   {"group_count", comm::Any::I64(counts.groups)},
                                   {"online_count", comm::Any::I64(d.realtime.online_count)},
                                   {"realtime", stats::ToAny(d.realtime)},
                                   {"message", stats::ToAny(d.message)},
                                   {"push", stats::ToAny(d.push)},
                                   {"system", stats::ToAny(d.system)},
                                   {"load", stats::ToAny(d.load)}}));
}

Response handleStatsSystem(Request&) { return OkData(SystemInfoJSON(GetSystemInfo())); }

Response handleStatsRealtime(Request&) { return OkData(stats::ToAny(stats::GetRealtimeStats())); }

Response handleStatsMessage(Request& req) {
  std::string_view range = req.Query("range");
  // A missing range and "all" both mean the unrestricted totals, and from and to are ignored then.
  if (range.empty() || range == "all") return OkData(stats::ToAny(stats::GetMessageStats()));
  auto s = stats::GetMessageStatsRange(range, req.Query("from"), req.Query("to"));
  // An empty result is taken as a bad range, so the caller gets 400 and not a server error.
  if (!s) return ErrorReply(400, msg::kInvalidDateRange);
  return OkData(stats::ToAny(*s));
}

Response handleStatsPush(Request&) { return OkData(stats::ToAny(stats::GetPushStats())); }

Response handleStatsLoad(Request&) { return OkData(stats::ToAny(stats::GetLoadStats())); }

// With nobody online the reply still holds an empty array, not a null.
Response handleStatsUsersOnline(Request&) {
  comm::Any list = comm::Any::Array();
  for (const auto& u : kernel::GetOnlineUsers()) list.push_back(kernel::ToAny(u));
  return OkData(list);
}

Response handleStatsTrends(Request& req) {
  std::string_view range = req.Query("range");
  // Unlike the message figures, trends have no unrestricted form: a missing range becomes the
  // last-day key "24h" before the lookup.
  if (range.empty()) range = "24h";
  auto t = stats::GetTrendsData(range, req.Query("from"), req.Query("to"));
  if (!t) return ErrorReply(400, msg::kInvalidDateRange);
  return OkData(stats::ToAny(*t));
}

}  // namespace

void RegisterStatsRoutes(platform::http::Router& r) {
  r.Get("/api/stats/dashboard", handleStatsDashboard);
  r.Get("/api/stats/system", handleStatsSystem);
  r.Get("/api/stats/realtime", handleStatsRealtime);
  r.Get("/api/stats/message", handleStatsMessage);
  r.Get("/api/stats/push", handleStatsPush);
  r.Get("/api/stats/load", handleStatsLoad);
  r.Get("/api/stats/users/online", handleStatsUsersOnline);
  r.Get("/api/stats/trends", handleStatsTrends);
}

}  // namespace manager
