// Duplicate-send suppression. A client that got no answer to a send sends
// the same message again; every send with a client message id claims a key
// (sender, client id, group, receiver, content hash). The first request with
// a key stores and delivers the message and records the result in the claim;
// a repeat waits for it (at most 10 s) and gets the same ids instead of
// sending anything.
//
// The table is in memory only: a restart forgets every claim. Completed
// claims are kept 7 days (a cleaner runs every 10 minutes) and the table
// holds at most 1 000 000 entries: beyond that the oldest completed ones go
// first; claims still in progress are never removed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/comm/comm_json.h"
#include "server/comm/comm_textfmt.h"

namespace login {

struct dedupKey {
  uint32_t sendUID = 0;
  uint32_t clientMID = 0;
  uint32_t groupGID = 0;
  uint32_t recvUID = 0;
  uint64_t contentHash = 0;  // FNV-1a 64 of the content's bytes
  friend bool operator==(const dedupKey&, const dedupKey&) = default;
};

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(std::string_view bytes);
dedupKey makeDedupKey(uint32_t sendUID, uint32_t clientMID, uint32_t groupGID, uint32_t recvUID,
                      std::string_view content);

// One claimed key, shared by the first request and every repeat. The fields
// are written only by the claiming request before `done` is raised, and read
// by repeats only after it.
struct dedupEntry {
  comm::TimePoint createdAt;
  bool ok = false;
  uint64_t serverMID = 0;
  uint32_t sendPost = 0;
  uint32_t recvPost = 0;

  // Raised exactly once (completion or abort); wakes every waiter.
  void Raise(bool stored);
  // True once raised, waiting at most `limit`.
  bool Wait(std::chrono::milliseconds limit);
  bool Done();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};
using dedupEntryPtr = std::shared_ptr<dedupEntry>;

struct dedupKeyHash {
  std::size_t operator()(const dedupKey& k) const noexcept;
};

class DedupTable {
 public:
  struct Options {
    std::size_t maxEntries = 1'000'000;
    std::chrono::milliseconds waitLimit{10000};  // a repeat's wait for the first request
    std::chrono::seconds keep{604800};           // completed claims older than this are cleaned
    std::function<comm::TimePoint()> now;        // empty: the system clock
  };
  DedupTable() : DedupTable(Options{}) {}
  explicit DedupTable(Options opts);

  // The entry of the key and whether this call claimed it.
  std::pair<dedupEntryPtr, bool> Acquire(const dedupKey& key);
  // The claim's message is stored: records the ids and raises the entry.
  void Complete(const dedupKey& key, const dedupEntryPtr& entry, uint64_t serverMID, uint32_t sendPost,
                uint32_t recvPost);
  // The claim failed: frees the key (only while it still maps to this entry)
  // and raises the entry with ok false.
  void Abort(const dedupKey& key, const dedupEntryPtr& entry);
  // The answer to a repeat (see ProcessKernelData's reply), logged as the
  // hit or the time-out it is.
  comm::Any Replay(const dedupEntryPtr& entry, const dedupKey& key, int64_t action);
  // Removes completed claims at least `keep` old; the number removed.
  std::size_t CleanExpired();
  std::size_t Size() const;
  // Forgets every claim, as a restart does (tests).
  void Clear();

 private:
  comm::TimePoint Now() const;
  void EvictLocked();

  Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<dedupKey, dedupEntryPtr, dedupKeyHash> table_;
  // Completed claims in completion order, for eviction; items whose key no
  // longer maps to the same entry are skipped.
  std::deque<std::pair<dedupKey, std::weak_ptr<dedupEntry>>> completed_;
};

// The process's table. The first claim starts its cleaner (every 600 s, for
// the life of the process).
DedupTable& DedupTableOf();
std::pair<dedupEntryPtr, bool> dedupAcquire(const dedupKey& key);
void dedupAbort(const dedupKey& key, const dedupEntryPtr& entry);
comm::Any dedupReplay(const dedupEntryPtr& entry, const dedupKey& key, int64_t action);
void startDedupCleaner();
void cleanDedupExpired();

// A claim held by one send: abandoned when it goes out of scope without
// Complete (a failure reply or an exception before the message was stored).
class DedupClaim {
 public:
  DedupClaim() = default;
  DedupClaim(DedupTable& table, dedupKey key, dedupEntryPtr entry)
      : table_(&table), key_(key), entry_(std::move(entry)) {}
  DedupClaim(DedupClaim&& o) noexcept { *this = std::move(o); }
  DedupClaim& operator=(DedupClaim&& o) noexcept;
  ~DedupClaim();
  void Complete(uint64_t serverMID, uint32_t sendPost, uint32_t recvPost);

 private:
  DedupTable* table_ = nullptr;
  dedupKey key_;
  dedupEntryPtr entry_;
};

}  // namespace login
