/*
 * Collects online-state changes and sends them to clients in batches. AddUserState stores the
 * change in a map under a mutex, and a periodic timer or a forced flush on the strand empties the
 * map into broadcast frames. Only the latest state per user survives until a flush. The free
 * functions at the end work on one current cache, which must be started after a shared_ptr owns
 * it.
 */
#include "server/kernel/state_cache.h"

#include <boost/asio/post.hpp>

#include "platform/io/io.h"
#include "server/kernel/ptl/ptl_imp_state.h"
#include "server/kernel/svr_kernel.h"
#include "server/kernel/user_list.h"

namespace kernel {

namespace asio = boost::asio;

UserStateCache::UserStateCache(OnlineCountFn onlineCount, SinkFn sink, std::chrono::milliseconds period)
    : onlineCount_(std::move(onlineCount)),
      sink_(std::move(sink)),
      period_(period),
      strand_(asio::make_strand(platform::io::Context().get_executor())),
      timer_(strand_) {}

UserStateCache::~UserStateCache() = default;

void UserStateCache::Start() {
  asio::post(strand_, [self = shared_from_this()] { self->ArmTick(); });
}

void UserStateCache::Stop() {
  // Set before the post, so handlers already queued see it and send nothing; the cancel is posted
  // because the timer is used on the strand only.
  stopped_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

// On the strand: (re)arms the timer a full period from now.
void UserStateCache::ArmTick() {
  if (stopped_) return;
  // Re-arming cancels the previous wait, but a handler that was already queued still runs without
  // an error. Its older number then differs from generation_, so it neither broadcasts nor starts
  // a second timer chain.
  uint64_t gen = ++generation_;
  timer_.expires_after(period_);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (ec || self->stopped_ || gen != self->generation_) return;
    self->broadcastAndClear();
    self->ArmTick();
  });
}

void UserStateCache::ForcedFlush() {
  // Cleared before the map is taken, so a change arriving from here on can post another flush;
  // cleared afterwards, a late change could be left waiting for the timer.
  forcePending_ = false;
  if (stopped_) return;
  ArmTick();
  broadcastAndClear();
}

void UserStateCache::AddUserState(uint32_t uid, uint8_t state) {
  // Read before the lock: a change may be judged against a count a moment old.
  std::size_t online = onlineCount_ ? onlineCount_() : 0;
  std::size_t pending;
  {
    std::lock_guard lock(mu_);
    cache_[uid] = state;
    pending = cache_.size();
  }
  if (online < kImmediateBelowOnline || pending >= kForceAtPending) {
    // Only the caller that turns the flag from false to true posts, so a burst of changes queues
    // one flush.
    if (!forcePending_.exchange(true)) {
      asio::post(strand_, [self = shared_from_this()] { self->ForcedFlush(); });
    }
  }
}

std::size_t UserStateCache::Pending() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

void UserStateCache::broadcastAndClear() {
  std::unordered_map<uint32_t, uint8_t> taken;
  {
    std::lock_guard lock(mu_);
    if (cache_.empty()) return;
    // Swapping empties the map while the lock is held briefly; packing and sending then run
    // without it and do not hold up AddUserState.
    taken.swap(cache_);
  }
  std::vector<ptl::UserState> entries;
  entries.reserve(taken.size());
  for (auto& [uid, state] : taken) entries.push_back({uid, state});
  for (auto& frame : ptl::PtlBroadcastState{}.PackBatch(entries)) {
    if (sink_) sink_(frame);
  }
}

namespace {
std::mutex gCurrentMu;
std::shared_ptr<UserStateCache> gCurrent;
}  // namespace

std::shared_ptr<UserStateCache> CurrentStateCache() {
  std::lock_guard lock(gCurrentMu);
  return gCurrent;
}

void InitUserStateCache() {
  auto cache = std::make_shared<UserStateCache>(
      [] { return UserList().GetOnlineUserCount(); },
      [](const protocol::Frame& frame) { UserList().SendToAll(frame, 0); }, Timings().statePeriod);
  std::shared_ptr<UserStateCache> old;
  {
    std::lock_guard lock(gCurrentMu);
    old = std::exchange(gCurrent, cache);
  }
  // The pending timer handler holds a shared_ptr to its cache, so dropping the global reference
  // alone would leave the old one ticking.
  if (old) old->Stop();
  cache->Start();
}

void StopUserStateCache() {
  if (auto c = CurrentStateCache()) c->Stop();
}

void AddUserState(uint32_t uid, uint8_t state) {
  if (auto c = CurrentStateCache()) c->AddUserState(uid, state);
}

}  // namespace kernel
