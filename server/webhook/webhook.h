// The message web hook: after each stored message the server posts who wrote
// to whom and when (never the content) to an administrator's URL,
// [webhook] message_url. One request per message, no retry.
//
// The Login service hands each message to QueueMessage, which runs the post
// as one job on the "webhook" pool (4 threads, 1,000 waiting; when full the
// job is dropped, counted and warned about once a minute), so a slow
// receiver delays no message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace comm {
class Any;
class BackgroundPool;
}  // namespace comm

namespace webhook {

// The request body; keys in this order.
struct MessageNotify {
  uint32_t from_uid = 0;
  uint32_t to_uid = 0;     // 0 for a group message
  uint32_t group_gid = 0;  // 0 for a one-to-one message
  int64_t timestamp = 0;   // time of the call, Unix seconds
};
comm::Any ToAny(const MessageNotify& n);

// The hook to one URL ("" switches it off).
class MessageHook {
 public:
  // jobs: where QueueMessage runs the posts; it outlives the hook.
  MessageHook(std::string url, comm::BackgroundPool& jobs) : url_(std::move(url)), jobs_(&jobs) {}

  bool Enabled() const { return !url_.empty(); }
  // Posts one notice and returns when the call has ended. [webhook] timeout
  // (seconds, default 5; 0 or less: no limit) is read at every call. A
  // failed request or any status but 200 is logged; nothing is retried.
  void NotifyMessage(uint32_t fromUID, uint32_t toUID, uint32_t groupGID) const;
  // NotifyMessage as one job of the pool; returns at once. False when the
  // job was dropped (pool full) or the hook is off.
  bool QueueMessage(uint32_t fromUID, uint32_t toUID, uint32_t groupGID) const;

 private:
  std::string url_;
  comm::BackgroundPool* jobs_;
};

// Reads [webhook] message_url once for the life of the process and, when it
// is set, makes the "webhook" pool and logs "Message webhook enabled: " with
// the URL without its user part, query and fragment. Called once at start,
// before any message.
void Init();
// The process's hook, as Init set it (off before Init).
bool Enabled();
void NotifyMessage(uint32_t fromUID, uint32_t toUID, uint32_t groupGID);
bool QueueMessage(uint32_t fromUID, uint32_t toUID, uint32_t groupGID);

// The URL without user name, password, query and fragment, which may carry
// secrets and are never logged.
std::string RedactURL(std::string_view url);

}  // namespace webhook
