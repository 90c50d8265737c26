// A chat user driven as its client would: self-registration, the full login
// (its reply inline or fetched from the reply file it names) and any number
// of Kernel connections logged in as the user. Each user has its own kept-
// alive HTTP connection to the login port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/e2e/kernel_client.h"
#include "tests/e2e/login_api.h"
#include "tests/e2e/test_server.h"

namespace e2e {

class User {
 public:
  User(const TestServer& server, std::string account, std::string password = "Pw-2024-kv");

  // register/new with the nickname; "" when the account was created
  // (result 1), else what the service answered.
  std::string Register(const std::string& nickname);
  // login/full; "" on success (the user id is then known), else what went
  // wrong. A desktop client of a current version unless told otherwise.
  std::string LoginFull(int deviceType = 1, const std::string& clientVersion = "13.1.0");
  // Register (as the account's name) and log in.
  std::string RegisterAndLogin();
  // The success reply of the last full login (the 44 keys).
  const ApiReply& LoginReply() const { return login_; }

  // A new Kernel connection logged in as this user with that online state;
  // nullptr (and *error) when the login was not answered with a connection id.
  KernelClient* Connect(uint8_t state = 1, std::string* error = nullptr);
  // Every connection opened so far, oldest first.
  const std::vector<std::unique_ptr<KernelClient>>& Connections() const { return conns_; }

  LoginApi& Api() { return api_; }
  ApiReply Call(std::string_view route, const boost::json::object& body) { return api_.Call(route, body); }
  uint32_t Uid() const { return uid_; }
  const std::string& Account() const { return account_; }

 private:
  int kernelPort_;
  LoginApi api_;
  std::string account_;
  std::string password_;
  uint32_t uid_ = 0;
  ApiReply login_;
  std::vector<std::unique_ptr<KernelClient>> conns_;
};

}  // namespace e2e
