/*
 * Signs users in and out, registers accounts, and puts the caller's uid on the request for later
 * handlers. The middlewares get the uid from utils::GetCurrentUID and store it as a request local
 * before they call the next handler, so code that reads that local has to run behind one of them.
 * SignIn and PageSSOLogin take the same steps in the same order: find the account, match the
 * password, check the login state, start the session, send its cookie. The first answers in JSON,
 * the second in plain text or with a redirect.
 */
#include "platform/http/middleware.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/dao/dao_tarnwick.h"
#include "tarnwick/src/ptl/ptl.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_auth.h"

namespace tarnwick::routes {
namespace {

comm::Any userBrief(const TarnwickUser& u) {
  return comm::Any::Record({{"uid", comm::Any::Uint(u.UID)}, {"name", u.Name}, {"avatar_ver", comm::Any::I64(u.AvatarVer)}});
}

Response withCookie(Response r, const platform::http::Cookie& c) {
  r.SetCookie(c);
  return r;
}

}  // namespace

Handler AuthMiddleware(Handler next) {
  return [next = std::move(next)](Request& req) {
    uint64_t uid = utils::GetCurrentUID(req);
    // A uid of 0 means nobody is signed in. The request ends here and next does not run.
    if (uid == 0) return ptl::Fail(ptl::kErrUnauthorized, 401);
    req.SetLocal(utils::kUID, uid);
    return next(req);
  };
}

platform::http::Middleware AdminAuthMiddleware() {
  return [](Request& req, const platform::http::Next& next) {
    uint64_t uid = utils::GetCurrentUID(req);
    if (uid == 0) return ptl::Fail(ptl::kErrUnauthorized, 401);
    uint64_t admin = Running()->Cfg.AdminUID;
    // uid is not 0 at this point, so an AdminUID of 0 refuses everybody. With AdminUID 7, uid 7
    // goes on and uid 8 gets 403.
    if (admin == 0 || admin != uid) return ptl::Fail(ptl::kErrForbidden, 403);
    req.SetLocal(utils::kUID, uid);
    return next(req);
  };
}

Handler PageMiddleware(Handler next) {
  return [next = std::move(next)](Request& req) {
    // Refuses nobody: a visitor without a session goes on with 0 stored under kPageUID.
    req.SetLocal(utils::kPageUID, utils::GetCurrentUID(req));
    return next(req);
  };
}

Response SignIn(Request& req) {
  std::string account, password;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Text("account", &account).Text("password", &password))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  auto deps = Running();
  auto user = deps->Users->GetByAccount(account);
  // A failed lookup and an unknown account get the same answer.
  if (!user || !*user) return ptl::Fail(ptl::kErrUserNotFound);
  // u points into user, so user has to stay in scope until the reply is built.
  const TarnwickUser& u = **user;
  if (!utils::PasswordMatches(u, password, true)) return ptl::Fail(ptl::kErrPasswordWrong);
  // Disabled, pending and deleted accounts sign in nowhere.
  if (deps->Users->AccountLoginState(u.UID) != AccountState::Allowed) return ptl::Fail(ptl::kErrForbidden, 403);
  auto token = utils::StartSession(u.UID);
  if (!token) return ptl::Fail(ptl::kErrDatabase, 500);
  comm::Any body = ptl::OK();
  body.Add("token", *token, true);
  body.Add("user", userBrief(u), true);
  return withCookie(ptl::Reply(body), utils::SessionCookie(*token));
}

Response SignOut(Request& req) {
  std::string token = utils::extractToken(req);
  // The session is deleted by the hash of the token, not by the token. A failed delete is ignored,
  // and the cookie is cleared either way.
  if (!token.empty()) (void)dao::DeleteTarnwickSession(utils::md5Hash(token));
  // htmx would follow a plain redirect inside its own request; the HX-Redirect header makes the
  // browser load the whole page instead.
  if (req.Header("HX-Request") == "true") {
    Response r = Response::Text(200, "OK");
    r.SetHeader("HX-Redirect", "/");
    return withCookie(std::move(r), utils::ClearingCookie());
  }
  return withCookie(ptl::Reply(ptl::OK()), utils::ClearingCookie());
}

Response SignUp(Request& req) {
  std::string account, name, password;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Text("account", &account).Text("name", &name).Text("password", &password))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  if (account.empty() || name.empty() || password.empty()) return ptl::Fail(ptl::kErrMissingFields);
  auto deps = Running();
  // Registration depends on this hook being set; without it nobody can sign up here.
  if (!deps->OnRegister) return ptl::Fail(ptl::kErrRegisterDisabled);
  std::string salt = utils::randString(6);
  // The password comes before the salt in the hashed text. UserPassword builds its hash in the
  // same order, so change both together.
  auto uid = deps->OnRegister(account, name, utils::md5Hash(password + salt), salt);
  if (!uid) {
    // The hook reports a taken account through this exact error text; other errors count as
    // database failures.
    if (uid.error().Text() == "account_exists") return ptl::Fail(ptl::kErrAccountExists);
    return ptl::Fail(ptl::kErrDatabase, 500);
  }
  comm::Any body = ptl::OK();
  body.Add("uid", comm::Any::Uint(*uid), true);
  return ptl::Reply(body);
}

Response AuthMe(Request& req) {
  uint64_t uid = utils::GetCurrentUID(req);
  if (uid != 0) {
    auto user = Running()->Users->GetByUID(uid);
    // A uid whose user cannot be loaded falls through to the same 401 as no uid at all.
    if (user && *user) {
      comm::Any body = ptl::OK();
      body.Add("user", userBrief(**user), true);
      return ptl::Reply(body);
    }
  }
  return ptl::Fail(ptl::kErrUnauthorized, 401);
}

Response PageSSOLogin(Request& req) {
  // The credential travels in this query: the answer must not be kept.
  auto answer = [](Response r) {
    r.SetHeader("Cache-Control", "no-store");
    return r;
  };
  const std::string target = utils::SafeRedirect(req.Query("redirect"));
  // Someone already signed in is sent on before the account and password are looked at, and no new
  // session starts.
  if (utils::PageUID(req) != 0) return answer(Response::Redirect(302, target));
  std::string account(req.Query("account")), password(req.Query("password"));
  if (account.empty() || password.empty()) return answer(Response::Text(400, "缺少登录参数"));
  auto deps = Running();
  auto user = deps->Users->GetByAccount(account);
  if (!user || !*user) return answer(Response::Text(401, "账号不存在"));
  if (!utils::PasswordMatches(**user, password, true)) return answer(Response::Text(401, "密码错误"));
  if (deps->Users->AccountLoginState((*user)->UID) != AccountState::Allowed) {
    return answer(Response::Text(403, "账号已被禁用"));
  }
  auto token = utils::StartSession((*user)->UID);
  if (!token) return answer(Response::Text(500, "会话创建失败"));
  Response r = Response::Redirect(302, target);
  r.SetCookie(utils::SessionCookie(*token));
  return answer(std::move(r));
}

}  // namespace tarnwick::routes
