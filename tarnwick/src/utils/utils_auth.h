// Forum sessions: the token, its hash, where a request carries it, who the
// caller is, the password check and the session cookie.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/parse.h"
#include "platform/http/request.h"
#include "tarnwick/src/context/ctx.h"

namespace tarnwick::utils {

// Lower-case hexadecimal MD5 of the text's bytes.
std::string md5Hash(std::string_view text);
// 16 random bytes as 32 lower-case hexadecimal characters.
std::string generateToken();
// n characters of a-z, A-Z, 0-9, each the one at (random byte mod 62).
std::string randString(int n);

// The token a request carries: a non-empty Authorization header wins
// outright ("Bearer " stripped, exactly that case; any other value is the
// token itself), then cookie tw_session, cookie token, query token.
std::string extractToken(const platform::http::Request& req);
// The signed-in caller, 0 for none: the session of the token, then the
// account must still be allowed to sign in. A session of a missing,
// disabled or pending account is removed. Database errors give 0.
uint64_t GetCurrentUID(const platform::http::Request& req);

// md5Hash(clientForm + salt) against the stored hash; case-blind for
// sign-in, exact for the JSON password change.
bool PasswordMatches(const TarnwickUser& user, std::string_view clientForm, bool ignoreCase);

// A new session for uid: its token, or the write error.
Result<std::string> StartSession(uint64_t uid);
// Cookie tw_session with the token, 30 days, HttpOnly, SameSite Lax.
platform::http::Cookie SessionCookie(const std::string& token);
// The cookie that makes the browser drop tw_session.
platform::http::Cookie ClearingCookie();

// A redirect target taken from a request: a path of this site (a "/" not
// followed by "/" or "\", no control characters), else "/".
std::string SafeRedirect(std::string_view target);

// Values the guards leave for the handlers.
inline constexpr const char* kUID = "uid";
inline constexpr const char* kPageUID = "pageUID";
uint64_t CallerUID(const platform::http::Request& req);
uint64_t PageUID(const platform::http::Request& req);

}  // namespace tarnwick::utils
