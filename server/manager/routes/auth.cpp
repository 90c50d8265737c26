// Administrator sign-in, sign-out, token checks, password change and the
// loopback sign-in.
#include "server/comm/comm_decode.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_account.h"
#include "server/manager/utils/utils_session.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

// A new session's token in the reply, or 500 when the session file could
// not be written (the session then stays valid in memory, unannounced).
Response NewSession(std::chrono::seconds lifetime, comm::Any reply) {
  std::string token = generateToken();
  if (AddSession(token, lifetime)) return ErrorReply(500, msg::kSessionFailed);
  reply.Set("status", "ok");
  reply.Set("token", token);
  return JsonReply(200, reply);
}

Response handleLogin(Request& req) {
  std::string username, password;
  bool rememberMe = false;
  if (comm::JsonRecord()
          .Text("username", &username)
          .Text("password", &password)
          .Bool("rememberMe", &rememberMe)
          .Decode(req.Body())) {
    return ErrorReply(400, msg::kInvalidRequest);
  }
  if (!CheckAdminCredentials(username, password)) return ErrorReply(401, msg::kInvalidCredentials);
  std::chrono::seconds lifetime = rememberMe ? kRememberMeLifetime : kSessionLifetime;
  return NewSession(lifetime, comm::Any::Map({{"message", msg::kLoginSuccessful}}));
}

Response handleVerify(Request& req) {
  std::string token;
  if (comm::JsonRecord().Text("token", &token).Decode(req.Body())) {
    return JsonReply(400, comm::Any::Map({{"status", "error"}, {"valid", false}}));
  }
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"valid", ValidateSession(token)}}));
}

Response handleLogout(Request& req) {
  std::string token;
  if (comm::JsonRecord().Text("token", &token).Decode(req.Body())) return ErrorReply(400, msg::kInvalidRequest);
  (void)RemoveSession(token);
  return OkMessage(msg::kLogoutSuccessful);
}

Response handleChangePassword(Request& req) {
  std::string oldPassword, newPassword;
  if (comm::JsonRecord().Text("oldPassword", &oldPassword).Text("newPassword", &newPassword).Decode(req.Body())) {
    return ErrorReply(400, msg::kInvalidRequest);
  }
  // Bytes of UTF-8, and before the old password is looked at.
  if (newPassword.size() < 6) return ErrorReply(400, msg::kPasswordTooShort);
  if (!AdminPasswordMatches(oldPassword)) return ErrorReply(401, msg::kInvalidOldPassword);
  if (SaveAuthConfig(LoadAuthConfig().first, HashAdminPassword(newPassword))) {
    return ErrorReply(500, msg::kPasswordSaveFailed);
  }
  RemoveInitialPasswordFile();
  return OkMessage(msg::kPasswordChanged);
}

// Only a request made on this machine, straight to the console, signs in
// without a password: the socket peer must be exactly 127.0.0.1 or ::1, and
// any proxy header makes it a remote request.
bool IsLocalRequest(const Request& req) {
  if (!req.Header("X-Forwarded-For").empty() || !req.Header("X-Real-IP").empty()) return false;
  const std::string& ip = req.RemoteIP();
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

Response handleLocalCheck(Request& req) {
  if (!IsLocalRequest(req)) return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"isLocal", false}}));
  return NewSession(kSessionLifetime, comm::Any::Map({{"isLocal", true}}));
}

Response handleCheckDefault(Request&) {
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"isDefaultPassword", InitialPasswordInUse()}}));
}

}  // namespace

void RegisterAuthRoutes(platform::http::Router& r) {
  PublicRoutes(r).Post("/api/auth/login", handleLogin);
  PublicRoutes(r).Post("/api/auth/verify", handleVerify);
  PublicRoutes(r).Post("/api/auth/logout", handleLogout);
  r.Post("/api/auth/change-password", handleChangePassword);
  PublicRoutes(r).Post("/api/auth/local-check", handleLocalCheck);
  r.Post("/api/auth/check-default", handleCheckDefault);
}

}  // namespace manager
