/*
 * Turns each push into one HTTPS POST to a relay, made on a pool thread. Push raises the in-flight
 * count and submits a task; run wraps processPush, which loads the device row, picks the text,
 * calls sendPush and acts on its result code. The count falls again when the task ends or is
 * dropped. Callers and workers share the atomic counters, which are mirrored into the live
 * statistics. Endpoint and key are read once per service, so a later configuration change does not
 * reach a running one.
 */
#include "server/push/push.h"

#include <fmt/format.h>

#include "platform/httpclient/httpclient.h"
#include "server/comm/comm.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_log.h"
#include "server/comm/panic.h"
#include "server/config/config.h"
#include "server/db/dao_device.h"
#include "server/stats/stats.h"

namespace push {
namespace {

constexpr const char* kModule = "push";
// A deployment sets [push] url; the built-in endpoint is a reserved name that
// never resolves, so no key or token leaves the machine for a host nobody
// configured.
constexpr const char* kDefaultEndpoint = "https://push.kestrova.invalid/v2/push";
constexpr const char* kDefaultPushAPIKey = "";
constexpr std::size_t kMaxAnswer = 1024;

namespace httpclient = platform::httpclient;

}  // namespace

bool isAndroidDevice(int devType) { return devType == 6 || devType == 7; }

const char* platformName(bool android) { return android ? "android" : "ios"; }

std::string maskToken(std::string_view token) {
  // Ten characters are shown, so a 13-character token still hides three; at 12 or fewer nothing of
  // it appears.
  if (token.size() <= 12) return "***";
  return std::string(token.substr(0, 6)) + "..." + std::string(token.substr(token.size() - 4));
}

std::string formatPushText(std::string_view text, int8_t preview, std::string_view lang) {
  if (preview == 1) return std::string(text);
  // Matching is by substring on the lower-cased tag, so "ZH-Hant-TW" finds "zh-hant". A tag with
  // none of the listed parts, such as an empty one or a bare "zh", gets the English text.
  std::string l = comm::ToLower(lang);
  auto has = [&](std::string_view s) { return l.find(s) != std::string::npos; };
  if (has("zh-hans") || has("zh-cn")) return "您收到了一条消息";
  if (has("zh-hant") || has("zh-hk") || has("zh-tw")) return "您收到了一條消息";
  return "You've got a message";
}

PushService::PushService(PushOptions opts)
    : opts_(std::move(opts)), limit_("push", kWorkers, static_cast<std::size_t>(kMaxInFlight)) {
  stats::SetPushWorkers(kWorkers);
}

// Tasks hold a bare this, so the pool must stop before the members they use are destroyed.
PushService::~PushService() { limit_.Stop(); }

// Gives back the place Push took (2001 returns to 2000). The total is raised only in run, so
// dropped pushes are not part of it.
void PushService::dropOne() {
  stats::SetPushLoad(--currentLoad_);
  ++droppedCount_;
  stats::RecordPushDropped();
}

void PushService::Push(uint32_t senderUID, uint32_t recvUID, std::string text, bool mute) {
  // Counting first and comparing afterwards gives each caller its own number, so two callers
  // cannot both take the last place. With 2000 in flight the next one sees 2001 and is dropped.
  int64_t load = ++currentLoad_;
  stats::SetPushLoad(load);
  if (load > kMaxInFlight) {
    dropOne();
    return;
  }
  // The load bound keeps the queue below its limit, so the pool never drops.
  if (!limit_.Submit([this, t = pushTask{senderUID, recvUID, std::move(text), mute}] { run(t); },
                     comm::WhenFull::kDrop)) {
    dropOne();
  }
}

void PushService::run(const pushTask& t) {
  ++busy_;
  ++totalCount_;
  stats::RecordPushTotal();
  // Without the catch, a throw would skip the decrements below and hold its place in the load for
  // good. A push that throws before its result is counted shows up in the total alone.
  try {
    processPush(t);
  } catch (...) {
    comm::LogError(kModule, "Push panic: " + comm::CurrentPanic().message);
  }
  --busy_;
  stats::SetPushLoad(--currentLoad_);
}

void PushService::processPush(const pushTask& t) {
  auto dev = db::GetUserPushParameter(t.RecvUID);
  // Neither a success nor a failure: such a push adds only to the total and the no-device figure.
  if (!dev || dev->DevToken.empty()) {
    stats::RecordPushNoDevice();
    return;
  }
  std::string text = formatPushText(t.PushText, dev->PreviewTxt, dev->IOSLang);
  bool android = isAndroidDevice(dev->DevType);
  int badge = dev->BadgeCnt + 1;  // the stored count stays as it is
  auto [result, reason] = sendPush(t.SenderUID, t.RecvUID, badge, dev->DevToken, text, android, t.Mute);
  if (result == 2) {
    // Cleared only while the row still holds this token: one registered
    // meanwhile stays.
    if (comm::Error err = db::ClearUserPushToken(t.RecvUID, dev->DevToken)) {
      comm::LogError(kModule, fmt::format("清除失效 token 失败 uid={}: {}", t.RecvUID, err));
    } else {
      comm::LogWarn(kModule, fmt::format("推送 token 已失效，已清除 uid={} ({}) token={} reason={}", t.RecvUID,
                                         platformName(android), maskToken(dev->DevToken), reason));
    }
  }
  if (result == 0) {
    ++successCount_;
    stats::RecordPushSuccess();
  } else {
    // Result 2 counts here too, whether or not the token was cleared.
    ++failedCount_;
    stats::RecordPushFailed();
  }
}

void PushService::endpoint() {
  // Workers arriving during the first read wait for it to finish; afterwards the two strings no
  // longer change and need no lock.
  std::call_once(endpointOnce_, [this] {
    pushURL_ = comm::TrimSpace(config::GetString("push", "url"));
    if (pushURL_.empty()) pushURL_ = kDefaultEndpoint;
    pushAPIKey_ = comm::TrimSpace(config::GetString("push", "api_key"));
    if (pushAPIKey_.empty()) pushAPIKey_ = kDefaultPushAPIKey;
  });
}

std::pair<int, std::string> PushService::sendPush(uint32_t sender, uint32_t receiver, int badge,
                                                  const std::string& token, const std::string& text, bool android,
                                                  bool mute) {
  endpoint();
  if (pushAPIKey_.empty()) {
    std::call_once(emptyKeyLog_, [] {
      comm::LogWarn(kModule,
                    "推送密钥为空（http_push 的 defaultPushAPIKey，或 kestrovasvr.ini 的 [push] api_key），推送全部计为失败");
    });
    return {1, "NoAPIKey"};
  }
  // "name : message": the name goes apart, unless the text begins with the separator.
  std::string sendname, body = text;
  // Only the first separator splits: "Ann : hello : again" gives "Ann" and "hello : again". The
  // fixed texts contain none and go out with an empty name.
  if (size_t sep = text.find(" : "); sep != std::string::npos && sep > 0) {
    sendname = text.substr(0, sep);
    body = text.substr(sep + 3);
  }
  auto json = comm::json::Encode(comm::Any::Record({{"platform", platformName(android)},
                                                    {"token", token},
                                                    {"text", body},
                                                    {"sendname", sendname},
                                                    {"senduid", sender},
                                                    {"recvuid", receiver},
                                                    {"badge", badge},
                                                    {"mute", mute}}));
  if (!json) return {1, "Marshal"};

  httpclient::Options o;
  o.timeout = opts_.timeout;
  o.caFile = opts_.caFile;
  o.maxBody = kMaxAnswer;
  auto r = httpclient::PostJson(pushURL_, std::move(*json), {httpclient::BearerAuth(pushAPIKey_)}, o);
  const char* plat = platformName(android);
  if (!r) {
    // The client's error texts carry neither headers nor the URL's path or query.
    if (r.error().kind == httpclient::ErrorKind::kBadRequest) {
      comm::LogError(kModule, fmt::format("推送请求创建失败 {}->{}: {}", sender, receiver, r.error().message));
      return {1, "BadURL"};
    }
    comm::LogWarn(kModule, fmt::format("推送失败 {}->{} ({}): {}", sender, receiver, plat, r.error().message));
    return {1, "Network"};
  }
  std::string reason;
  // An answer that is not JSON, or has no string "reason", leaves the reason empty and the status
  // decides alone.
  if (auto answer = comm::json::Decode(r->body)) {
    if (const comm::Any* v = answer->Find("reason"); v && v->IsString()) reason = v->AsString();
  }
  if (r->status == 200) return {0, ""};
  // A 410 marks the token as invalid whatever the reason. A 400 can also concern the request
  // itself, so only these two reasons count against the token.
  if (r->status == 410 ||
      (r->status == 400 && (reason == "BadDeviceToken" || reason == "DeviceTokenNotForTopic"))) {
    return {2, reason};
  }
  comm::LogWarn(kModule, fmt::format("推送失败 {}->{} ({}): HTTP {} {}", sender, receiver, plat, r->status,
                                     comm::TrimSpace(r->body)));
  return {1, reason};
}

ServiceStats PushService::GetStats() const {
  // Each counter is loaded separately, so figures taken while pushes run need not add up.
  return {totalCount_.load(), successCount_.load(), failedCount_.load(), droppedCount_.load(),
          currentLoad_.load(), busy_.load(),        kWorkers};
}

void PushService::WaitIdle() { limit_.WaitIdle(); }

PushService& GetPushService() {
  static auto* service = new PushService();  // used until the process ends
  return *service;
}

}  // namespace push
