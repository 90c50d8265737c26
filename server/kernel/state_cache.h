// The online-state broadcast cache: pending state changes, sent to every
// logged-in connection as one online-state list. Below 800 users online a
// change goes out at once; otherwise changes wait up to 4 s or until 100 are
// pending. Each Kernel start makes a new cache; the stop ends its timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "server/protocol/ptl_protocol.h"

namespace kernel {

inline constexpr std::size_t kImmediateBelowOnline = 800;
inline constexpr std::size_t kForceAtPending = 100;

class UserStateCache : public std::enable_shared_from_this<UserStateCache> {
 public:
  using OnlineCountFn = std::function<std::size_t()>;
  using SinkFn = std::function<void(const protocol::Frame&)>;

  // onlineCount: distinct users online; sink: sends one frame to everyone.
  UserStateCache(OnlineCountFn onlineCount, SinkFn sink, std::chrono::milliseconds period);
  ~UserStateCache();

  void Start();
  void Stop();
  void AddUserState(uint32_t uid, uint8_t state);
  // One flush: takes the pending map and sends it.
  void broadcastAndClear();
  std::size_t Pending() const;

 private:
  void ArmTick();
  void ForcedFlush();

  OnlineCountFn onlineCount_;
  SinkFn sink_;
  std::chrono::milliseconds period_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> forcePending_{false};
  std::atomic<bool> stopped_{false};
  uint64_t generation_ = 0;  // on the strand: which arming a tick belongs to
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, uint8_t> cache_;
};

// Makes a new current cache (sending to every logged-in connection) and
// starts it; stops the previous one.
void InitUserStateCache();
// Stops the current cache's timer (Kernel stop); the cache stays current.
void StopUserStateCache();
// Records a change in the current cache; nothing before the first start.
void AddUserState(uint32_t uid, uint8_t state);
std::shared_ptr<UserStateCache> CurrentStateCache();

}  // namespace kernel
