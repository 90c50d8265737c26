// The message audit's shared pieces: the clock, the view-log throttle, the
// signing key and the signed file links (audit and cloud-drive families),
// the lookup of stored files by content hash, the attachment file server,
// the audit's operation-log records and a user's conversation partners.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_textfmt.h"

namespace manager {

// The time the audit, the cloud views and the export tickets go by: the
// system clock, which whole-process tests may move forward.
comm::TimePoint AuditNow();
int64_t AuditNowUnix();
void ShiftAuditClockForTest(std::chrono::seconds by);

// Keys that were logged, with the time of their last record: a key is
// logged at most once in any 60 seconds. Past 4096 keys, a new record drops
// every key older than 60 seconds.
class ViewLogThrottle {
 public:
  using Clock = std::function<comm::TimePoint()>;
  explicit ViewLogThrottle(Clock now) : now_(std::move(now)) {}
  // True when the key was logged less than 60 seconds ago (its time is not
  // refreshed); otherwise records the key now and answers false.
  bool Throttled(std::string_view key);
  std::size_t Size();

 private:
  Clock now_;
  std::mutex mu_;
  std::map<std::string, comm::TimePoint, std::less<>> last_;
};

// The process's throttle, shared by the audit and the cloud-drive views.
bool auditLogThrottled(std::string_view key);

// The first 32 lower-case hexadecimal digits of HMAC-SHA-256 over the items
// joined by line feeds, keyed with the process's link key (Values()), so
// links signed before a restart never verify afterwards.
std::string auditSign(const std::vector<std::string_view>& items);

// Links valid for 2 hours: "/api/audit/chat/file?c=..&d=..&e=..&h=..&k=..[&n=..]&s=..".
// kind "o" the file, "t" its thumbnail, "v" a voice message as Ogg.
std::string SignAuditFile(std::string_view hash, std::string_view kind, std::string_view name,
                          std::string_view conv, bool download);
bool VerifyAuditFile(const platform::http::Request& req);
// The cloud-drive family: "/api/cloud/file?...", kinds "o" and "t", the
// word "cloud" signed first.
std::string SignCloudFile(std::string_view hash, std::string_view kind, std::string_view name,
                          std::string_view scopeTag, bool download);
bool VerifyCloudFile(const platform::http::Request& req);

// The chat-store path of a safe hash when something exists there, else the
// cloud-store path when something exists there, else "".
std::string AuditResolveFilePath(std::string_view hash);

// Serves a stored file: the type from the name's extension or sniffed,
// inline for pictures, video and audio (never SVG) unless downloading, the
// name as a filename parameter, byte ranges (several as multipart),
// conditional requests on the modification time, HEAD without a body.
platform::http::Response serveAuditFile(const platform::http::Request& req, const std::string& path,
                                        std::string_view name, bool download);
// The whole file when it holds at most limit bytes.
comm::Result<std::string> readLimited(const std::string& path, uint64_t limit);

// The headers every answer of a verified file link carries.
void SetAuditFileHeaders(platform::http::Response& r);

// The audit's operation-log records (types 2 and 1, codes 220/221 and
// 120/121); views and searches are throttled per key, downloads are not.
void LogAuditViewUser(uint32_t uid, uint32_t peer);
void LogAuditViewGroup(uint32_t gid, uint32_t member);
struct AuditChatQuery;
void LogAuditSearch(const AuditChatQuery& q, std::string_view keyword);
void LogAuditDownload(std::string_view conv, std::string_view name);

// The keyword as a search uses it: white space trimmed at both ends, then
// at most 100 characters.
std::string NormalizeAuditKeyword(std::string_view text);

// {"users": [{"uid","name","last_time","count"}...], "groups":
// [{"gid","name","last_time"?}...]} of one user, times in Unix seconds.
comm::Result<comm::Any> AuditUserConversations(uint32_t uid);

// One conversation as the audit pages and the search name it.
struct AuditChatQuery {
  int64_t flag_type = 0;  // 0 one-to-one, 1 group
  uint32_t uid = 0, peer = 0;
  uint32_t gid = 0, member = 0;
  uint64_t before = 0, after = 0, around_mid = 0;
  int64_t at_time = 0;
  int64_t limit = 0;
  bool IsFirstOpen() const { return before == 0 && after == 0; }
};

}  // namespace manager
