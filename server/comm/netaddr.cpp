/*
 * Turns address text into one 16-byte form and matches it against ranges, which then decides who a
 * client is, what counts as local and which addresses this machine reports. Both families share
 * the byte layout, so a range carries its family and a prefix length counted over all 16 bytes.
 * The proxy list is shared state that can change at run time: a new one is built aside and swapped
 * in under a mutex, while readers keep the snapshot they took.
 */
#include "server/comm/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "server/comm/comm_log.h"
#include "server/comm/strconv.h"

namespace comm {

bool IPAddr::IsV4() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(std::begin(kPrefix), std::end(kPrefix), b.begin());
}

// Meaningful only when IsV4 holds; it prints the last four bytes without checking.
std::string IPAddr::V4Text() const { return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]); }

std::optional<IPAddr> ParseIP(std::string_view s) {
  // 45 characters is the longest IPv6 text: six full groups with their colons and a dotted IPv4
  // tail (30 + 15).
  if (s.empty() || s.size() > 45) return std::nullopt;
  std::string z(s);
  IPAddr ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    ip.b[10] = ip.b[11] = 0xFF;
    std::memcpy(ip.b.data() + 12, &v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, z.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

bool IPNet::Contains(const IPAddr& x) const {
  if (x.IsV4() != v4) return false;
  int full = bits / 8;
  if (!std::equal(ip.b.begin(), ip.b.begin() + full, x.b.begin())) return false;
  int rest = bits % 8;
  // At 128 bits full is 16, so this return also keeps the index below inside the array.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (ip.b[static_cast<size_t>(full)] & mask) == (x.b[static_cast<size_t>(full)] & mask);
}

bool IPNet::Within(const IPNet& outer) const { return v4 == outer.v4 && bits >= outer.bits && outer.Contains(ip); }

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  bool v4Text = s.substr(0, slash).find(':') == std::string_view::npos;
  int width = v4Text ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    auto n = ParseDecimal<uint8_t>(s.substr(slash + 1));
    if (!n || *n > width) return std::nullopt;
    bits = *n;
  }
  return IPNet{*ip, bits + (v4Text ? 96 : 0), v4Text};
}

namespace {

struct KnownNets {
  std::vector<IPNet> lan;
  IPNet loopback4;
  IPNet loopback6;
};

const KnownNets& Known() {
  static const KnownNets nets = [] {
    KnownNets k;
    for (const char* cidr : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                             "::1/128", "fc00::/7", "fe80::/10"}) {
      k.lan.push_back(*ParseCIDR(cidr));
    }
    k.loopback4 = *ParseCIDR("127.0.0.0/8");
    k.loopback6 = *ParseCIDR("::1/128");
    return k;
  }();
  return nets;
}

// One parsed setting. text is the setting as given, kept so that an unchanged one can be
// recognised. Neither member is altered once the object is published in gProxies.
struct TrustedProxies {
  std::string text;
  std::vector<IPNet> nets;
};
std::mutex gProxyMu;
// Starts as an empty list rather than null, so the result of Proxies() can be dereferenced before
// any setting arrives.
std::shared_ptr<const TrustedProxies> gProxies = std::make_shared<TrustedProxies>();

std::shared_ptr<const TrustedProxies> Proxies() {
  std::lock_guard lock(gProxyMu);
  return gProxies;
}

bool AnyContains(const std::vector<IPNet>& nets, const IPAddr& ip) {
  return std::any_of(nets.begin(), nets.end(), [&](const IPNet& n) { return n.Contains(ip); });
}

// The pieces are views into text, which must outlive them.
std::vector<std::string_view> SplitTrimmed(std::string_view text) {
  std::vector<std::string_view> out = platform::base::Split(text, ",");
  for (std::string_view& piece : out) piece = platform::base::TrimSpace(piece);
  return out;
}

}  // namespace

std::string GetIPv4FromIP(std::string_view text) {
  if (auto ip = ParseIP(text); ip && ip->IsV4()) return ip->V4Text();
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view tail = text.substr(colon + 1);
    if (tail.find(':') == std::string_view::npos) {
      if (auto ip = ParseIP(tail); ip && ip->IsV4()) return ip->V4Text();
    }
  }
  return std::string(text);
}

void SetTrustedProxies(std::string text) {
  if (Proxies()->text == text) return;
  auto next = std::make_shared<TrustedProxies>();
  for (std::string_view entry : SplitTrimmed(text)) {
    if (entry.empty()) continue;
    if (auto net = ParseCIDR(entry)) {
      next->nets.push_back(*net);
    } else {
      LogWarn("comm", fmt::format("trusted_proxies: ignoring invalid entry \"{}\"", entry));
    }
  }
  // Moved only now, because the entries in the loop above are views into text.
  next->text = std::move(text);
  std::lock_guard lock(gProxyMu);
  gProxies = std::move(next);
}

std::string GetClientIP(std::string_view xff, std::string_view peer) {
  auto proxies = Proxies();
  auto peerIP = ParseIP(peer);
  if (!xff.empty() && peerIP && AnyContains(proxies->nets, *peerIP)) {
    std::vector<std::string_view> hops = SplitTrimmed(xff);
    // Stands when every hop is a listed proxy.
    std::string_view chosen = hops.front();
    // Proxies append on the right, so the walk starts at the nearest hop and stops at the first
    // one not listed; what lies further left is only the sender's word. An entry that is no
    // address stops it too, and then the peer is returned.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      auto ip = ParseIP(*it);
      if (ip && AnyContains(proxies->nets, *ip)) continue;
      chosen = *it;
      break;
    }
    if (ParseIP(chosen)) return GetIPv4FromIP(chosen);
  }
  return GetIPv4FromIP(peer);
}

bool IsLanIP(std::string_view ip) {
  auto a = ParseIP(ip);
  return a && AnyContains(Known().lan, *a);
}

bool IsLoopbackPeer(std::string_view peer) {
  auto a = ParseIP(peer);
  return a && (Known().loopback4.Contains(*a) || Known().loopback6.Contains(*a));
}

std::vector<std::string> LocalIPsFrom(std::vector<NetInterface> ifaces) {
  std::vector<std::string> out = {"127.0.0.1"};
  std::stable_sort(ifaces.begin(), ifaces.end(),
                   [](const NetInterface& x, const NetInterface& y) { return x.index < y.index; });
  // Matched as prefixes of the lower-cased name, so "lo" also drops "loopback9" and "docker" drops
  // "Docker_gwbridge".
  static constexpr std::string_view kSkipped[] = {"vmnet", "veth", "docker", "br-", "virbr",
                                                  "vbox", "vmware", "virtualbox", "lo"};
  for (const NetInterface& iface : ifaces) {
    if (!iface.up) continue;
    std::string lower = iface.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::any_of(std::begin(kSkipped), std::end(kSkipped),
                    [&](std::string_view p) { return lower.starts_with(p); })) {
      continue;
    }
    for (const std::string& addr : iface.addrs) {
      auto ip = ParseIP(addr);
      if (ip && ip->IsV4() && !Known().loopback4.Contains(*ip)) out.push_back(ip->V4Text());
    }
  }
  return out;
}

std::optional<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> ifaces;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs lists an interface once per address, so entries are gathered by name; index and
    // up state come from the first.
    auto it = std::find_if(ifaces.begin(), ifaces.end(), [&](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == ifaces.end()) {
      ifaces.push_back({a->ifa_name, ::if_nametoindex(a->ifa_name), (a->ifa_flags & IFF_UP) != 0, {}});
      it = ifaces.end() - 1;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // Checked after the record is added, so an interface without addresses is still listed.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    it->addrs.push_back(text);
  }
  ::freeifaddrs(list);
  return ifaces;
}

std::vector<std::string> GetLocalIPs() {
  auto ifaces = ListInterfaces();
  if (!ifaces) return {"127.0.0.1"};
  return LocalIPsFrom(std::move(*ifaces));
}

std::vector<std::string> GetServerIPs() {
  std::vector<std::string> ips = GetLocalIPs();
  std::erase(ips, "127.0.0.1");
  return ips;
}


}  // namespace comm
