/*
 * Exercises the listeners on real loopback sockets, with port 0 so that the system picks a free
 * port and runs do not collide. One test covers accepted and refused address texts, with their
 * exact errors, and a port already held; the other connects clients of both families to one
 * listener and checks the normalised peer address. The machine needs IPv6 loopback for both.
 */
#include "platform/io/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "platform/io/tcp_test_util.h"

namespace platform::io {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using platform::io::testutil::PortOf;

TEST(ListenTCP, AddressForms) {
  struct Row {
    std::string addr;
    std::string err;  // empty: listens
  };
  const Row rows[] = {
      {"127.0.0.1:0", ""},
      {"[::1]:0", ""},
      {":0", ""},
      {"localhost:0", ""},
      {"6866", "listen tcp 6866: address 6866: missing port in address"},
      {":70000", "listen tcp :70000: address :70000: invalid port"},
      {":x1", "listen tcp :x1: address :x1: invalid port"},
      {"::1:0", "listen tcp ::1:0: address ::1:0: too many colons in address"},
      {"[::1:0", "listen tcp [::1:0: address [::1:0: missing ']' in address"},
  };
  for (const Row& r : rows) {
    auto fd = ListenTCP(r.addr);
    if (r.err.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(fd) << r.addr << ": " << fd.error().Text();
      if (fd) ::close(*fd);
    } else {
      ASSERT_FALSE(fd) << r.addr;
      EXPECT_EQ(fd.error().Text(), r.err);
      EXPECT_EQ(fd.error().Kind(), base::ErrorKind::Invalid) << r.addr;
    }
  }
  // The first socket stays open and listening, so a second bind to its port must fail even though
  // both set SO_REUSEADDR.
  auto held = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(held);
  std::string addr = fmt::format("127.0.0.1:{}", PortOf(*held));
  auto again = ListenTCP(addr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), fmt::format("listen tcp {}: bind: address already in use", addr));
  EXPECT_EQ(again.error().Kind(), base::ErrorKind::Unavailable);
  ::close(*held);
}

// Clients of both families on one ":port" listener; each peer is reported in
// its plain form.
TEST(PeerAddress, DualStackListenerReportsPlainIPv4) {
  asio::io_context ctx;
  tcp::acceptor acc(ctx);
  // A base::Error that tests false means success.
  ASSERT_FALSE(Listen(acc, ":0"));
  ASSERT_TRUE(acc.local_endpoint().address().is_v6());  // one socket takes both families
  const uint16_t port = acc.local_endpoint().port();
  struct Row {
    std::string client;
    std::string peer;
  };
  for (const Row& r : {Row{"127.0.0.1", "127.0.0.1"}, Row{"::1", "::1"}}) {
    tcp::socket client(ctx);
    // The kernel completes the connection from the listen backlog, so a blocking connect followed
    // by accept works on one thread.
    client.connect(tcp::endpoint(asio::ip::make_address(r.client), port));
    tcp::socket served = acc.accept();
    auto raw = served.remote_endpoint().address();
    EXPECT_EQ(PeerAddress(raw).to_string(), r.peer) << "raw " << raw.to_string();
  }
  // Conversion alone, without a socket: a mapped address is unwrapped and a genuine IPv6 one stays
  // unchanged.
  EXPECT_EQ(PeerAddress(asio::ip::make_address("::ffff:10.1.2.3")).to_string(), "10.1.2.3");
  EXPECT_EQ(PeerAddress(asio::ip::make_address("2001:db8::1")).to_string(), "2001:db8::1");
}

}  // namespace
}  // namespace platform::io
