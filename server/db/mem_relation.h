// The relation snapshot: the compact binary picture of one user's world that
// a client receives at login, built anew on every call.
//
// Office mode (run_mode 0): header, departments, users, department
// memberships, the user's live groups, remarks, rights block, department
// rule, user rule. Market mode: header, then friends, groups and remarks
// (exactly four 0x00 bytes when the user has neither friend rows nor live
// groups), then the rights block. Header: organisation, sticker address, the
// user's name and signature. Every integer is little-endian, every text its
// UTF-8 bytes and 0x00, every list a u16 count (cut at 65535) and entries.
//
// Final form: the raw length as u32, then the raw bytes as one Brotli stream
// at quality 6 with the default window.
//
// The three lists every office-mode snapshot shares (departments, users,
// department memberships) are read once per directory version and kept,
// with the users' name colours every login reply carries: a statement that
// may change them (a row of vorn_dept or vorn_deptuser, a user row added or
// removed, or a user's uid, account, name, aver or namecolor) raises
// the version when it takes effect, whichever path runs it, and the next
// build reads them again, as it does once they are 30 s old (for rows changed
// outside this process).
//
// An office-mode snapshot is compressed as three segments of one stream
// (platform/brotli CompressSegment): the header, the shared lists and the
// rest. The lists' segment depends only on the lists and on the header's
// length, so it is compressed once per directory version and header length
// and joined into every stream whose header has that length. Market-mode
// snapshots are compressed whole.
//
// A database error other than a missing row fails the whole build, so a
// client gets an empty snapshot rather than one whose lists are shifted or
// wrongly empty; a missing user row gives empty texts and a missing rights
// row the one-byte block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/dao_user.h"
#include "server/db/mem_dept.h"
#include "server/protocol/ptl_protocol.h"

namespace db {

// Bytes that kept values may still take, shared by the stores of one
// directory version.
using KeptBudget = std::shared_ptr<std::atomic<int64_t>>;
inline size_t KeptBytes(const std::string& s) { return s.size(); }

// Values made once per key and kept, for the first `limit` keys and while
// the budget lasts (KeptBytes of each kept value is taken from it); for any
// other key the value is made on every call. Callers asking for one key at
// once wait for one make; a failed make is not kept.
template <class Value>
class KeptPerKey {
 public:
  using Made = comm::Result<std::shared_ptr<const Value>>;
  KeptPerKey(size_t limit, KeptBudget budget) : limit_(limit), budget_(std::move(budget)) {}

  Made Get(uint64_t key, const std::function<Made()>& make) const {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lk(mu_);
      auto it = slots_.find(key);
      if (it != slots_.end()) {
        slot = it->second;
      } else if (slots_.size() < limit_) {
        slot = std::make_shared<Slot>();
        slots_.emplace(key, slot);
      }
    }
    if (!slot) return make();
    std::lock_guard lk(slot->mu);
    if (!slot->value) {
      Made made = make();
      if (!made) return made;
      const auto n = static_cast<int64_t>(KeptBytes(**made));
      if (budget_->fetch_sub(n) < n) {
        // Over budget: handed out, not kept, and the key's place freed.
        budget_->fetch_add(n);
        std::lock_guard mlk(mu_);
        if (auto it = slots_.find(key); it != slots_.end() && it->second == slot) slots_.erase(it);
        return made;
      }
      slot->value = std::move(*made);
    }
    return slot->value;
  }

 private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<const Value> value;  // set once made
  };
  const size_t limit_;
  const KeptBudget budget_;
  mutable std::mutex mu_;
  mutable std::map<uint64_t, std::shared_ptr<Slot>> slots_;  // guarded by mu_
};

// The directory lists compressed as the middle segment of snapshot streams
// (see DirectoryLists::SegmentAt), with pieces derived from it that are kept
// as long as it is: a reply carrying the snapshot keeps its own compressed
// piece of the lists' Base64 text here.
class KeptSegment {
 public:
  // Derived pieces are kept within budget.
  KeptSegment(std::string bytes, KeptBudget budget);
  const std::string& Bytes() const { return bytes_; }
  // The piece under key: made by make the first time the key is asked for
  // and kept (for the first few keys; others are made every time). The key
  // must name everything the piece depends on besides this segment. Callers
  // asking for the same key at once wait for one make.
  comm::Result<std::shared_ptr<const std::string>> Derived(
      uint64_t key, const std::function<comm::Result<std::string>()>& make) const;

 private:
  std::string bytes_;
  KeptPerKey<std::string> pieces_;
};
inline size_t KeptBytes(const KeptSegment& s) { return s.Bytes().size(); }

class RelationCache {
 public:
  // Builds the snapshot of the configured run mode for the user. diskRights:
  // send the eight cloud-drive rights (newer clients). On error the cache
  // stays empty.
  comm::Error CreateCacheFile(uint32_t uid, bool diskRights, Conn* conn = nullptr);
  // The number of bytes held (0 until a build succeeded).
  size_t GetLength() const { return data_.size(); }
  const Bytes& Data() const { return data_; }
  // The lists' segment joined into Data() and the byte offset it starts at;
  // no segment in market mode (snapshots compressed whole).
  struct KeptPart {
    std::shared_ptr<const KeptSegment> segment;
    size_t offset = 0;
  };
  const KeptPart& Kept() const { return kept_; }
  // The rule of the department or of its nearest ancestor with one, over
  // the departments read for the list; empty when there is none.
  static std::string getDeptPermission(int64_t did, const std::vector<Dept>& depts);

 private:
  comm::Error createOfficeModeCache(uint32_t uid, bool diskRights, Conn& conn);
  comm::Error createMarketModeCache(uint32_t uid, bool diskRights, Conn& conn);
  // Compresses raw bytes into the final form; an empty input or output
  // leaves the cache as it was.
  comm::Error compressAndFinalize(const Bytes& raw, size_t rawLength);

  Bytes data_;
  KeptPart kept_;
};

RelationCache NewRelationCache();

// The shared lists as they go into the snapshot: the department list, then
// the user list and the membership list, each with its count; and the
// departments with their rules, for the rule walk.
struct DirectoryLists {
  Bytes bytes;
  std::vector<Dept> depts;
  std::vector<NameColor> nameColors;  // GetUserNameColors' rows
  uint64_t version = 0;  // the directory version they were read at
  uint64_t handle = 0;   // the handle they were read through
  std::chrono::steady_clock::time_point readAt;

  // The bytes compressed as the middle segment of a snapshot whose header
  // is offset bytes long: kept for the first few dozen offsets asked for
  // (headers differ in length only by the user's name and signature),
  // compressed anew for any other. Logins asking for the same offset at
  // once wait for one compression.
  comm::Result<std::shared_ptr<const KeptSegment>> SegmentAt(size_t offset) const;

 private:
  // Enough for the header lengths of one organisation's names, bounded for
  // any; with the pieces derived from them at most kKeptBytes.
  static constexpr size_t kKeptSegments = 48;
  static constexpr int64_t kKeptBytes = int64_t{64} << 20;
  KeptBudget budget_ = std::make_shared<std::atomic<int64_t>>(kKeptBytes);
  KeptPerKey<KeptSegment> segments_{kKeptSegments, budget_};
};
// Reads the lists from the database.
comm::Result<std::shared_ptr<DirectoryLists>> ReadDirectoryLists(Conn& conn);
// The lists of the current directory version: kept ones, or read anew (one
// reader at a time; the others wait for its result).
comm::Result<std::shared_ptr<const DirectoryLists>> SharedDirectoryLists(Conn& conn);
// Drops the kept lists (the tables were replaced behind the layer's back).
void ForgetDirectoryLists();
// The users' name colours of the current directory version, as
// GetUserNameColors reads them (kept with the lists); empty when they cannot
// be read.
std::vector<NameColor> KeptUserNameColors(Conn* conn = nullptr);
// Whether a statement that ran may have changed the shared lists.
bool TouchesDirectory(std::string_view sql);

// The parts of the snapshot alone.
comm::Result<Bytes> GenerateGroupListBuffer(uint32_t uid, Conn* conn = nullptr);
comm::Result<Bytes> GenerateUserListBuffer(Conn* conn = nullptr);
comm::Result<Bytes> GenerateDeptUserListBuffer(Conn* conn = nullptr);
comm::Result<Bytes> GenerateRemarkListBuffer(uint32_t uid, Conn* conn = nullptr);
comm::Result<Bytes> GenerateFriendListBuffer(uint32_t uid, Conn* conn = nullptr);
// 0x00 without a readable rights row; else 0x01 and 25 or 33 rights bytes.
Bytes GenerateUserPermissionBuffer(uint32_t uid, bool diskRights, Conn* conn = nullptr);
// The user's own rule as a text; no bytes when empty (no error) or when the
// user row is missing (not-found).
comm::Result<Bytes> GetUserVisiblePermission(uint32_t uid, Conn* conn = nullptr);
comm::Result<int64_t> GetUserCount(Conn* conn = nullptr);

// The snapshot of the configured run mode before compression, every list
// read afresh (nothing kept is used): what a client's decoder must yield.
comm::Result<Bytes> RawSnapshot(uint32_t uid, bool diskRights, Conn* conn = nullptr);

}  // namespace db
