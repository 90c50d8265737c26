/*
 * Runs StartServer and StopServer against real sockets, each server on a thread of its own. The
 * tests pick a port, then check three things: stopping closes the sessions and frees the port, a
 * taken port is reported, and the module manager retries once the port is free. Standard output is
 * captured through descriptor 1, because that is where the failure line goes.
 */
#include "server/repeater/svr_repeater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <future>
#include <random>
#include <string>

#include "platform/io/io.h"
#include "server/comm/module_manager.h"
#include "server/comm/safego.h"
#include "server/repeater/repeater_test_util.h"

namespace repeater {
namespace {

using namespace repeater::testing;

// Holds a free port on every interface the way the repeater binds it. The
// port lies below the ephemeral range, so that once released it is not
// handed to another process's port-0 listener before the repeater takes it.
tcp::acceptor HoldPort() {
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    tcp::acceptor a(platform::io::Context());
    a.open(tcp::v6());
    // With v6_only off the socket claims the port for IPv4 as well as IPv6, so a port that is busy
    // on either one fails to bind and another is drawn.
    a.set_option(asio::ip::v6_only(false));
    boost::system::error_code ec;
    a.bind(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(pick(gen))), ec);
    if (ec) continue;
    a.listen();
    return a;
  }
}

// The temporary acceptor is destroyed when the expression ends, which releases the port. The
// number is therefore a candidate and not a reservation.
uint16_t FreePort() { return HoldPort().local_endpoint().port(); }

// Collects what the process writes to standard output while it lives.
class StdoutCapture {
 public:
  // Redirects descriptor 1 itself, so output from any thread is caught however it is written. The
  // file is unlinked at once and lives on until its last descriptor is closed.
  StdoutCapture() {
    char path[] = "/tmp/repeater-stdout-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(1);
    ::dup2(file_, 1);
  }
  ~StdoutCapture() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(file_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    // After dup2, file_ and descriptor 1 share one file offset. pread leaves that offset alone,
    // whereas read or lseek would move the place where the next output lands.
    for (off_t off = 0; (n = ::pread(file_, buf, sizeof buf, off)) > 0; off += n)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

std::string FailureLine(uint16_t port) {
  return fmt::format("[Repeater] Failed to start: listen tcp :{}: bind: address already in use\n", port);
}

// StartServer on its own thread, serving on a port that was free. Other
// processes on this machine pick ports too: a start that fails at once is
// tried again on another port.
std::future<void> StartOnFreePort(uint16_t& port) {
  for (;;) {
    port = FreePort();
    auto served = std::async(std::launch::async, [p = port] { StartServer(fmt::format(":{}", p)); });
    bool up = Eventually([&] { return Peer(port).Connected(); });
    // A successful connection proves just that something listens on the port. If another process
    // took it, StartServer returns quickly, and the 50 ms wait notices that.
    if (up && served.wait_for(50ms) == std::future_status::timeout) return served;
    StopServer();
    served.wait();
  }
}

TEST(StartServer, StopClosesWaitingAndPairedSessionsAndTheNextStartRebindsAtOnce) {
  uint16_t port = 0;
  auto served = StartOnFreePort(port);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      served = std::async(std::launch::async, [port] { StartServer(fmt::format(":{}", port)); });
      ASSERT_TRUE(Eventually([&] { return Peer(port).Connected(); }));
      ASSERT_EQ(served.wait_for(50ms), std::future_status::timeout) << "the port was not bound again";
    }

    // ID:1 is named by one peer and stays waiting, while ID:2 is named by two and gets paired, so
    // the stop meets both kinds of session.
    Peer waiting(port);
    ASSERT_TRUE(waiting.Send(Block("ID:1")));
    Peer desktop(port);
    ASSERT_TRUE(desktop.Send(Block("ID:2")));
    Peer viewer(port);
    ASSERT_EQ(viewer.Read(kGreetingText.size()), kGreetingText);
    ASSERT_TRUE(viewer.Send(Block("ID:2")));
    ExpectExchange(desktop, viewer, "hello desktop", "hello viewer");

    StopServer();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.Closed());
    EXPECT_TRUE(desktop.Closed());
    EXPECT_TRUE(viewer.Closed());
  }
}

TEST(StartServer, TakenPortIsReportedWithoutMovingToAnother) {
  auto holder = HoldPort();
  const uint16_t port = holder.local_endpoint().port();
  StdoutCapture out;
  auto served = std::async(std::launch::async, [port] { StartServer(fmt::format(":{}", port)); });
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(out.Text(), FailureLine(port));
}

TEST(StartServer, ModuleManagerStartsItAgainOnceThePortIsFree) {
  comm::ModuleManager modules(comm::ModuleTimings{std::chrono::milliseconds(50), 2s, 10ms});
  auto holder = HoldPort();
  const uint16_t port = holder.local_endpoint().port();
  StdoutCapture out;
  modules.RegisterModule("Repeater", StartServer, StopServer, [port] { return fmt::format(":{}", port); });
  modules.StartModule("Repeater");
  EXPECT_TRUE(Eventually([&] { return out.Text().find(FailureLine(port)) != std::string::npos; }));

  // The failure line has been seen by now, so a greeting after this point must come from a later
  // start.
  holder.close();
  EXPECT_TRUE(Eventually([&] {
    Peer viewer(port, 2s);
    return viewer.Connected() && viewer.Read(kGreetingText.size()) == kGreetingText;
  }));

  comm::Shutdown();
  StopServer();
  EXPECT_TRUE(comm::WaitForShutdown(5s));
  comm::ResetShutdownForTest();
}

}  // namespace
}  // namespace repeater
