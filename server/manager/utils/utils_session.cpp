#include "server/manager/utils/utils_session.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"

namespace manager {
namespace {

bool Digits(std::string_view s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// "2006-01-02T15:04:05.999999999+08:00" (fraction optional, "Z" for UTC),
// the form sessions.json is written in.
std::optional<comm::TimePoint> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec - offset) + std::chrono::nanoseconds(nanos);
  return std::chrono::time_point_cast<comm::TimePoint::duration>(t);
}


SessionStore::Key SessionStore::KeyOf(std::string_view token) { return platform::crypto::Sha256(token); }

SessionStore::SessionStore(std::string path, Clock now) : path_(std::move(path)), now_(std::move(now)) {
  auto text = comm::ReadFile(path_);
  if (!text) return;
  auto doc = comm::json::Decode(*text);
  if (!doc) return;
  const comm::Any* all = doc->Find("sessions");
  if (!all || !all->IsObject()) return;
  const comm::TimePoint t = now_();
  for (const auto& f : all->Fields()) {
    const comm::Any* expiry = f.value.Find("expiry");
    if (!expiry || !expiry->IsString()) continue;
    auto when = ParseRFC3339(expiry->AsString());
    if (!when || *when <= t) continue;
    sessions_[KeyOf(f.key)] = SessionData{f.key, *when};
  }
}

comm::Error SessionStore::Add(std::string_view token, std::chrono::seconds lifetime) {
  {
    std::unique_lock lock(mu_);
    const comm::TimePoint t = now_();
    // Every sign-in adds a session; expired ones would otherwise pile up in
    // the file until a lookup happened to meet them.
    std::erase_if(sessions_, [t](const auto& e) { return e.second.Expiry < t; });
    sessions_[KeyOf(token)] = SessionData{std::string(token), t + lifetime};
  }
  return Save();
}

bool SessionStore::Validate(std::string_view token) {
  const Key key = KeyOf(token);
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || !platform::crypto::ConstantTimeEqual(it->second.Token, token)) return false;
    if (now_() <= it->second.Expiry) return true;
  }
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && now_() > it->second.Expiry) sessions_.erase(it);
  }
  (void)Save();
  return false;
}

comm::Error SessionStore::Remove(std::string_view token) {
  {
    std::unique_lock lock(mu_);
    sessions_.erase(KeyOf(token));
  }
  return Save();
}

comm::Error SessionStore::Save() {
  std::lock_guard saving(saveMu_);
  comm::Any all = comm::Any::Map();
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, s] : sessions_) {
      all.Set(s.Token, comm::Any::Record({{"token", s.Token}, {"expiry", comm::Any::Time(s.Expiry)}}));
    }
  }
  auto text = comm::json::EncodeIndent(comm::Any::Record({{"sessions", std::move(all)}}));
  if (!text) return text.error();
  return comm::WriteFileAtomic(path_, *text, 0600);
}

SessionStore& Sessions() {
  static SessionStore store(comm::JoinClean(comm::GetImDataPath(), "sessions.json"),
                            [] { return std::chrono::system_clock::now(); });
  return store;
}

comm::Error AddSession(std::string_view token, std::chrono::seconds lifetime) {
  return Sessions().Add(token, lifetime);
}
bool ValidateSession(std::string_view token) { return Sessions().Validate(token); }
comm::Error RemoveSession(std::string_view token) { return Sessions().Remove(token); }

std::string generateToken() {
  unsigned char buf[32];
  if (!platform::crypto::RandomBytes(buf, sizeof buf)) throw comm::Fault("random source failed");
  std::string t = platform::crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
  std::replace(t.begin(), t.end(), '+', '-');
  std::replace(t.begin(), t.end(), '/', '_');
  return t;
}

}  // namespace manager
