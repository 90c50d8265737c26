/*
 * Lets one request per key do the send while repeats block on the same shared entry and copy its
 * outcome. Acquire either creates the entry, which obliges the caller to Complete or Abort it, or
 * returns the existing one for Replay to wait on. The table mutex guards the map and the
 * completion queue; each entry has its own mutex and condition variable, so a waiting repeat does
 * not hold up the table.
 */
#include "server/login/utils/utils_chat_dedup.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/io/io.h"
#include "server/comm/comm_log.h"

namespace login {
namespace {

constexpr std::string_view kModule = "chat";
constexpr auto kCleanEvery = std::chrono::seconds(600);

// Whole seconds, halves away from zero, as the log shows them ("4s", "1m2s").
std::string WholeSeconds(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const int64_t ns = d.count();
  // Integer division truncates toward zero, so half a second is added with the sign of the value
  // first: 3.6 s becomes 4.1 and gives 4, 62.4 s becomes 62.9 and gives 62.
  const int64_t half = nanoseconds(seconds(1)).count() / 2;
  const int64_t s = (ns >= 0 ? ns + half : ns - half) / nanoseconds(seconds(1)).count();
  return comm::FormatDuration(seconds(s));
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Bytes are read as unsigned char; a signed char would sign-extend values from 0x80 up and alter
  // the high bits of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

dedupKey makeDedupKey(uint32_t sendUID, uint32_t clientMID, uint32_t groupGID, uint32_t recvUID,
                      std::string_view content) {
  return dedupKey{sendUID, clientMID, groupGID, recvUID, fnv1a64(content)};
}

std::size_t dedupKeyHash::operator()(const dedupKey& k) const noexcept {
  uint64_t h = k.contentHash;
  for (uint64_t v : {uint64_t{k.sendUID} << 32 | k.clientMID, uint64_t{k.groupGID} << 32 | k.recvUID}) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return static_cast<std::size_t>(h);
}

void dedupEntry::Raise(bool stored) {
  {
    std::lock_guard lock(mu_);
    // The first outcome stands: a later Raise changes neither ok nor done_. Setting done_ under
    // the mutex also publishes the ids that Complete wrote beforehand, which Replay reads without
    // a lock.
    if (done_) return;
    ok = stored;
    done_ = true;
  }
  cv_.notify_all();
}

bool dedupEntry::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return done_; });
}

bool dedupEntry::Done() {
  std::lock_guard lock(mu_);
  return done_;
}

DedupTable::DedupTable(Options opts) : opts_(std::move(opts)) {}

comm::TimePoint DedupTable::Now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }

std::pair<dedupEntryPtr, bool> DedupTable::Acquire(const dedupKey& key) {
  std::lock_guard lock(mu_);
  // Lookup and insertion share one lock, so two simultaneous sends with one key cannot both claim
  // it. A repeat returns before the eviction step and removes nothing.
  if (auto it = table_.find(key); it != table_.end()) return {it->second, false};
  if (table_.size() >= opts_.maxEntries) EvictLocked();
  auto entry = std::make_shared<dedupEntry>();
  entry->createdAt = Now();
  table_.emplace(key, entry);
  return {entry, true};
}

void DedupTable::EvictLocked() {
  while (table_.size() >= opts_.maxEntries && !completed_.empty()) {
    auto [key, weak] = std::move(completed_.front());
    completed_.pop_front();
    auto it = table_.find(key);
    // The key may since have been removed and claimed anew. Comparing entries keeps an old queue
    // item from evicting the new claim; an expired weak pointer locks to null and matches nothing.
    if (it != table_.end() && it->second == weak.lock()) table_.erase(it);
  }
}

void DedupTable::Complete(const dedupKey& key, const dedupEntryPtr& entry, uint64_t serverMID, uint32_t sendPost,
                          uint32_t recvPost) {
  entry->serverMID = serverMID;
  entry->sendPost = sendPost;
  entry->recvPost = recvPost;
  entry->Raise(true);
  std::lock_guard lock(mu_);
  if (auto it = table_.find(key); it != table_.end() && it->second == entry) completed_.emplace_back(key, entry);
}

void DedupTable::Abort(const dedupKey& key, const dedupEntryPtr& entry) {
  {
    // The key is freed before waiters wake, so a client that retries on the failure can claim it
    // afresh instead of meeting the failed entry.
    std::lock_guard lock(mu_);
    if (auto it = table_.find(key); it != table_.end() && it->second == entry) table_.erase(it);
  }
  entry->Raise(false);
}

comm::Any DedupTable::Replay(const dedupEntryPtr& entry, const dedupKey& key, int64_t action) {
  if (!entry->Wait(opts_.waitLimit)) {
    comm::LogWarn(kModule, fmt::format("幂等：重复请求等待首次处理超时 send_uid={} client_mid={} group_gid={} recv_uid={}",
                                       key.sendUID, key.clientMID, key.groupGID, key.recvUID));
    return comm::Any::Map({{"code", 500}, {"action", action}, {"error", "duplicate in progress"}});
  }
  if (!entry->ok) return comm::Any::Map({{"code", 500}, {"action", action}, {"error", "save failed"}});
  comm::LogWarn(kModule,
                fmt::format("幂等命中，已拦截重复发送: send_uid={} client_mid={} group_gid={} recv_uid={} server_mid={} "
                            "首次={} 间隔={}",
                            key.sendUID, key.clientMID, key.groupGID, key.recvUID, entry->serverMID,
                            comm::FormatPanicTime(entry->createdAt), WholeSeconds(Now() - entry->createdAt)));
  return comm::Any::Map({{"code", 200},
                         {"action", action},
                         {"server_mid", entry->serverMID},
                         {"client_mid", key.clientMID},
                         {"group_gid", key.groupGID},
                         {"send_uid", key.sendUID},
                         {"recv_uid", key.recvUID},
                         {"send_post", entry->sendPost},
                         {"recv_post", entry->recvPost}});
}

std::size_t DedupTable::CleanExpired() {
  const comm::TimePoint now = Now();
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = table_.begin(); it != table_.end();) {
    // Age counts from the claim, not from completion. Done() locks the entry while the table mutex
    // is held, so code holding an entry's mutex must not take the table's.
    if (now - it->second->createdAt >= opts_.keep && it->second->Done()) {
      it = table_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // Drop the eviction order's items whose claim is gone.
  std::erase_if(completed_, [&](const auto& item) {
    auto it = table_.find(item.first);
    return it == table_.end() || it->second != item.second.lock();
  });
  return removed;
}

std::size_t DedupTable::Size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

void DedupTable::Clear() {
  std::lock_guard lock(mu_);
  table_.clear();
  completed_.clear();
}

DedupTable& DedupTableOf() {
  static auto* table = new DedupTable();  // used until the process ends
  return *table;
}

void startDedupCleaner() {
  static std::once_flag once;
  // The function holds pointers to itself and to the timer, which keeps both alive with no other
  // owner. Each expiry posts a sweep and re-arms; a timer error ends the chain.
  std::call_once(once, [] {
    auto timer = std::make_shared<boost::asio::steady_timer>(platform::io::Context());
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [timer, tick] {
      timer->expires_after(kCleanEvery);
      timer->async_wait([timer, tick](const boost::system::error_code& ec) {
        if (ec) return;
        // The sweep walks the whole table: off the I/O threads.
        platform::io::PostWork(cleanDedupExpired);
        (*tick)();
      });
    };
    (*tick)();
  });
}

std::pair<dedupEntryPtr, bool> dedupAcquire(const dedupKey& key) {
  startDedupCleaner();
  return DedupTableOf().Acquire(key);
}

void dedupAbort(const dedupKey& key, const dedupEntryPtr& entry) { DedupTableOf().Abort(key, entry); }

comm::Any dedupReplay(const dedupEntryPtr& entry, const dedupKey& key, int64_t action) {
  return DedupTableOf().Replay(entry, key, action);
}

void cleanDedupExpired() { DedupTableOf().CleanExpired(); }

DedupClaim& DedupClaim::operator=(DedupClaim&& o) noexcept {
  if (this != &o) {
    // A claim already held here is abandoned before the new one moves in. The move constructor
    // also comes through here, with entry_ still null, so nothing is aborted then.
    if (entry_ && table_) table_->Abort(key_, entry_);
    table_ = o.table_;
    key_ = o.key_;
    entry_ = std::move(o.entry_);
    o.entry_.reset();
  }
  return *this;
}

DedupClaim::~DedupClaim() {
  if (entry_ && table_) table_->Abort(key_, entry_);
}

void DedupClaim::Complete(uint64_t serverMID, uint32_t sendPost, uint32_t recvPost) {
  if (!entry_ || !table_) return;
  table_->Complete(key_, entry_, serverMID, sendPost, recvPost);
  // Without this reset the destructor would abort the finished claim: its key would be erased and
  // a repeat would be sent as a new message.
  entry_.reset();
}

}  // namespace login
