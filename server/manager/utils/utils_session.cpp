/*
 * Holds sessions in a map guarded by mu_ and writes the whole map to the file after a change. Add,
 * Validate and Remove let go of mu_ before calling Save, which takes saveMu_ and then mu_ itself;
 * calling it with mu_ held exclusively would deadlock. The free functions pass on to one shared
 * store, while generateToken only makes a token and stores nothing.
 */
#include "server/manager/utils/utils_session.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "server/comm/comm_clock.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_json.h"

namespace manager {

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
    auto when = comm::ParseRFC3339(expiry->AsString());
    if (!when || *when <= t) continue;
    // The token comes from the entry's name in the file; its inner "token" member is not read.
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
    // Adding a token again replaces its entry, with a new expiry.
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
    // The shared lock had to be let go before taking the exclusive one, and in between another
    // thread may have removed or re-added the token, so entry and expiry are checked again.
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
  // Taken before the snapshot; otherwise an older snapshot could be written over a newer one.
  std::lock_guard saving(saveMu_);
  comm::Any all = comm::Any::Map();
  {
    // Covers the copying only, so lookups do not wait for the disk.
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
  static SessionStore store(comm::JoinClean(comm::GetImDataPath(), "sessions.json"), comm::WallNow);
  return store;
}

comm::Error AddSession(std::string_view token, std::chrono::seconds lifetime) {
  return Sessions().Add(token, lifetime);
}
bool ValidateSession(std::string_view token) { return Sessions().Validate(token); }
comm::Error RemoveSession(std::string_view token) { return Sessions().Remove(token); }

std::string generateToken() {
  unsigned char buf[32];
  // Throws rather than return a token made of unfilled bytes.
  if (!platform::crypto::RandomBytes(buf, sizeof buf)) throw comm::Fault("random source failed");
  std::string t = platform::crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
  // For example "a+b/" becomes "a-b_"; length and padding stay as they are.
  std::replace(t.begin(), t.end(), '+', '-');
  std::replace(t.begin(), t.end(), '/', '_');
  return t;
}

}  // namespace manager
