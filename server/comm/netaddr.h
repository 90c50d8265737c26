// IP addresses and CIDR ranges: parsing, matching, the client address of an
// HTTP request behind trusted proxies, LAN and loopback tests, and this
// machine's interfaces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comm {

// An address in 16-byte form; IPv4 is held IPv4-mapped (::ffff:a.b.c.d).
struct IPAddr {
  std::array<uint8_t, 16> b{};
  bool IsV4() const;
  // a.b.c.d of an IPv4 address.
  std::string V4Text() const;
  bool operator==(const IPAddr&) const = default;
};

// Dotted IPv4 or IPv6 text (no port, no brackets, no zone).
std::optional<IPAddr> ParseIP(std::string_view s);

// A range of addresses of one family.
struct IPNet {
  IPAddr ip;
  int bits = 0;     // prefix length over the 16-byte form (96 + n for IPv4)
  bool v4 = false;  // written as an IPv4 range
  // The prefix length as written: 0..32 for IPv4, 0..128 for IPv6.
  int PrefixLen() const { return v4 ? bits - 96 : bits; }
  // Whether a lies in the range; an IPv4 address (mapped ones included)
  // never lies in an IPv6 range, nor the other way round.
  bool Contains(const IPAddr& a) const;
  // Whether every address of this range lies in outer.
  bool Within(const IPNet& outer) const;
};

// "a.b.c.d/n" or "x::/n" with n a decimal prefix length that fits the family;
// without "/n" the single address. nullopt for anything else.
std::optional<IPNet> ParseCIDR(std::string_view s);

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
