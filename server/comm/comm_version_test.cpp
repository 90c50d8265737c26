#include "server/comm/comm_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "server/comm/comm_log.h"

namespace comm {
namespace {

TEST(Versions, Compare) {
  struct Row {
    const char *a, *b;
    int64_t want;
  };
  const Row rows[] = {
      {"13.3.4", "13.3.10", -6}, {"13.3", "13.3.0.0", 0}, {"2.x.1", "2.0.1", 0}, {"1.2.3.4.5", "1.2.3.4", 0},
      {"14", "13.9.9", 1},       {"+3.1", "3.1", 0},      {" 3.1", "0.1", 0},    {"", "0.0.0.0", 0},
      {"99999999999999999999.1", "0.1", 0},  // out of range counts as 0
      {"9223372036854775807", "-9223372036854775808", -1},  // wraps instead of overflowing
  };
  for (const Row& r : rows) EXPECT_EQ(CompareVersions(r.a, r.b), r.want) << r.a << " vs " << r.b;
  EXPECT_EQ(ParseVersion("1.2.3.4.5"), (std::array<int64_t, 4>{1, 2, 3, 4}));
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
