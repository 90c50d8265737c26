/*
 * Drives one account through registration, full login and Kernel connections, reporting failures
 * as text instead of test assertions. Register and LoginFull talk over the account's HTTP
 * connection; LoginFull stores the user id, and Connect sends that id to the Kernel port, so a
 * successful full login has to come first. Opened connections stay owned by the User.
 */
#include "tests/e2e/chat_user.h"

#include <fmt/format.h>

namespace e2e {

namespace json = boost::json;

User::User(const TestServer& server, std::string account, std::string password)
    : kernelPort_(server.Ports().kernel),
      api_(server.Ports().login),
      account_(std::move(account)),
      password_(std::move(password)) {}

std::string User::Register(const std::string& nickname) {
  ApiReply r = api_.Call("register/new", {{"action", 7},
                                          {"account", account_},
                                          {"nickname", nickname},
                                          {"password", password_},
                                          {"deptid", 0}});
  if (!r.Ok()) return r.fault;
  if (r.Int("code") != 200 || r.Int("result") != 1) return "register/new answered " + json::serialize(r.json);
  return "";
}

std::string User::LoginFull(int deviceType, const std::string& clientVersion) {
  ApiReply r = api_.Call("login/full", {{"action", 11},
                                        {"account", account_},
                                        {"password", password_},
                                        {"DeviceType", deviceType},
                                        {"ClientVersion", clientVersion},
                                        {"ptlver", "13.1.3"},
                                        {"PCInfo", "e2e test client"}});
  if (!r.Ok()) return r.fault;
  if (r.asJ && r.Bool("fileMode")) {
    // A large reply lies in a reply file, compressed as the inline one would be.
    ApiReply file = api_.FetchReplyFile(r.Str("fileName"));
    if (!file.Ok()) return file.fault;
    // The size is compared before r is replaced, since fileName and fileSize stand in the inline
    // reply and not in the fetched one.
    if (file.http.body.size() != r.U64("fileSize")) {
      return fmt::format("reply file of {} bytes, fileSize {}", file.http.body.size(), r.U64("fileSize"));
    }
    // From here the fetched file takes the place of the inline reply, so one set of checks serves
    // both forms.
    r = std::move(file);
  }
  // An absent iLoginResult fails by itself: 0 means success, and a missing key must not pass for
  // it.
  if (r.Int("code") != 200 || !r.Has("iLoginResult") || r.Int("iLoginResult") != 0 || r.U64("iUserUID") == 0) {
    return "login/full answered " + json::serialize(r.json);
  }
  // uid_ and login_ change only after all checks, so a failed login keeps the values of an earlier
  // one.
  uid_ = static_cast<uint32_t>(r.U64("iUserUID"));
  login_ = std::move(r);
  return "";
}

std::string User::RegisterAndLogin() {
  if (auto err = Register(account_); !err.empty()) return err;
  return LoginFull();
}

KernelClient* User::Connect(uint8_t state, std::string* error) {
  auto fail = [&](std::string why) -> KernelClient* {
    if (error) *error = std::move(why);
    return nullptr;
  };
  auto c = KernelClient::Connect(kernelPort_);
  if (!c) return fail("Kernel connection refused");
  auto out = c->Login(1, uid_, state);
  if (!out.loggedIn) {
    return fail(out.offlineReason ? fmt::format("offline notice, reason {}", *out.offlineReason) : out.error);
  }
  // The vector holds pointers, so the client handed to the caller keeps its address when later
  // calls make the vector grow.
  conns_.push_back(std::move(c));
  return conns_.back().get();
}

}  // namespace e2e
