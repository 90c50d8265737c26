// Console tickets: random codes that stand for something prepared for a
// short while (a backup file to download, a prepared export), kept in
// memory only, so they end with the process.
//
// A code is 16 bytes from the random source as 32 lower-case hex digits. A
// ticket is live from its issue until issue time + lifetime, inclusive. A
// one-time ticket leaves the table at its first look-up, live or not, so a
// code that two requests race for serves one of them; a reusable one serves
// any number of look-ups while it is live. Expired tickets are swept when a
// new one is issued. Values are immutable once stored: a look-up shares
// them, so a reader may keep using one (a long download) outside the lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/comm/comm_error.h"

namespace manager {

enum class TicketUse { Once, Reusable };

// 32 lower-case hex digits from 16 random bytes; an error when the random
// source fails.
comm::Result<std::string> NewTicketCode();

template <class T>
class TicketStore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // now: the store's clock (empty: the steady clock; the process's stores
  // use comm::SteadyNow).
  TicketStore(std::chrono::seconds lifetime, TicketUse use, Clock now = {})
      : lifetime_(lifetime), use_(use), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

  // Sweeps expired tickets and stores value under a new code.
  comm::Result<std::string> Issue(T value) {
    auto code = NewTicketCode();
    if (!code) return code;
    auto stored = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    const TimePoint now = now_();
    std::erase_if(tickets_, [now](const auto& t) { return t.second.expire < now; });
    tickets_[*code] = {std::move(stored), now + lifetime_};
    return code;
  }

  // The value of a live ticket, else null.
  std::shared_ptr<const T> Redeem(std::string_view code) {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(code);
    if (it == tickets_.end()) return nullptr;
    Ticket t = it->second;
    if (use_ == TicketUse::Once) tickets_.erase(it);
    if (now_() > t.expire) return nullptr;
    return t.value;
  }

  // Ends every ticket issued so far, as if its lifetime had passed (the
  // console's test routes use it instead of waiting).
  void ExpireAll() {
    std::lock_guard lock(mu_);
    const TimePoint past = now_() - std::chrono::nanoseconds(1);
    for (auto& [code, t] : tickets_) t.expire = std::min(t.expire, past);
  }

 private:
  struct Ticket {
    std::shared_ptr<const T> value;
    TimePoint expire;
  };

  const std::chrono::seconds lifetime_;
  const TicketUse use_;
  const Clock now_;
  std::mutex mu_;
  std::map<std::string, Ticket, std::less<>> tickets_;
};

// The process's one-time backup download codes: a backup file name, good
// for one download within 60 s.
inline constexpr std::chrono::seconds kDownloadCodeLifetime{60};
TicketStore<std::string>& DownloadCodes();

}  // namespace manager
