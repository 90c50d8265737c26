/*
 * Checks address parsing, range matching, the choice of client address and the choice of
 * interfaces, mostly with tables of input and expected result. The proxy list is process-wide, so
 * the test that sets it starts from an empty list and empties it again at the end; it also diverts
 * the log into a pipe to count warnings. Interface choice runs on made-up interfaces first, then
 * on the real machine, where only general properties can be checked.
 */
#include "server/comm/netaddr.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "server/comm/comm_log.h"

namespace comm {
namespace {

// Ranges match addresses of their own family only; IPv4-mapped addresses
// count as IPv4.
TEST(Addresses, CIDR) {
  struct Case {
    const char* net;
    const char* addr;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are ignored
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"192.0.2.7", "192.0.2.7", true},  // no length: the one address
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.1", false},
      {"::ffff:0:0/96", "203.0.113.1", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::1", "::1", true},
  };
  for (const Case& c : cases) {
    auto net = ParseCIDR(c.net);
    auto addr = ParseIP(c.addr);
    ASSERT_TRUE(net && addr) << c.net << " " << c.addr;
    EXPECT_EQ(net->Contains(*addr), c.in) << c.net << " " << c.addr;
  }
  // 129 fits an 8-bit number but exceeds the 128 bits of IPv6. Signs, brackets, an empty length
  // and a trailing blank are refused as well, so callers must trim first.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "::/129", "x/8", "10.0.0/8",
                          "[::1]/128", "10.0.0.0/8 "}) {
    EXPECT_EQ(ParseCIDR(bad), std::nullopt) << bad;
  }
  // bits holds 104 here; the 96 bits of the mapped prefix are taken off again.
  EXPECT_EQ(ParseCIDR("10.0.0.0/8")->PrefixLen(), 8);
  EXPECT_EQ(ParseCIDR("fe80::/10")->PrefixLen(), 10);
  EXPECT_TRUE(ParseCIDR("10.1.0.0/16")->Within(*ParseCIDR("10.0.0.0/8")));
  EXPECT_TRUE(ParseCIDR("10.0.0.0/8")->Within(*ParseCIDR("10.0.0.0/8")));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/8")->Within(*ParseCIDR("10.1.0.0/16")));
  EXPECT_FALSE(ParseCIDR("::ffff:10.0.0.0/104")->Within(*ParseCIDR("10.0.0.0/8")));
}

TEST(Addresses, IPv4Form) {
  struct Row {
    const char *in, *want;
  };
  const Row rows[] = {
      {"::ffff:192.168.1.5", "192.168.1.5"}, {"192.168.1.5", "192.168.1.5"}, {"fe80::1", "fe80::1"},
      {"1.2.3.4:5678", "1.2.3.4:5678"},       {"[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]"},
      {"host:10.1.1.1", "10.1.1.1"},          {"x::ffff:10.1.1.2", "10.1.1.2"},  {"", ""},
      {"example.org", "example.org"},         {"01.2.3.4", "01.2.3.4"},
  };
  for (const Row& r : rows) EXPECT_EQ(GetIPv4FromIP(r.in), r.want) << r.in;
}

TEST(Addresses, ClientIPTrustsOnlyConfiguredProxies) {
  SetTrustedProxies("");
  EXPECT_EQ(GetClientIP(" 10.0.0.7 , 172.16.0.1", "8.8.8.8"), "8.8.8.8");
  EXPECT_EQ(GetClientIP("", "::ffff:10.1.2.3"), "10.1.2.3");

  int logPipe[2];
  // Non-blocking, so that the read below returns at once instead of hanging when nothing was
  // logged.
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC | O_NONBLOCK), 0);
  SetLogFdForTest(logPipe[1]);
  SetTrustedProxies("203.0.113.9, bogus, 10.9.0.0/16, 10.0.0.0/99");
  SetTrustedProxies("203.0.113.9, bogus, 10.9.0.0/16, 10.0.0.0/99");  // cached: no second warning
  SetLogFdForTest(-1);
  char buf[4096];
  ssize_t n = ::read(logPipe[0], buf, sizeof buf);
  ::close(logPipe[0]);
  ::close(logPipe[1]);
  std::string log(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("\"bogus\""), std::string::npos) << log;
  struct Row {
    const char *xff, *peer, *want;
  };
  const Row rows[] = {
      {" 10.0.0.7 , 172.16.0.1", "203.0.113.9", "172.16.0.1"},
      {" 10.0.0.7 , 172.16.0.1", "::ffff:203.0.113.9", "172.16.0.1"},
      {" 10.0.0.7 , 172.16.0.1", "198.51.100.1", "198.51.100.1"},  // untrusted peer
      {"1.1.1.1, 10.9.3.3", "10.9.0.1", "1.1.1.1"},                 // skips a trusted hop
      {"10.9.3.3, 10.9.4.4", "10.9.0.1", "10.9.3.3"},               // all trusted: the left-most
      {"junk", "203.0.113.9", "203.0.113.9"},
      {"1.1.1.1, junk", "203.0.113.9", "203.0.113.9"},
      {"::ffff:5.6.7.8", "203.0.113.9", "5.6.7.8"},
  };
  for (const Row& r : rows) EXPECT_EQ(GetClientIP(r.xff, r.peer), r.want) << r.xff << " via " << r.peer;

  SetTrustedProxies("203.0.113.9, 172.16.0.0/12");
  EXPECT_EQ(GetClientIP(" 10.0.0.7 , 172.16.0.1", "203.0.113.9"), "10.0.0.7");
  SetTrustedProxies("");
}

TEST(Addresses, LanAndLoopback) {
  struct Row {
    const char* ip;
    bool lan, loopback;
  };
  const Row rows[] = {
      {"172.217.0.1", false, false}, {"172.16.0.1", true, false},    {"172.31.255.255", true, false},
      {"172.32.0.1", false, false},  {"192.168.3.4", true, false},   {"192.169.0.1", false, false},
      {"169.254.1.1", true, false},  {"10.0.0.1", true, false},      {"::ffff:10.0.0.1", true, false},
      {"fe80::1", true, false},      {"fd00::2", true, false},       {"8.8.8.8", false, false},
      {"abc", false, false},         {"127.0.0.1", true, true},      {"127.9.9.9", true, true},
      {"::1", true, true},           {"::ffff:127.0.0.1", true, true}, {"2001:db8::1", false, false},
      {"", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(IsLanIP(r.ip), r.lan) << r.ip;
    EXPECT_EQ(IsLoopbackPeer(r.ip), r.loopback) << r.ip;
  }
}

TEST(Addresses, LocalIPChoice) {
  std::vector<NetInterface> ifaces = {
      {"wlan0", 5, true, {"192.168.1.20", "fe80::1"}},
      {"docker0", 3, true, {"172.17.0.1"}},
      {"Docker_gwbridge", 6, true, {"172.18.0.1"}},
      {"eth1", 4, false, {"10.0.0.9"}},  // down
      {"lo", 1, true, {"127.0.0.1", "::1"}},
      {"eth0", 2, true, {"192.0.2.2", "::ffff:198.51.100.4", "127.0.0.2", "fd00::2"}},
      {"vethab12", 7, true, {"10.1.1.1"}},
      {"loopback9", 8, true, {"10.2.2.2"}},
  };
  EXPECT_EQ(LocalIPsFrom(ifaces),
            (std::vector<std::string>{"127.0.0.1", "192.0.2.2", "198.51.100.4", "192.168.1.20"}));
  EXPECT_EQ(LocalIPsFrom({{"docker0", 3, true, {"172.17.0.1"}}, {"lo", 1, true, {"127.0.0.1"}}}),
            std::vector<std::string>{"127.0.0.1"});
}

TEST(Addresses, LocalIPs) {
  std::vector<std::string> local = GetLocalIPs();
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.front(), "127.0.0.1");
  std::vector<std::string> server = GetServerIPs();
  EXPECT_EQ(server.size() + 1, local.size());
  for (const std::string& ip : server) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_EQ(GetIPv4FromIP(ip), ip);
    EXPECT_FALSE(IsLoopbackPeer(ip));
  }
}

}  // namespace
}  // namespace comm
