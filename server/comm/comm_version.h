// The program version, dotted version numbers and IP addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comm {

// The program version, set once at start-up.
void SetVersion(std::string version);
std::string GetVersion();

// The first four "."-separated parts as decimal integers; a missing or
// non-numeric part is 0, parts after the fourth are ignored.
std::array<int64_t, 4> ParseVersion(std::string_view text);

// part(a) - part(b) at the first of the four parts that differ, else 0.
int64_t CompareVersions(std::string_view a, std::string_view b);

// The dotted IPv4 form of an IPv4 or IPv4-mapped address (also when it follows
// the last ":" of the text); any other text comes back unchanged.
std::string GetIPv4FromIP(std::string_view text);

// The proxies whose X-Forwarded-For header is believed: a comma-separated list
// of IP addresses and CIDR ranges ([network] trusted_proxies). Bad entries are
// logged once and ignored. Empty (the default) trusts nobody.
void SetTrustedProxies(std::string text);

// The client address of an HTTP request. peer is the socket peer's address
// without a port. The forwarded-for header counts only when the peer is a
// trusted proxy: then the right-most entry that is not itself a trusted proxy
// (the left-most when all are), if it is an IP address. Normalised by
// GetIPv4FromIP.
std::string GetClientIP(std::string_view xff, std::string_view peer);

// Private, loopback and link-local ranges: 10/8, 172.16/12, 192.168/16,
// 127/8, 169.254/16, ::1, fc00::/7, fe80::/10 (IPv4-mapped forms unwrapped).
// Text that is not an IP address is not local.
bool IsLanIP(std::string_view ip);

// True for 127/8 and ::1 (the socket peer is this machine).
bool IsLoopbackPeer(std::string_view peer);

// "127.0.0.1" followed by the IPv4 addresses of the up, physical-looking
// interfaces, in interface order.
std::vector<std::string> GetLocalIPs();

// One network interface as the system lists it (addresses as text).
struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  std::vector<std::string> addrs;
};
// Every interface of this machine with all its addresses, up or not;
// nothing when the system cannot list them.
std::optional<std::vector<NetInterface>> ListInterfaces();
// The choice GetLocalIPs makes over a list of interfaces.
std::vector<std::string> LocalIPsFrom(std::vector<NetInterface> ifaces);
// GetLocalIPs without "127.0.0.1".
std::vector<std::string> GetServerIPs();

}  // namespace comm
