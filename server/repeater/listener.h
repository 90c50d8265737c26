// The repeater's listening side: the listener and accept loop, telling
// desktops (which send their 250-byte ID block at once) from viewers (which
// wait for the version text first), the reading and parsing of the ID block,
// and the direct mode in which a viewer names a host to be connected to.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/netaddr.h"
#include "server/repeater/node.h"

namespace repeater {

// Written to a viewer to ask for its ID block.
inline constexpr std::string_view kGreetingText = "RFB 000.000\n";

// What an ID block names: an ID (idMode) or a host and port.
struct Display {
  bool idMode = false;
  std::string host;
  int64_t number = 0;
  // Offset in the block just behind the number's last digit.
  std::size_t end = 0;
};

// The text of the block up to its first NUL, trimmed of blanks, tabs, CR and
// LF. With "ID:" in it: the first run of digits behind it is the ID.
// Otherwise with a colon: the host is the text before it (possibly empty)
// and the port the first run of digits after it. Nothing when there are no
// digits, the number does not fit a signed 64-bit integer, or neither form
// applies.
std::optional<Display> ParseDisplay(std::span<const uint8_t> block);
std::optional<Display> ParseDisplay(std::string_view text);

// The pre-pair data of an ID block: behind the ID's last digit, NUL, LF, CR
// and blanks are skipped; from the first other byte the rest of the block.
std::span<const uint8_t> PrePairData(std::span<const uint8_t> block, const Display& d);

// The port of a module address ":port"; 6898 when addr is empty, does not
// begin with ':' or the rest is no decimal integer.
int64_t PortFromAddr(std::string_view addr);

// The targets direct mode may reach: a comma list of "CIDR", "CIDR:port" or
// "CIDR:lo-hi" entries, or "off". Loopback, unspecified, link-local and
// multicast addresses are reachable only through an entry whose network lies
// inside such a range, never through a wider one such as 0.0.0.0/0. This
// machine's own addresses (`own`, e.g. its LAN address, which reaches every
// service listening on all interfaces) are reachable only through an entry
// naming that one address (a /32 or /128).
class DirectPolicy {
 public:
  // Entries that do not parse are left out.
  static DirectPolicy Parse(std::string_view text);
  bool Enabled() const { return !rules_.empty(); }
  bool Allows(const boost::asio::ip::address& addr, uint16_t port,
              std::span<const boost::asio::ip::address> own) const;

 private:
  struct Rule {
    comm::IPNet net;
    uint16_t lo = 0;
    uint16_t hi = 65535;
  };
  std::vector<Rule> rules_;
};

// The default of [server] repeater_direct_allow: the display ports of any
// ordinary address.
inline constexpr std::string_view kDefaultDirectAllow = "0.0.0.0/0:5900-5999,::/0:5900-5999";

// The addresses of this machine's interfaces, up or not; nothing when the
// system cannot list them.
std::optional<std::vector<boost::asio::ip::address>> HostAddresses();

// Looks a host name up, blocking; no addresses when that fails.
using LookupFn = std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;
// The system resolver (getaddrinfo).
std::vector<boost::asio::ip::address> SystemLookup(const std::string& host);

// Direct-mode lookups under way at once; a viewer beyond them is refused.
inline constexpr int kMaxLookups = 64;

struct Options {
  Timing timing;
  DirectPolicy direct = DirectPolicy::Parse(kDefaultDirectAllow);
  // Each lookup runs on a thread of its own, so one slow name holds up no
  // other viewer; an address needs none.
  LookupFn lookup = SystemLookup;
};

class Repeater : public std::enable_shared_from_this<Repeater> {
 public:
  Repeater(int64_t port, std::shared_ptr<SessionManager> manager, Options options);
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;

  // Listens on every interface at the port, with SO_REUSEADDR so that a
  // restart is not held up by TIME_WAIT; no other port is tried. Port 0
  // takes a free one. After Stop it does nothing.
  comm::Error Start();
  // Makes Serve return and closes the listener; connections already
  // accepted carry on.
  void Stop();
  // Accepts connections until Stop.
  void Serve();

  // The port actually bound once Start has succeeded.
  int64_t Port() const { return port_.load(); }
  const std::shared_ptr<SessionManager>& Manager() const { return manager_; }

 private:
  struct Listener;
  void Accept();
  void EndServing();

  std::atomic<int64_t> port_;
  std::shared_ptr<SessionManager> manager_;
  std::shared_ptr<const Options> options_;
  std::shared_ptr<Listener> listener_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  bool stopped_ = false;
  std::promise<void> served_;
  bool servedSet_ = false;  // on the listener's strand
};

std::shared_ptr<Repeater> New(int64_t port, std::shared_ptr<SessionManager> manager, Options options = {});

}  // namespace repeater
