/*
 * Keeps console statistics in two in-memory maps, each behind its own lock: display data waiting
 * for a login, and one shared tracker per online uid. A login claims the waiting data, or asks the
 * installed loader when there is none, and publishes a filled tracker; activity then refreshes it
 * and logout erases it. Counts and the online list are computed from the trackers on request. A
 * repeating timer on the platform's I/O context drops waiting data that no login claimed.
 */
#include "server/kernel/online_stats.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "platform/io/io.h"
#include "server/comm/comm_json.h"
#include "server/config/config.h"

namespace kernel {

namespace {

// Serves as both the age limit and the sweep interval, so an unclaimed entry can live for nearly
// 600 s: one that is 299 s old at a sweep stays until the next.
constexpr int64_t kPreRegisterTTL = 300;  // seconds
constexpr int64_t kActiveWindow = 120;    // seconds

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Tracker {
  uint32_t uid = 0;
  std::string name;
  uint32_t deptID = 0;
  std::string deptName;
  int64_t loginTime = 0;
  // Atomic because logins and activity write it while holding gMu only in shared mode. The address
  // is a string and needs ipMu for the same reason; the other fields are set before the tracker
  // enters the map and stay unchanged.
  std::atomic<int64_t> lastActive{0};
  mutable std::mutex ipMu;
  std::string ip;
};

struct PreRegistered {
  UserDisplayInfo info;
  int64_t time = 0;
};

// Lock order is gMu, then a tracker's ipMu; gPreMu is never held together with gMu.
std::shared_mutex gMu;
std::unordered_map<uint32_t, std::shared_ptr<Tracker>> gTrackers;
std::mutex gPreMu;
std::unordered_map<uint32_t, PreRegistered> gPre;
// Read without a lock, so it must be installed before logins run.
UserInfoLoaderFunc gLoader;

}  // namespace

comm::Any ToAny(const OnlineUserStats& s) {
  return comm::Any::Record({{"uid", s.uid},
                            {"name", s.name},
                            {"dept_id", s.dept_id},
                            {"dept_name", s.dept_name},
                            {"ip", s.ip},
                            {"online_time", comm::Any::I64(s.online_time)},
                            {"last_active", comm::Any::I64(s.last_active)},
                            {"bandwidth", comm::Any::I64(s.bandwidth)}});
}

void RegisterUserInfoLoader(UserInfoLoaderFunc fn) { gLoader = std::move(fn); }

void PreRegisterUser(uint32_t uid, std::string name, std::string deptName, uint32_t deptID) {
  std::lock_guard lock(gPreMu);
  gPre[uid] = {{std::move(name), deptID, std::move(deptName)}, NowUnix()};
}

std::string extractIP(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find("]:");
    // "[::1]:80" has its "]:" at 4, which gives the three characters "::1". Without a port the
    // brackets stay.
    if (close != std::string_view::npos && addr.find(':', close + 2) == std::string_view::npos)
      return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  size_t colon = addr.find(':');
  // Exactly one colon: host and port. More (a bare IPv6 address) or none: as is.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

void UserLogin(uint32_t uid, std::string_view remoteAddr) {
  std::optional<UserDisplayInfo> info;
  {
    std::lock_guard lock(gPreMu);
    auto it = gPre.find(uid);
    if (it != gPre.end()) {
      info = std::move(it->second.info);
      // Claimed even when a tracker already exists; the data is then dropped.
      gPre.erase(it);
    }
  }
  std::string ip = extractIP(remoteAddr);
  int64_t now = NowUnix();
  {
    std::shared_lock lock(gMu);
    auto it = gTrackers.find(uid);
    if (it != gTrackers.end()) {
      // A further connection refreshes the activity and the address only.
      it->second->lastActive = now;
      std::lock_guard ipLock(it->second->ipMu);
      it->second->ip = ip;
      return;
    }
  }
  // Runs with no lock held, so a slow load does not hold up other users.
  if (!info && gLoader) {
    auto loaded = gLoader(uid, !config::IsMarketMode());
    if (loaded) info = std::move(*loaded);
  }
  auto t = std::make_shared<Tracker>();
  t->uid = uid;
  if (info) {
    t->name = std::move(info->name);
    t->deptID = info->deptID;
    t->deptName = std::move(info->deptName);
  }
  t->loginTime = now;
  t->lastActive = now;
  t->ip = std::move(ip);
  std::unique_lock lock(gMu);
  // Two first logins of one uid can both miss the lookup above. The first insert wins, and the
  // later one refreshes that tracker instead of replacing it.
  auto [it, inserted] = gTrackers.try_emplace(uid, t);
  if (!inserted) {
    it->second->lastActive = now;
    std::lock_guard ipLock(it->second->ipMu);
    it->second->ip = t->ip;
  }
}

void UserLogout(uint32_t uid) {
  std::unique_lock lock(gMu);
  gTrackers.erase(uid);
}

void UserActive(uint32_t uid) {
  std::shared_lock lock(gMu);
  auto it = gTrackers.find(uid);
  if (it != gTrackers.end()) it->second->lastActive = NowUnix();
}

std::size_t GetUserOnlineCount() {
  std::shared_lock lock(gMu);
  return gTrackers.size();
}

std::size_t getActiveUserCount() {
  int64_t now = NowUnix();
  std::size_t n = 0;
  std::shared_lock lock(gMu);
  for (auto& [uid, t] : gTrackers) {
    // Strictly less: 119 s of silence still counts as active, 120 s does not.
    if (now - t->lastActive.load() < kActiveWindow) ++n;
  }
  return n;
}

std::vector<OnlineUserStats> GetOnlineUsers() {
  int64_t now = NowUnix();
  std::vector<OnlineUserStats> out;
  std::shared_lock lock(gMu);
  out.reserve(gTrackers.size());
  for (auto& [uid, t] : gTrackers) {
    OnlineUserStats s;
    s.uid = uid;
    s.name = t->name;
    s.dept_id = t->deptID;
    s.dept_name = t->deptName;
    {
      std::lock_guard ipLock(t->ipMu);
      s.ip = t->ip;
    }
    s.online_time = now - t->loginTime;
    s.last_active = t->lastActive.load();
    out.push_back(std::move(s));
  }
  return out;
}

void CleanupPreRegistrations(int64_t nowUnix) {
  std::lock_guard lock(gPreMu);
  std::erase_if(gPre, [&](const auto& kv) { return nowUnix - kv.second.time > kPreRegisterTTL; });
}

void initUserStats() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Loop {
      static void Arm(const std::shared_ptr<boost::asio::steady_timer>& t) {
        t->expires_after(std::chrono::seconds(kPreRegisterTTL));
        // The handler's copy of the pointer keeps the timer alive between rounds; an error ends
        // the loop and releases it.
        t->async_wait([t](const boost::system::error_code& ec) {
          if (ec) return;
          CleanupPreRegistrations(NowUnix());
          Arm(t);
        });
      }
    };
    Loop::Arm(std::make_shared<boost::asio::steady_timer>(platform::io::Context()));
  });
}

void ResetOnlineStatsForTest() {
  {
    std::unique_lock lock(gMu);
    gTrackers.clear();
  }
  std::lock_guard lock(gPreMu);
  gPre.clear();
}

}  // namespace kernel
