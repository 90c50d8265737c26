/*
 * Issues session tokens and turns a request's token back into a user id. StartSession hands the
 * raw token to the caller but stores only its MD5 hash, so GetCurrentUID must hash the presented
 * token the same way to find the session. CallerUID and PageUID do no lookup: they read what was
 * left on the request earlier, and give 0 when nothing was.
 */
#include "tarnwick/src/utils/utils_auth.h"

#include <chrono>

#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "tarnwick/src/dao/dao_tarnwick.h"

namespace tarnwick::utils {

namespace {
// Used for both the stored session and the cookie, so the two last equally long: 30 * 86400 =
// 2592000 seconds.
constexpr int kSessionDays = 30;
}

std::string md5Hash(std::string_view text) { return platform::crypto::Md5Hex(text); }

// 16 random bytes become 32 hex characters. A failing random source throws, so no predictable
// token is ever returned.
std::string generateToken() {
  unsigned char buf[16];
  if (!platform::crypto::RandomBytes(buf, sizeof buf)) throw std::runtime_error("random source failed");
  return platform::crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// Maps each random byte onto the 62 characters: byte 200 gives index 14, "o". n must not be
// negative; 0 gives an empty string.
std::string randString(int n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string bytes(static_cast<size_t>(n), '\0');
  if (n > 0 && !platform::crypto::RandomBytes(bytes.data(), bytes.size())) {
    throw std::runtime_error("random source failed");
  }
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return bytes;
}

// The first non-empty source wins. An Authorization header ends the search even when its token is
// stale, and without the "Bearer " prefix it is taken whole.
std::string extractToken(const platform::http::Request& req) {
  std::string_view auth = req.Header("Authorization");
  if (!auth.empty()) {
    if (auth.size() >= 7 && auth.starts_with("Bearer ")) return std::string(auth.substr(7));
    return std::string(auth);
  }
  if (auto c = req.Cookie("tw_session"); !c.empty()) return std::string(c);
  if (auto c = req.Cookie("token"); !c.empty()) return std::string(c);
  return std::string(req.Query("token"));
}

uint64_t GetCurrentUID(const platform::http::Request& req) {
  std::string token = extractToken(req);
  if (token.empty()) return 0;
  const std::string hash = md5Hash(token);
  auto uid = dao::GetUIDByTarnwickToken(hash);
  if (!uid || *uid == 0) return 0;
  auto users = Running()->Users;
  if (!users) return 0;
  switch (users->AccountLoginState(*uid)) {
    case AccountState::Allowed:
      return *uid;
    case AccountState::Error:
      return 0;  // the account could not be read: anonymous this time, the session stays
    // Any other state ends the session for good, so its token no longer works even if the account
    // is allowed again.
    default:
      (void)dao::DeleteTarnwickSession(hash);
      return 0;
  }
}

// Compares MD5 of the client's form followed by the salt. ignoreCase lowers only the stored hash.
bool PasswordMatches(const TarnwickUser& user, std::string_view clientForm, bool ignoreCase) {
  std::string want = md5Hash(std::string(clientForm) + user.Salt);
  std::string have = user.Password;
  if (ignoreCase) {
    for (char& c : have)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return platform::crypto::ConstantTimeEqual(want, have);
}

Result<std::string> StartSession(uint64_t uid) {
  std::string token = generateToken();
  if (auto err = dao::CreateTarnwickSession(uid, md5Hash(token), kSessionDays)) return std::unexpected(err);
  return token;
}

platform::http::Cookie SessionCookie(const std::string& token) {
  platform::http::Cookie c;
  c.name = "tw_session";
  c.value = token;
  c.path = "/";
  c.httpOnly = true;
  c.sameSite = "Lax";
  c.maxAge = int64_t{kSessionDays} * 86400;
  return c;
}

platform::http::Cookie ClearingCookie() {
  platform::http::Cookie c;
  c.name = "tw_session";
  c.path = "/";
  c.httpOnly = true;
  c.sameSite = "Lax";
  // The epoch is long past, so the browser drops the cookie; name and path must match
  // SessionCookie's for that.
  c.expires = std::chrono::system_clock::time_point{};
  return c;
}

std::string SafeRedirect(std::string_view target) {
  if (target.empty() || target[0] != '/') return "/";
  // Browsers read "//host" and "/\host" as another site, so both become "/", while "/post/5"
  // passes.
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return "/";
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7F) return "/";
  return std::string(target);
}

uint64_t CallerUID(const platform::http::Request& req) { return req.LocalOr<uint64_t>(kUID, 0); }
uint64_t PageUID(const platform::http::Request& req) { return req.LocalOr<uint64_t>(kPageUID, 0); }

}  // namespace tarnwick::utils
