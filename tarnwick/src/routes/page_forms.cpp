// The forms of the pages, answered the way htmx expects: an HTML fragment
// with status 200 (also for refusals, so that htmx swaps them in), placed by
// HX-Retarget/HX-Reswap, or HX-Redirect to load another page. And the
// viewer's theme preference, kept in a cookie for the page script.
#include <fmt/format.h>

#include "platform/base/text.h"
#include "server/comm/comm_decode.h"
#include "server/comm/comm_log.h"
#include "server/comm/strconv.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/dao/dao_tarnwick.h"
#include "tarnwick/src/ptl/ptl.h"
#include "tarnwick/src/routes/page.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_auth.h"
#include "tarnwick/src/utils/utils_i18n.h"
#include "tarnwick/src/utils/utils_markdown.h"
#include "tarnwick/src/utils/utils_page.h"

namespace tarnwick::routes {
namespace {

namespace tmpl = platform::tmpl;

using platform::base::ErrorKind;

// Compared with std::string::size(), so it counts bytes, not characters: two Chinese characters of
// three UTF-8 bytes each already make 6.
constexpr size_t kMinPassword = 6;
// In seconds, as Max-Age wants it: 365 days of 86400 seconds.
constexpr int64_t kThemeCookieAge = 31536000;

// The fragment `html` for the element `target`.
Response fragment(std::string_view target, std::string html) {
  Response r = Response::Text(200, std::move(html), "text/html; charset=utf-8");
  r.SetHeader("HX-Retarget", target);
  // innerHTML replaces what is inside the target and keeps the element itself, so the next answer
  // can still find it by its id.
  r.SetHeader("HX-Reswap", "innerHTML");
  return r;
}

// A refusal of a form: the message escaped, in a span, into target.
Response htmxError(std::string_view target, std::string_view message) {
  return fragment(target, "<span>" + tmpl::EscapeHTML(message) + "</span>");
}

// htmx loads the page named in HX-Redirect instead of swapping the body in, so the "OK" is never
// shown.
Response htmxRedirect(std::string_view target) {
  Response r = Response::Text(200, "OK");
  r.SetHeader("HX-Redirect", target);
  return r;
}

// The std::string is built while the temporary form value still lives, so the result cannot point
// into freed memory. Passwords are read with formValue directly, because blanks at their ends
// count.
std::string trimmed(Request& req, std::string_view name) {
  return std::string(platform::base::TrimSpace(formValue(req, name)));
}

// Text that does not parse gives 0, the same as a literal "0", and the caller takes 0 as "no id".
uint64_t idValue(std::string_view s) {
  auto v = comm::ParseDecimal<uint64_t>(s);
  return v ? *v : 0;
}

// RFC 6265 cookie-octets: no blank, quote, comma, semicolon, backslash,
// control or non-ASCII byte can reach the Set-Cookie header.
bool cookieOctets(std::string_view s) {
  // The range 0x21 to 0x7E leaves out the blank, the control bytes, DEL and each byte of a
  // multi-byte UTF-8 character: "dark-2" passes, "my theme" stops at the blank.
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  // An empty text also ends here as true, so a caller that needs a value has to test for that
  // itself.
  return true;
}

}  // namespace

// Refusals are retargeted to #reply-error. The finished card carries no HX-Retarget from here, so
// htmx puts it where the form's own hx-target points.
Response HTMXReplyNew(Request& req) {
  constexpr std::string_view kTarget = "#reply-error";
  const uint64_t viewer = utils::PageUID(req);
  // The translated texts are shipped data, inserted as they are.
  if (viewer == 0) return fragment(kTarget, "<span>" + utils::T("signin.required") + "</span>");
  const uint64_t pid = idValue(formValue(req, "pid"));
  const std::string content = trimmed(req, "content");
  if (pid == 0 || content.empty()) return fragment(kTarget, "<span>" + utils::T("reply.empty") + "</span>");
  // Two outcomes are tested: the query failed (!post) or it ran and found no post (!*post). The
  // viewer gets the same text for both.
  auto post = dao::GetPostByID(pid);
  if (!post || !*post) return fragment(kTarget, "<span>帖子不存在</span>");
  auto rid = dao::CreateReply(pid, viewer, content, std::nullopt);
  if (!rid) return fragment(kTarget, "<span>发布失败，请重试</span>");
  // Read back because the card shows the RID and creation time of the stored row.
  auto reply = dao::GetReplyByID(*rid);
  if (!reply || !*reply) return fragment(kTarget, "<span>发布失败</span>");
  // The reply exists by now, so a failed user lookup does not stop the answer: the card is
  // rendered with an empty name and avatar version 0.
  std::string name;
  int64_t aver = 0;
  if (auto u = Running()->Users->GetByUID(viewer); u && *u) {
    name = (*u)->Name;
    aver = (*u)->AvatarVer;
  }
  // ContentHTML is rendered from the submitted text and wrapped in tmpl::Html because it already
  // is markup. IsOwner can be a constant, since the viewer has just written this reply.
  tmpl::Record item{{"RID", (*reply)->RID},
                    {"PID", pid},
                    {"ContentHTML", tmpl::Html{utils::RenderMarkdown(content)}},
                    {"AuthorUID", viewer},
                    {"AuthorName", name},
                    {"AuthorAver", aver},
                    {"CreatedAt", utils::TimeValue((*reply)->CreatedAt)},
                    {"IsOwner", true}};
  return renderPartial(req, "reply-card", tmpl::Value(std::move(item)));
}

// The steps go from account to password to login state, and a session is started only when all
// three have passed. A disabled account is therefore reported as such only to someone who gave its
// password.
Response HTMXSignIn(Request& req) {
  constexpr std::string_view kTarget = "#signin-error";
  const std::string account = trimmed(req, "account");
  const std::string password = formValue(req, "password");
  if (account.empty() || password.empty()) return htmxError(kTarget, utils::T("signin.err_default"));
  auto deps = Running();
  auto user = deps->Users->GetByAccount(account);
  if (!user || !*user) return htmxError(kTarget, utils::T("signin.err_not_found"));
  // The form sends the password as typed; the stored hash salts its client form.
  if (!utils::PasswordMatches(**user, utils::md5Hash(password), true)) {
    return htmxError(kTarget, utils::T("signin.err_wrong_password"));
  }
  if (deps->Users->AccountLoginState((*user)->UID) != AccountState::Allowed) {
    return htmxError(kTarget, utils::T("signin.err_disabled"));
  }
  auto token = utils::StartSession((*user)->UID);
  if (!token) return htmxError(kTarget, utils::T("common.error_unknown"));
  // The target comes from the request, so it goes through SafeRedirect before it becomes a header.
  Response r = htmxRedirect(utils::SafeRedirect(formValue(req, "redirect")));
  // The cookie travels on the redirect answer itself, so the page htmx loads next is already
  // requested with the session.
  r.SetCookie(utils::SessionCookie(*token));
  return r;
}

// All checks of the input come before OnRegister, so a refused form creates nothing. Success
// starts no session; the new user is sent to the sign-in page.
Response HTMXSignUp(Request& req) {
  constexpr std::string_view kTarget = "#signup-error";
  const std::string account = trimmed(req, "account");
  const std::string name = trimmed(req, "name");
  const std::string password = formValue(req, "password");
  const std::string confirm = formValue(req, "confirm_password");
  if (account.empty() || name.empty() || password.empty()) return htmxError(kTarget, utils::T("signup.err_missing"));
  if (password != confirm) return htmxError(kTarget, utils::T("signup.err_mismatch"));
  if (password.size() < kMinPassword) return htmxError(kTarget, utils::T("signup.err_short"));
  auto deps = Running();
  // The callback doubles as the switch for registration: while it is unset, sign-up is refused.
  if (!deps->OnRegister) return htmxError(kTarget, utils::T("signup.err_disabled"));
  const std::string salt = utils::randString(6);
  // The stored hash is md5(md5(password) + salt), with the inner digest as text and the salt
  // appended. HTMXUserPasswordChange builds the same form and sign-in checks against it, so a
  // change here must be made in all three.
  auto uid = deps->OnRegister(account, name, utils::md5Hash(utils::md5Hash(password) + salt), salt);
  if (!uid) {
    // The duplicate account is recognised by the exact error text "account_exists"; with another
    // wording the user would see the unknown-error message.
    if (uid.error().Text() == "account_exists") return htmxError(kTarget, utils::T("signup.err_exists"));
    return htmxError(kTarget, utils::T("common.error_unknown"));
  }
  return htmxRedirect("/signin?registered=1");
}

Response HTMXUserProfileUpdate(Request& req) {
  const std::string name = trimmed(req, "name");
  const std::string shows = trimmed(req, "shows");
  if (name.empty()) return htmxError("#profile-error", utils::T("settings.err_empty_name"));
  // UpdateProfile returns an error that tests true on failure, so the body of this if is the
  // refusal. An empty `shows` is passed on; only the name is required.
  if (auto err = Running()->Users->UpdateProfile(utils::CallerUID(req), name, shows)) {
    // A name change without the chat's name right.
    if (err.Is(ErrorKind::Invalid)) return htmxError("#profile-error", utils::T("settings.err_name_locked"));
    return htmxError("#profile-error", utils::T("common.error_unknown"));
  }
  return fragment("#profile-success", "<span>" + tmpl::EscapeHTML(utils::T("settings.profile_saved")) + "</span>");
}

Response HTMXUserPasswordChange(Request& req) {
  constexpr std::string_view kTarget = "#password-error";
  const std::string current = formValue(req, "current");
  const std::string next = formValue(req, "new_password");
  const std::string confirm = formValue(req, "confirm_password");
  if (current.empty() || next.empty() || confirm.empty()) return htmxError(kTarget, utils::T("signup.err_missing"));
  if (next != confirm) return htmxError(kTarget, utils::T("signup.err_mismatch"));
  if (next.size() < kMinPassword) return htmxError(kTarget, utils::T("signup.err_short"));
  const uint64_t uid = utils::CallerUID(req);
  auto deps = Running();
  auto user = deps->Users->GetByUID(uid);
  if (!user || !*user) return htmxError(kTarget, utils::T("common.error_unknown"));
  // The current password must match before anything is written, so an open session alone is not
  // enough to set a new one.
  if (!utils::PasswordMatches(**user, utils::md5Hash(current), true)) {
    return htmxError(kTarget, utils::T("settings.err_wrong_password"));
  }
  // A fresh salt goes with each new password, and both are handed over in one call because the
  // hash can only be checked with its own salt.
  const std::string salt = utils::randString(6);
  if (deps->Users->UpdatePassword(uid, utils::md5Hash(utils::md5Hash(next) + salt), salt)) {
    return htmxError(kTarget, utils::T("common.error_unknown"));
  }
  return fragment("#password-success", "<span>" + tmpl::EscapeHTML(utils::T("settings.password_saved")) + "</span>");
}

// Unlike the forms above, this one takes a JSON body and answers in JSON.
Response UserThemePref(Request& req) {
  std::string theme;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Text("theme", &theme))) return ptl::Reply(ptl::Base(false));
  // Slash, backslash and dot are refused so that the name cannot form a path such as "../x". The
  // test for empty is needed because cookieOctets accepts an empty text.
  const bool valid = !theme.empty() && theme.find_first_of("/\\.") == std::string::npos && cookieOctets(theme);
  if (!valid) return ptl::Fail(ptl::kErrInvalidTheme);
  platform::http::Cookie c;
  c.name = "tw_theme";
  c.value = theme;
  // With the root path the browser sends the cookie for every page, not just below this route.
  c.path = "/";
  c.maxAge = kThemeCookieAge;
  c.sameSite = "Lax";
  Response r = ptl::Reply(ptl::OK());
  r.SetCookie(c);
  return r;
}

}  // namespace tarnwick::routes
