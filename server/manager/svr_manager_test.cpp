#include "server/manager/svr_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/http/server.h"
#include "server/comm/safego.h"
#include "server/manager/routes/routes.h"
#include "tests/e2e/login_api.h"

namespace manager {
namespace {

using namespace std::chrono_literals;

// StartServer returns after StopServer, also when the stop came first: the
// stop sequence raises the shutdown signal before it calls StopServer, and a
// start that runs after that must not go on serving.
TEST(ManagerServer, StopEndsStartWhicheverComesFirst) {
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst);
    if (stopFirst) {
      comm::Shutdown();
      StopServer();
    }
    auto served = std::async(std::launch::async, [] { StartServer("127.0.0.1:0"); });
    if (!stopFirst) {
      std::this_thread::sleep_for(200ms);
      comm::Shutdown();
      StopServer();
    }
    bool ended = served.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) StopServer();
    served.wait();
    comm::ResetShutdownForTest();
  }
}

// Without a token, no session-only route runs, whatever form its target
// takes: a target the server refuses (400), the sign-in answer (401), or a
// path that is not the route's (the application's page or 404).
TEST(ManagerServer, SessionRoutesNeverRunWithoutToken) {
  auto router = BuildRouter(WebDist(), {});
  platform::http::Server srv(router);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
  std::thread serving([&] { srv.Serve(); });
  e2e::LoginApi client(srv.Port());  // a plain HTTP/1.1 client
  const std::string index(WebDist().Find("index.html").value_or(""));

  int checked = 0;
  for (auto [method, pattern] : router->Routes()) {
    if (!pattern.starts_with("/api/") || IsPublicRoute(method, pattern)) continue;
    if (method.empty()) method = "GET";
    // Parameters and wildcards take a plain value.
    std::string path;
    for (std::size_t i = 1; i <= pattern.size();) {
      std::size_t end = std::min(pattern.find('/', i), pattern.size());
      std::string_view seg = std::string_view(pattern).substr(i, end - i);
      bool param = seg == "*" || (!seg.empty() && (seg.front() == ':' || seg.front() == '{'));
      path += "/" + std::string(param ? "1" : seg);
      i = end + 1;
    }
    const std::string bare = path.substr(1);
    for (const std::string& target : {path, bare, "./" + bare, "%2F" + bare, "/" + path, "http://host" + path,
                                      "/%61" + path.substr(2), path + "/", "/./" + bare}) {
      SCOPED_TRACE(method + " " + target);
      auto r = client.Request(method, target, "application/json", method == "POST" ? "{}" : "");
      ASSERT_TRUE(r.has_value()) << r.error();
      bool refused = r->status == 400 || r->status == 401;
      bool notTheRoute = (r->status == 200 && r->body == index) || r->status == 404;
      EXPECT_TRUE(refused || notTheRoute) << r->status << " " << r->body;
      if (target == path || target.starts_with("http:")) {
        EXPECT_EQ(r->status, 401) << r->body;
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
  srv.Shutdown(std::chrono::seconds(5));
  serving.join();
}

}  // namespace
}  // namespace manager
