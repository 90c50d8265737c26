// Test helpers of the Login service: a private base folder (configuration,
// data tree) the process works in, a Login server on a loopback port of this
// process, and a small HTTP client. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/httpclient/httpclient.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_json.h"
#include "server/comm/safego_test_util.h"
#include "server/config/config.h"
#include "server/login/svr_login.h"

namespace login::testing {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;

// The process works in a fresh base folder: config/kestrovasvr.ini (the
// given INI text) and the data tree below it. The previous working folder
// comes back at the end.
class BaseFolder {
 public:
  explicit BaseFolder(const std::string& ini = "") {
    std::filesystem::create_directories(dir_ / "config");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Path());
    Configure(ini);
    EXPECT_FALSE(comm::EnsureAllDirs());
  }
  ~BaseFolder() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    config::ResetForTest();
  }
  // Replaces the configuration with this INI text and loads it.
  void Configure(const std::string& ini) {
    std::ofstream(dir_ / "config/kestrovasvr.ini") << ini;
    config::Load(dir_ / "config/kestrovasvr.ini");
  }
  const std::string& Path() const { return dir_.Path(); }
  std::string TempFolder() const { return comm::GetTempPath(); }

 private:
  kvtest::TempDir dir_;
  std::filesystem::path old_;
};

// StartServer on 127.0.0.1 with a free port, in a thread of this process;
// StopServer at the end.
class RunningLogin {
 public:
  RunningLogin() {
    thread_ = std::thread([] { login::StartServer("127.0.0.1:0"); });
    EXPECT_TRUE(kvtest::WaitUntil([] { return login::ListenPort() != 0; }));
    port_ = login::ListenPort();
  }
  ~RunningLogin() {
    login::StopServer();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  std::thread thread_;
  uint16_t port_ = 0;
};

struct HttpReply {
  int status = 0;
  std::string body;
  hc::Response raw;
  std::string_view Header(std::string_view name) const { return raw.Header(name); }
  // The body as a JSON value (null when it is none).
  comm::Any Json() const {
    auto v = comm::json::Decode(body, {.exactIntegers = true});
    return v ? *v : comm::Any();
  }
};

inline HttpReply Do(uint16_t port, std::string method, std::string_view path, std::string body = "",
                hc::Headers headers = {}, std::string scheme = "http") {
  hc::Request req;
  req.method = std::move(method);
  req.url = scheme + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.options.timeout = 20s;
  req.options.proxyFromEnv = false;
  req.options.verifyTls = false;  // the test's own certificate
  auto r = hc::Do(req);
  if (!r) {
    ADD_FAILURE() << req.method << " " << path << ": " << r.error().message;
    return {};
  }
  return HttpReply{r->status, r->body, *r};
}

// POST with Content-Type application/json.
inline HttpReply PostJSON(uint16_t port, std::string_view path, std::string body, hc::Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return Do(port, "POST", path, std::move(body), std::move(headers));
}

// Sends one request exactly as written (no path clean-up) with
// "Connection: close" and returns everything the server answered.
inline std::string RawRequest(uint16_t port, std::string_view method, std::string_view target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace login::testing
