// The push-relay client: receivers without a Kernel connection get a
// notification on their phone through an outside HTTPS relay that takes one
// JSON request per notification with a bearer key.
//
// One PushService per process (GetPushService). Push returns at once: at
// most 2000 pushes are in flight (waiting or being sent; more are dropped
// and counted, without a log line) and at most 20 are sent at once, the
// waiting ones in arrival order. Each push reads the receiver's device row,
// chooses the text by the device's settings, sends the request and clears a
// token the relay reports as no longer valid. Nothing is retried; every
// outcome is counted here and in the live statistics.
//
// Never logged: the api key, the Authorization header and whole device
// tokens (maskToken).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/comm/background_pool.h"

namespace push {

inline constexpr int64_t kMaxInFlight = 2000;
inline constexpr int kWorkers = 20;

struct PushOptions {
  // Per request; tests shorten it.
  std::chrono::milliseconds timeout{10000};
  // Certificate authorities to trust instead of the system's (tests).
  std::string caFile;
};

// The console's figures: the counts, the pushes in flight, the pushes being
// sent now and the number of send slots.
struct ServiceStats {
  int64_t total = 0, success = 0, failed = 0, dropped = 0, load = 0;
  int64_t busy = 0, slots = kWorkers;
};

class PushService {
 public:
  // Records the slot count in the live statistics. The relay endpoint and
  // key ([push] url, api_key) are read at the first send.
  explicit PushService(PushOptions opts = {});
  // Pushes still waiting are lost; those being sent finish first.
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  // Queues one push to the receiver and returns at once. The text may begin
  // with the sender's name and " : ".
  void Push(uint32_t senderUID, uint32_t recvUID, std::string text, bool mute);
  ServiceStats GetStats() const;
  // Until no push is waiting or being sent (tests).
  void WaitIdle();

 private:
  struct pushTask {
    uint32_t SenderUID = 0, RecvUID = 0;
    std::string PushText;
    bool Mute = false;
  };
  void run(const pushTask& t);
  void processPush(const pushTask& t);
  // 0 sent, 1 failed, 2 token no longer valid; and the relay's reason.
  std::pair<int, std::string> sendPush(uint32_t sender, uint32_t receiver, int badge, const std::string& token,
                                       const std::string& text, bool android, bool mute);
  void endpoint();
  void dropOne();

  const PushOptions opts_;
  std::once_flag endpointOnce_;
  std::string pushURL_, pushAPIKey_;
  std::once_flag emptyKeyLog_;
  std::atomic<int64_t> currentLoad_{0}, totalCount_{0}, successCount_{0}, failedCount_{0}, droppedCount_{0};
  std::atomic<int64_t> busy_{0};
  comm::BackgroundPool limit_;  // kWorkers threads: the send slots
};

// The process's one service, made on first use.
PushService& GetPushService();

// Device types 6 and 7 are Android; the rest iOS.
bool isAndroidDevice(int devType);
const char* platformName(bool android);
// For logs: the first 6 characters, "..." and the last 4 of a token longer
// than 12 characters; "***" otherwise.
std::string maskToken(std::string_view token);
// The text the phone shows: the message itself when the device allows a
// preview (1), else "a message arrived" in the device's language.
std::string formatPushText(std::string_view text, int8_t preview, std::string_view lang);

}  // namespace push
