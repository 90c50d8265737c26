// Request targets on every HTTP service of a running kestrovasvr: only the
// origin form ("/a/b") and the absolute form ("http://host/a/b") reach a
// route, "*" only with OPTIONS; a target without its leading "/" is refused
// with 400 before any gate or route sees it.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/login_api.h"
#include "tests/e2e/test_server.h"

namespace {

using namespace std::chrono_literals;

TEST(RequestTargets, OnlyOriginAndAbsoluteFormsReachRoutes) {
  e2e::ServerOptions so;
  e2e::TestServer srv(so);
  ASSERT_EQ(srv.Start(), "");
  const auto& ports = srv.Ports();

  struct Service {
    const char* name;
    int port;
    std::string method;
    std::string path;  // a route that answers without a session
    std::string session;  // a route behind the console's sign-in; "" = none
  };
  const Service services[] = {
      {"Login", ports.login, "POST", "/api/v12/test", ""},
      {"Storage", ports.storage, "POST", "/api/v12/test", ""},
      {"console", ports.manager, "GET", "/api/setting/mode", "/api/database/backup_list"},
  };
  for (const auto& s : services) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(e2e::AcceptsWithin(s.port, 30s));
    e2e::LoginApi client(s.port);  // a plain HTTP/1.1 client of any port
    auto send = [&](const std::string& method, const std::string& target) {
      SCOPED_TRACE(method + " " + target);
      auto r = client.Request(method, target, "application/json", method == "POST" ? "{}" : "");
      EXPECT_TRUE(r.has_value()) << r.error();
      return r.value_or(e2e::HttpReply{});
    };
    const e2e::HttpReply origin = send(s.method, s.path);
    ASSERT_EQ(origin.status, 200) << origin.body;

    const std::string bare = s.path.substr(1);
    struct Case {
      std::string method, target;
      int status;  // 0: the route's own answer
    };
    std::vector<Case> cases = {
        {s.method, bare, 400},
        {s.method, "./" + bare, 400},
        {s.method, "%2F" + bare, 400},
        {s.method, "%2f" + bare, 400},
        {s.method, "..;/" + bare, 400},
        {s.method, "ftp://host" + s.path, 400},
        {s.method, "http://" + s.path, 400},  // "http:///..." names no host
        {"GET", "*", 400},
        {"POST", "*", 400},
        {s.method, "http://host" + s.path, 0},
        {s.method, "HTTPS://host:1" + s.path, 0},
    };
    if (!s.session.empty()) {
      const std::string sbare = s.session.substr(1);
      for (std::string target : {sbare, "./" + sbare, "%2F" + sbare, std::string("api%2Fdatabase%2Fbackup_list")}) {
        cases.push_back({"GET", target, 400});
      }
      cases.push_back({"GET", s.session, 401});
      cases.push_back({"GET", "http://host" + s.session, 401});
      cases.push_back({"GET", "/%61pi/database/backup_list", 401});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      e2e::HttpReply r = send(c.method, c.target);
      if (c.status == 0) {
        EXPECT_EQ(r.status, origin.status);
        EXPECT_EQ(r.body, origin.body);
      } else {
        EXPECT_EQ(r.status, c.status) << r.body;
      }
    }
    // "//api/..." is a valid origin form of another path: it never runs the
    // route (a session route neither), and "*" with OPTIONS names nothing.
    for (const std::string& path : {s.path, s.session}) {
      if (path.empty()) continue;
      e2e::HttpReply r = send(s.method, "/" + path);
      EXPECT_NE(r.body, origin.body);
      EXPECT_TRUE(r.status == 404 || (r.status == 200 && r.Header("Content-Type").starts_with("text/html")))
          << r.status << " " << r.body;
    }
    e2e::HttpReply star = send("OPTIONS", "*");
    EXPECT_EQ(star.status, 404);
  }
  EXPECT_EQ(srv.Stop(), "");
}

}  // namespace
