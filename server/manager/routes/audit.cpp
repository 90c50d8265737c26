// The message audit's list-style routes: counts, the filtered message list,
// one message, and the conversation list. They answer the bare JSON value,
// and plain-text errors with the decoder's or the database's message.
#include <cmath>

#include "server/comm/comm_decode.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/dao_message_admin.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_session.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// An RFC 3339 bound; absent, empty or unparsable is no bound.
db::OptTime TimeBound(const std::string& text) {
  // Text that ParseRFC3339 rejects ends the same way as empty text, so a mistyped time widens the
  // query instead of failing the request.
  if (text.empty()) return std::nullopt;
  auto t = comm::ParseRFC3339(text);
  if (!t) return std::nullopt;
  // The time is taken as one signed count of nanoseconds since 1970 and then split into the
  // seconds and the fraction that DateTime takes.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // C++ division truncates toward zero, so a time before 1970 can leave a negative remainder. For
  // 1.5 seconds before 1970, ns is -1500000000, which gives sec -1 and rem -500000000; the
  // correction turns that into sec -2 and rem 500000000, the same instant with a fraction in
  // 0..999999999.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return platform::sql::DateTime{sec, static_cast<int32_t>(rem), false};
}

// A JSON array of whole numbers within [min, max]; null is an empty list.
template <class T>
comm::Error NumberList(const comm::Any& v, std::string_view field, double min, double max, std::vector<T>* out) {
  if (v.IsNull()) return {};
  if (!v.IsArray()) return comm::Error("json: cannot unmarshal into field " + std::string(field));
  for (const comm::Any& n : v.Items()) {
    // Signed, unsigned and floating values all become a double so that one check serves them. The
    // bounds the callers pass are 32-bit, and a double holds such whole numbers exactly. A value
    // that is no number becomes NAN.
    double d = n.IsFloat() ? n.AsDouble() : n.IsSigned() ? double(n.AsInt()) : n.IsUnsigned() ? double(n.AsUint()) : NAN;
    // Comparing with floor lets 3.0 through and refuses 3.5. The range test has to come before the
    // cast below, because converting an out-of-range double to an integer type is undefined
    // behaviour.
    if (!n.IsNumber() || std::isnan(d) || d != std::floor(d) || d < min || d > max) {
      return comm::Error("json: cannot unmarshal number into field " + std::string(field));
    }
    // Entries before a bad one are already in out when an error is returned, so a caller must not
    // use the list after a failure.
    out->push_back(static_cast<T>(d));
  }
  return {};
}

Response handleAuditStats(Request& req) {
  std::string start, end;
  if (auto err = comm::JsonRecord().Text("start_time", &start).Text("end_time", &end).Decode(req.Body())) {
    return Response::Error(400, err.Text());
  }
  // Only a body that fails to decode gives 400; the two bounds are independent, and either may be
  // open.
  auto stats = db::GetMessageStatsByType(TimeBound(start), TimeBound(end));
  if (!stats) return Response::Error(500, stats.error().Text());
  comm::Any m = comm::Any::Map();
  for (const auto& [k, v] : *stats) m.Set(k, comm::Any::I64(v));
  return JsonReply(200, m);
}

// Serves both the list and the search route, so keyword and the other filters work alike on the
// two.
Response handleAuditList(Request& req) {
  // Optionals keep a filter that was not set apart from one set to 0, which is itself within the
  // accepted range.
  std::optional<int64_t> flagType, flagID, deptID;
  // The lists are taken as raw values here and checked by NumberList after the decode.
  comm::Any users, groups, types;
  std::string start, end, keyword;
  int64_t page = 0, pageSize = 0;
  comm::Error err = comm::JsonRecord()
                        .Int("flag_type", &flagType, INT32_MIN, INT32_MAX)
                        .Int("flag_id", &flagID, 0, UINT32_MAX)
                        .Int("dept_id", &deptID, 0, UINT32_MAX)
                        .Value("user_id_list", &users)
                        .Value("group_id_list", &groups)
                        .Value("message_types", &types)
                        .Text("start_time", &start)
                        .Text("end_time", &end)
                        .Text("keyword", &keyword)
                        .Int("page", &page, INT32_MIN, INT32_MAX)
                        .Int("page_size", &pageSize, INT32_MIN, INT32_MAX)
                        .Decode(req.Body());
  std::vector<uint32_t> uids, gids;
  std::vector<int> msgTypes;
  // Each step runs only while no error is held, so the reply carries the text of the first failure
  // and the query never sees half-read lists.
  if (!err) err = NumberList(users, "user_id_list", 0, UINT32_MAX, &uids);
  if (!err) err = NumberList(groups, "group_id_list", 0, UINT32_MAX, &gids);
  if (!err) err = NumberList(types, "message_types", INT32_MIN, INT32_MAX, &msgTypes);
  if (err) return Response::Error(400, err.Text());
  std::optional<int> ft;
  // The ranges given to the decoder above match the target types, which is why these narrowing
  // casts keep the value.
  if (flagType) ft = static_cast<int>(*flagType);
  std::optional<uint32_t> fid, did;
  if (flagID) fid = static_cast<uint32_t>(*flagID);
  if (deptID) did = static_cast<uint32_t>(*deptID);
  auto list = db::GetMessageList(ft, fid, did, uids, gids, msgTypes, TimeBound(start), TimeBound(end), keyword,
                                 static_cast<int>(page), static_cast<int>(pageSize));
  if (!list) return Response::Error(500, list.error().Text());
  comm::Any items = comm::Any::Array();
  for (const auto& m : list->Items) items.push_back(db::MessageListItemJSON(m));
  // page and pageSize repeat what was decoded from the request, with 0 as their starting value;
  // total comes from the query.
  return JsonReply(200, comm::Any::Map({{"messages", std::move(items)},
                                        {"total", comm::Any::I64(list->Total)},
                                        {"page", static_cast<int>(page)},
                                        {"pageSize", static_cast<int>(pageSize)}}));
}

Response handleAuditDetail(Request& req) {
  comm::UintParse mid = comm::ParseUint(req.Query("mid"), 10, 64);
  if (!mid.ok) return Response::Error(400, msg::kAuditInvalidMID);
  // A flag_type that does not parse counts as 0, while a bad mid is refused above.
  int flagType = static_cast<int>(comm::Atoi(req.Query("flag_type")).value_or(0));
  auto item = db::GetMessageDetail(mid.value, flagType);
  if (!item) return Response::Error(500, item.error().Text());
  return JsonReply(200, db::MessageListItemJSON(*item));
}

Response handleConversations(Request& req) {
  int limit = 50;
  // The default of 50 holds only when the parameter is absent. A limit that does not parse, such
  // as "abc", is passed on as 0.
  if (req.HasQuery("limit")) limit = static_cast<int>(comm::Atoi(req.Query("limit")).value_or(0));
  // An empty parameter means no filter, but text that ParseUint refuses becomes a filter on 0
  // rather than being dropped: dept_id=abc asks for department 0, not for all departments.
  auto optU32 = [&](std::string_view key) -> std::optional<uint32_t> {
    std::string_view v = req.Query(key);
    if (v.empty()) return std::nullopt;
    comm::UintParse p = comm::ParseUint(v, 10, 32);
    return p.ok ? static_cast<uint32_t>(p.value) : 0;
  };
  auto list = db::GetConversationList(optU32("dept_id"), optU32("user_id"), limit);
  if (!list) return Response::Error(500, list.error().Text());
  comm::Any items = comm::Any::Array();
  for (const auto& c : *list) items.push_back(db::ConversationItemJSON(c));
  return JsonReply(200, comm::Any::Map({{"conversations", std::move(items)}}));
}

}  // namespace

void RegisterAuditRoutes(platform::http::Router& r) {
  r.Post("/api/audit/stats", handleAuditStats);
  r.Post("/api/audit/list", handleAuditList);
  r.Get("/api/audit/detail", handleAuditDetail);
  r.Post("/api/audit/search", handleAuditList);
  r.Get("/api/audit/conversations", handleConversations);
  registerAuditChatRoutes(r);
}

}  // namespace manager
