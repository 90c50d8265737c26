/*
 * Posts a small JSON notice about a chat message to a configured URL, either in the calling thread
 * or through a background pool. Init reads the URL and sets or clears the one hook; while there is
 * none, the free functions do nothing and QueueMessage returns false. Both ways end in Post, which
 * logs failures and does not report them to the caller.
 */
#include "server/webhook/webhook.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "platform/httpclient/httpclient.h"
#include "server/comm/background_pool.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_log.h"
#include "server/config/config.h"

namespace webhook {
namespace {

constexpr const char* kModule = "webhook";

namespace httpclient = platform::httpclient;

// Null while the webhook is off. Init replaces it without a lock, so it must not run while other
// threads use the functions below.
std::unique_ptr<MessageHook> gHook;

void Post(const std::string& url, uint32_t fromUID, uint32_t toUID, uint32_t groupGID) {
  // The time is taken when Post runs, so a queued notice carries the moment of sending, not of
  // queueing.
  MessageNotify n{fromUID, toUID, groupGID, static_cast<int64_t>(std::time(nullptr))};
  auto body = comm::json::Encode(ToAny(n));
  if (!body) {
    comm::LogError(kModule, "JSON marshal failed: " + body.error().Text());
    return;
  }
  httpclient::Options opts;
  int64_t seconds = config::WebhookTimeout();
  // Zero or a negative setting leaves the client's own default timeout in place.
  if (seconds > 0) opts.timeout = std::chrono::seconds(seconds);
  opts.maxBody = 0;  // the answer's body is not read
  auto r = httpclient::PostJson(url, std::move(*body), {}, opts);
  if (!r) {
    // The client's error texts name at most the host, never the URL's user
    // part or query.
    comm::LogWarn(kModule, "POST failed: " + r.error().message);
    return;
  }
  // Only 200 passes silently; other success codes such as 204 are logged too. Nothing is sent
  // again.
  if (r->status != 200) comm::LogWarn(kModule, "POST returned: " + r->StatusLine());
}

}  // namespace

comm::Any ToAny(const MessageNotify& n) {
  return comm::Any::Record({{"from_uid", n.from_uid},
                            {"to_uid", n.to_uid},
                            {"group_gid", n.group_gid},
                            {"timestamp", comm::Any::I64(n.timestamp)}});
}

// Sends in the calling thread, which waits for the answer or the timeout.
void MessageHook::NotifyMessage(uint32_t fromUID, uint32_t toUID, uint32_t groupGID) const {
  if (!url_.empty()) Post(url_, fromUID, toUID, groupGID);
}

// The job carries its own copy of the URL, so it still works if Init has replaced this hook by the
// time it runs. True means that the pool took the job, not that the notice arrived.
bool MessageHook::QueueMessage(uint32_t fromUID, uint32_t toUID, uint32_t groupGID) const {
  if (url_.empty()) return false;
  // A lost notice loses no stored data: a full queue drops it.
  return jobs_->Submit([url = url_, fromUID, toUID, groupGID] { Post(url, fromUID, toUID, groupGID); },
                       comm::WhenFull::kDrop);
}

void Init() {
  std::string url = config::WebhookMessageURL();
  if (url.empty()) {
    gHook.reset();
    return;
  }
  // Kept until the process ends, like the hook that uses it.
  static comm::BackgroundPool* jobs = new comm::BackgroundPool("webhook", 4, 1000);
  // The pool is created by the first call that finds a URL and reused afterwards, so a repeated
  // Init swaps only the hook.
  gHook = std::make_unique<MessageHook>(url, *jobs);
  comm::LogInfo(kModule, "Message webhook enabled: " + RedactURL(url));
}

bool Enabled() { return gHook && gHook->Enabled(); }

void NotifyMessage(uint32_t fromUID, uint32_t toUID, uint32_t groupGID) {
  if (gHook) gHook->NotifyMessage(fromUID, toUID, groupGID);
}

bool QueueMessage(uint32_t fromUID, uint32_t toUID, uint32_t groupGID) {
  return gHook && gHook->QueueMessage(fromUID, toUID, groupGID);
}

std::string RedactURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  size_t authStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The search for "@" ends at the first slash, since a later one belongs to the path. Without a
  // slash, min turns npos into the end of the text.
  size_t authEnd = std::min(url.find('/', authStart), url.size());
  // The last "@" counts, so a user part that itself contains one is removed whole.
  size_t at = url.substr(authStart, authEnd - authStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authStart)) + std::string(url.substr(authStart + at + 1));
}

}  // namespace webhook
