// A running kestrovasvr for the console's whole-process tests: its own data
// folder and ports, the console reached over loopback HTTP, sign-in with the
// generated first password, and the files the console writes.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/httpclient/httpclient.h"
#include "tests/e2e/child_process.h"

namespace e2e {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;

struct Reply {
  int status = 0;
  std::string body;
  hc::Headers headers;

  std::string_view Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
  // The body as JSON (null when it is none).
  boost::json::value Json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
  std::string Text(std::string_view key) const {
    auto v = Json();
    if (!v.is_object()) return {};
    auto* f = v.as_object().if_contains(key);
    return f && f->is_string() ? std::string(f->as_string()) : std::string();
  }
};

// Key-value lines of an INI text by section (values trimmed), for checking
// what the server wrote.
inline std::map<std::string, std::map<std::string, std::string>> ParseIni(const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::string section;
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[section][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

// One request through the project's HTTP client; a transport failure fails
// the test and gives an empty reply.
inline Reply HttpDo(std::string method, std::string url, std::string body = "", hc::Headers headers = {},
                    std::chrono::milliseconds timeout = 20s) {
  hc::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.options.timeout = timeout;
  req.options.proxyFromEnv = false;
  auto r = hc::Do(req);
  if (!r) {
    ADD_FAILURE() << req.method << " " << req.url << ": " << r.error().message;
    return {};
  }
  return Reply{r->status, r->body, r->headers};
}

class ConsoleServer {
 public:
  ConsoleServer() : ports(FreeServerPorts()) {}
  ~ConsoleServer() {
    if (child_) {
      child_->Signal(SIGKILL);
      child_->Wait(10s);
    }
  }

  // Writes the configuration (the test may change it before Start).
  void WriteConfig(const std::string& extra = "") {
    WriteServerConfig(dir.Path(), ports);
    if (!extra.empty())
      WriteFile(dir / "config/kestrovasvr.ini", ReadFile(dir / "config/kestrovasvr.ini") + extra, 0600);
  }

  // Starts the server and waits until the console answers.
  void Start() {
    if (!std::filesystem::exists(dir / "config/kestrovasvr.ini")) WriteConfig();
    ChildOptions o;
    o.argv = {program.empty() ? std::string(KV_BIN_DIR) + "/kestrovasvr" : program, "run"};
    o.cwd = dir.Path();
    o.env = env;
    child_ = std::make_unique<ChildProcess>(o);
    ASSERT_TRUE(child_->WaitForStdout("Manager URL", 20s)) << child_->Stdout() << child_->Stderr();
    WaitForConsole();
  }

  void WaitForConsole() {
    ASSERT_TRUE(AcceptsWithin(ports.manager, 5s)) << child_->Stderr();
  }

  // Stops the server with SIGTERM; its exit status.
  int Stop() {
    child_->Signal(SIGTERM);
    int code = child_->Wait(20s);
    stderrText_ = child_->Stderr();
    child_.reset();
    return code;
  }

  ChildProcess& Child() { return *child_; }
  // Everything the server logged so far.
  std::string Stderr() {
    if (!child_) return stderrText_;
    child_->Drain();
    return child_->Stderr();
  }

  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, ports.manager, path);
  }

  Reply Do(std::string method, std::string_view path, std::string body = "", hc::Headers headers = {},
           std::string_view host = "127.0.0.1") {
    if (child_) child_->Drain();
    return HttpDo(std::move(method), Url(path, host), std::move(body), std::move(headers));
  }
  Reply Get(std::string_view path, std::string_view token = "") { return Do("GET", path, "", Auth(token)); }
  Reply Post(std::string_view path, std::string body, std::string_view token = "") {
    return Do("POST", path, std::move(body), Auth(token));
  }
  static hc::Headers Auth(std::string_view token) {
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + std::string(token)}};
  }

  std::string InitialPassword() {
    std::string p = ReadFile(dir / "imdata/initial-admin-password");
    while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
    return p;
  }
  // Signs in as admin; the session token ("" on failure).
  std::string Login(std::string_view password, bool rememberMe = false) {
    Reply r = Post("/api/auth/login", fmt::format(R"({{"username":"admin","password":"{}","rememberMe":{}}})", password,
                                                  rememberMe ? "true" : "false"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Text("token");
  }
  std::string Login() { return Login(InitialPassword()); }

  std::string Ini() { return ReadFile(dir / "config/kestrovasvr.ini"); }

  TempDir dir;
  ServerPorts ports;
  std::map<std::string, std::string> env;
  std::string program;  // empty: the kestrovasvr of this build

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string stderrText_;
};

}  // namespace e2e
