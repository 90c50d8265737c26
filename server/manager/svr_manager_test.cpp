#include "server/manager/svr_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/comm/safego.h"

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

}  // namespace
}  // namespace manager
