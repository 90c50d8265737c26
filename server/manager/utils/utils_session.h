// Console sessions: bearer tokens with a fixed expiry, kept in memory and in
// imdata/sessions.json so that they survive a restart.
//
// sessions.json is {"sessions": {token: {"token", "expiry"}}}, indented by
// two blanks, with RFC 3339 expiries; it holds live tokens, so it is written
// whole, atomically and with mode 0600 on every change. Using a session
// never extends it; a password change ends none; their number is not limited.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_textfmt.h"

namespace manager {

inline constexpr std::chrono::hours kSessionLifetime{24};
inline constexpr std::chrono::hours kRememberMeLifetime{24 * 30};

struct SessionData {
  std::string Token;
  comm::TimePoint Expiry;
};

class SessionStore {
 public:
  using Clock = std::function<comm::TimePoint()>;
  // Loads path (a missing, unreadable or damaged file gives no sessions),
  // keeping the entries that have not expired.
  SessionStore(std::string path, Clock now);

  // Stores the token with expiry now + lifetime, drops expired entries, then
  // saves; the error is the save's (the session stays valid in memory).
  comm::Error Add(std::string_view token, std::chrono::seconds lifetime);
  // True when the token is stored and now is not after its expiry. A stored
  // but expired token is removed (and the file saved).
  bool Validate(std::string_view token);
  // Removes the token (absent is no error) and saves.
  comm::Error Remove(std::string_view token);

 private:
  // Entries are found by the SHA-256 of their token, and the token itself is
  // then compared in constant time, so lookups reveal nothing of a token.
  using Key = platform::crypto::Digest256;
  static Key KeyOf(std::string_view token);
  comm::Error Save();

  std::string path_;
  Clock now_;
  std::shared_mutex mu_;
  std::map<Key, SessionData> sessions_;
  std::mutex saveMu_;  // one save at a time, each a whole snapshot
};

// The process's store over <imdata>/sessions.json, made on first use.
SessionStore& Sessions();
comm::Error AddSession(std::string_view token, std::chrono::seconds lifetime);
bool ValidateSession(std::string_view token);
comm::Error RemoveSession(std::string_view token);

// 32 random bytes in URL-safe Base64 with padding: 44 characters, the last "=".
std::string generateToken();

}  // namespace manager
