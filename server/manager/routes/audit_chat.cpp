// The audit's conversation routes: a user's partners and groups, pages of
// one conversation, the keyword search, and the signed attachment links.
#include "server/comm/msgcrypt.h"
#include "server/comm/opus_ogg.h"
#include "server/comm/comm_decode.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_audit.h"
#include "server/manager/utils/utils_audit_chat.h"
#include "server/manager/utils/utils_audit_search.h"

#include <sys/stat.h>

#include "platform/http/files.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// Upper bound for ids decoded into 64-bit slots, so that the later cast to uint32_t loses nothing.
constexpr uint64_t kMaxU32 = 0xFFFFFFFF;
// 32 shifted left by 20 is 33554432 bytes, or 32 MiB; it bounds how much of a voice file is read
// into memory for conversion.
constexpr uint64_t kVoiceLimit = 32ull << 20;

// Binds the fields that paging and search share and returns the record so a caller can chain its
// own. u must point to four slots, in the order SetIDs reads them; they and q must live until
// Decode has run.
comm::JsonRecord& QueryFields(comm::JsonRecord& rec, AuditChatQuery* q, uint64_t* u) {
  return rec.Int("flag_type", &q->flag_type)
      .Uint("uid", &u[0], kMaxU32)
      .Uint("peer", &u[1], kMaxU32)
      .Uint("gid", &u[2], kMaxU32)
      .Uint("member", &u[3], kMaxU32)
      .Uint("before", &q->before)
      .Uint("after", &q->after)
      .Uint("around_mid", &q->around_mid)
      .Int("at_time", &q->at_time)
      .Int("limit", &q->limit);
}

// Call this after a successful Decode; until then the ids sit only in the array and not in q.
void SetIDs(AuditChatQuery* q, const uint64_t* u) {
  q->uid = static_cast<uint32_t>(u[0]);
  q->peer = static_cast<uint32_t>(u[1]);
  q->gid = static_cast<uint32_t>(u[2]);
  q->member = static_cast<uint32_t>(u[3]);
}

Response handleAuditChatConversations(Request& req) {
  uint64_t uid = 0;
  // uid starts at 0, so a body without one is refused just like an explicit 0.
  if (comm::JsonRecord().Uint("uid", &uid, kMaxU32).Decode(req.Body()) || uid == 0) {
    return ErrorReply(400, msg::kAuditInvalidUID);
  }
  auto r = AuditUserConversations(static_cast<uint32_t>(uid));
  if (!r) return ErrorReply(500, msg::kAuditQueryFailed);
  r->Set("status", "ok");
  return JsonReply(200, *r);
}

Response handleAuditChatMessages(Request& req) {
  AuditChatQuery q;
  // Zeroed so that an id the request leaves out reaches the query as 0.
  uint64_t ids[4] = {};
  // The record needs a name because QueryFields takes it by non-const reference, which cannot bind
  // to a temporary.
  comm::JsonRecord rec;
  if (QueryFields(rec, &q, ids).Decode(req.Body())) return ErrorReply(400, msg::kAuditInvalidRequest);
  SetIDs(&q, ids);
  auto page = AuditLoadChat(q);
  if (!page) {
    // An error of kind Invalid is the caller's mistake and gives 400; other failures give a
    // general 500 without the database's text.
    if (page.error().Is(platform::base::ErrorKind::Invalid)) return ErrorReply(400, msg::kAuditInvalidRequest);
    return ErrorReply(500, msg::kAuditQueryFailed);
  }
  // The view is logged only after the page has loaded, and only for a first open, so scrolling
  // through further pages adds no entries. A nonzero flag_type selects the group form of the
  // entry.
  if (q.IsFirstOpen()) {
    if (q.flag_type != 0) {
      LogAuditViewGroup(q.gid, q.member);
    } else {
      LogAuditViewUser(q.uid, q.peer);
    }
  }
  page->Set("status", "ok");
  return JsonReply(200, *page);
}

Response handleAuditChatSearch(Request& req) {
  AuditChatQuery q;
  uint64_t ids[4] = {};
  std::string keyword;
  int64_t from = 0, to = 0;
  comm::JsonRecord rec;
  if (QueryFields(rec, &q, ids).Text("keyword", &keyword).Int("from", &from).Int("to", &to).Decode(req.Body())) {
    return ErrorReply(400, msg::kAuditInvalidRequest);
  }
  SetIDs(&q, ids);
  auto result = AuditSearchChat(q, keyword, from, to);
  if (!result) {
    if (result.error().Is(platform::base::ErrorKind::Invalid)) return ErrorReply(400, msg::kAuditInvalidRequest);
    // A busy search gets its own 429, apart from the 500 of a failed query.
    if (IsAuditSearchBusy(result.error())) return ErrorReply(429, msg::kAuditBusy);
    return ErrorReply(500, msg::kAuditQueryFailed);
  }
  // A request with a before position continues an earlier search and is not logged again.
  if (q.before == 0) LogAuditSearch(q, keyword);
  result->Set("status", "ok");
  return JsonReply(200, *result);
}

// True for anything stat can reach, directories included; any stat failure counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Response handleAuditChatFile(Request& req) {
  // The check comes before any parameter is used, since this route runs without a session.
  if (!VerifyAuditFile(req)) return Response::Error(403, msg::kLinkExpired);
  std::string_view hash = req.Query("h"), kind = req.Query("k"), name = req.Query("n");
  const bool download = req.Query("d") == "1";
  std::string path = AuditResolveFilePath(hash);
  if (path.empty()) return Response::Error(404, msg::kAuditFileNotFound);
  Response r;
  // k picks the form: "t" is the thumbnail, "v" is voice converted to Ogg, and anything else is
  // the file itself.
  if (kind == "t") {
    std::string thumb = path + ".thumbnail";
    // Without a stored thumbnail the full file is served in its place.
    r = serveAuditFile(req, Exists(thumb) ? thumb : path, "", false);
  } else if (kind == "v") {
    auto bytes = readLimited(path, kVoiceLimit);
    if (!bytes) {
      r = Response::Error(404, msg::kAuditFileNotFound);
    } else if (auto ogg = comm::KVOpusToOgg(*bytes); !ogg) {
      r = Response::Error(415, msg::kUnsupportedVoice);
    } else {
      platform::http::FileReplyOptions opts;
      opts.contentType = "audio/ogg";
      opts.multiRange = true;
      opts.entityChecks = true;
      r = platform::http::ServeBytes(req, std::move(*ogg), "", opts);
    }
  } else {
    // Only the plain file with d=1 is logged as a download; thumbnails and voice are not.
    if (download) LogAuditDownload(req.Query("c"), name);
    r = serveAuditFile(req, path, name, download);
  }
  // Reached by all three forms, including the voice branch's 404 and 415 replies; the two early
  // returns above skip it.
  SetAuditFileHeaders(r);
  return r;
}

}  // namespace

void registerAuditChatRoutes(platform::http::Router& r) {
  r.Post("/api/audit/chat/conversations", handleAuditChatConversations);
  r.Post("/api/audit/chat/messages", handleAuditChatMessages);
  r.Post("/api/audit/chat/search", handleAuditChatSearch);
  // The link's signature is the only credential of the file route.
  PublicRoutes(r).Get("/api/audit/chat/file", handleAuditChatFile).Head("/api/audit/chat/file", handleAuditChatFile);
}

}  // namespace manager
