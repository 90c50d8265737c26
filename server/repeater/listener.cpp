/*
 * Accepts TCP connections and finds out what each peer wants: one that names an ID is handed to
 * the session manager for pairing, and a viewer that names a host is connected to it if the policy
 * allows. Repeater runs the accept loop on one strand and gives each accepted socket to a
 * Handshake on a strand of its own. The handshake reads at once, greets a silent peer, completes
 * and parses the ID block, then pairs or dials, with one timer bounding the step in progress. At
 * the end the socket moves into a session. Start must succeed before Serve, which blocks until
 * Stop.
 */
#include "server/repeater/listener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/text.h"
#include "platform/io/io.h"
#include "platform/io/tcp.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/netaddr.h"
#include "server/comm/safego.h"
#include "server/comm/strconv.h"
#include "server/repeater/relay.h"

namespace repeater {

using boost::system::error_code;
namespace ip = asio::ip;

// ---- ID block ----

namespace {

// A number found by ScanNumber. The offset counts from the start of the scanned text, so callers
// that trimmed the front must add what they cut off.
struct Number {
  int64_t value = 0;
  std::size_t end = 0;  // behind the last digit
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips everything up to the first digit, then reads digits up to the first
// other character.
std::optional<Number> ScanNumber(std::string_view text, std::size_t from) {
  // A sign is skipped like any other non-digit, so "-5" reads as 5 and the result is never
  // negative.
  std::size_t i = from;
  while (i < text.size() && !IsDigit(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    int d = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // next digit 7 still passes and gives the largest int64_t, while an 8 lowers the limit to
    // 922337203685477579 and the number is refused.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return Number{v, i};
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<Display> ParseDisplay(std::span<const uint8_t> block) {
  std::string_view raw(reinterpret_cast<const char*>(block.data()), block.size());
  std::size_t b = 0;
  // Without a NUL, find gives npos and min falls back to the full block size.
  std::size_t e = std::min(raw.find('\0'), raw.size());
  while (b < e && IsTrimmed(raw[b])) ++b;
  while (e > b && IsTrimmed(raw[e - 1])) --e;
  std::string_view text = raw.substr(b, e - b);

  // "ID:" is looked for anywhere in the text and takes precedence over the host form. Once it is
  // found, missing digits fail the parse instead of falling through to the colon split.
  if (std::size_t id = text.find("ID:"); id != std::string_view::npos) {
    auto n = ScanNumber(text, id + 3);
    if (!n) return std::nullopt;
    // The scan offset is relative to the trimmed text; adding b makes it an offset in the block.
    // For "  ID:1234", b is 2 and the scan ends at 7, so end is 9, just behind the 4.
    return Display{true, "ID", n->value, b + n->end};
  }
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    auto n = ScanNumber(text, colon + 1);
    if (!n) return std::nullopt;
    return Display{false, std::string(text.substr(0, colon)), n->value, b + n->end};
  }
  return std::nullopt;
}

std::optional<Display> ParseDisplay(std::string_view text) {
  return ParseDisplay(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The result points into block and copies nothing, so it is valid only as long as the block is.
// For "ID:1234", three NULs and "abc", end is 7 and the result starts at offset 10; a block with
// only padding behind the ID gives an empty span.
std::span<const uint8_t> PrePairData(std::span<const uint8_t> block, const Display& d) {
  std::size_t i = std::min(d.end, block.size());
  while (i < block.size() && (block[i] == 0 || block[i] == '\n' || block[i] == '\r' || block[i] == ' ')) ++i;
  return block.subspan(i);
}

// Checks no port range; Repeater::Start refuses a value outside 0 to 65535.
int64_t PortFromAddr(std::string_view addr) {
  if (addr.empty() || addr.front() != ':') return kDefaultPort;
  return comm::Atoi(addr.substr(1)).value_or(kDefaultPort);
}

// ---- direct-mode targets ----

namespace {

// More than five characters cannot be a port without leading zeros and are refused before parsing.
// A value such as 70000 does not fit uint16_t.
std::optional<uint16_t> ParsePort(std::string_view s) {
  return s.size() > 5 ? std::nullopt : comm::ParseDecimal<uint16_t>(s);
}

// Where loopback, unspecified, link-local and multicast addresses live.
const std::vector<comm::IPNet>& Specials() {
  // Built once on first use, which the language makes thread-safe, and shared by all handshakes
  // afterwards.
  static const std::vector<comm::IPNet> nets = [] {
    std::vector<comm::IPNet> out;
    for (const char* cidr :
         {"127.0.0.0/8", "0.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "::1/128", "::/128", "fe80::/10", "ff00::/8"}) {
      // Dereferenced unchecked, so every literal in the list must be a valid CIDR.
      out.push_back(*comm::ParseCIDR(cidr));
    }
    return out;
  }();
  return nets;
}

// IPv4 and IPv4-mapped IPv6 addresses give the same value.
comm::IPAddr ToIPAddr(const ip::address& a) {
  comm::IPAddr out;
  if (a.is_v4()) {
    out.b[10] = out.b[11] = 0xFF;
    const auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), out.b.begin() + 12);
  } else {
    out.b = a.to_v6().to_bytes();
  }
  return out;
}

}  // namespace

DirectPolicy DirectPolicy::Parse(std::string_view text) {
  DirectPolicy p;
  // No rules means Enabled() is false, and Direct then refuses each viewer that names a host.
  if (platform::base::Trim(text, platform::base::kBlanks) == "off") return p;
  for (std::string_view piece : platform::base::Split(text, ",")) {
    std::string_view entry = platform::base::Trim(piece, platform::base::kBlanks);

    // The slash is located first because an IPv6 network has colons of its own; only a colon
    // behind the slash starts the ports. "::/0:5900-5999" splits into the network "::/0" and the
    // ports 5900 to 5999.
    std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view rest = entry.substr(slash + 1);
    std::size_t colon = rest.find(':');
    std::string_view bits = rest.substr(0, colon);

    // Keeps its default range of 0 to 65535 when the entry names no ports.
    Rule r;
    if (colon != std::string_view::npos) {
      std::string_view ports = rest.substr(colon + 1);
      std::size_t dash = ports.find('-');
      auto lo = ParsePort(ports.substr(0, dash));
      auto hi = dash == std::string_view::npos ? lo : ParsePort(ports.substr(dash + 1));
      if (!lo || !hi || *lo > *hi) continue;
      r.lo = *lo;
      r.hi = *hi;
    }
    // Cuts the entry just behind the prefix length, so that ParseCIDR does not see the ports. A
    // prefix length has at most three digits.
    auto net = bits.size() > 3 ? std::nullopt : comm::ParseCIDR(entry.substr(0, slash + 1 + bits.size()));
    if (!net) continue;
    r.net = *net;
    p.rules_.push_back(r);
  }
  return p;
}

bool DirectPolicy::Allows(const ip::address& addr, uint16_t port, std::span<const ip::address> own) const {
  const comm::IPAddr a = ToIPAddr(addr);
  auto special = std::find_if(Specials().begin(), Specials().end(), [&](const comm::IPNet& n) { return n.Contains(a); });
  // Special ranges have their own rule, which also covers the loopback
  // addresses every machine lists as its own.
  bool ownAddress = special == Specials().end() &&
                    std::any_of(own.begin(), own.end(), [&](const ip::address& o) { return ToIPAddr(o) == a; });
  for (const Rule& r : rules_) {
    if (port < r.lo || port > r.hi || !r.net.Contains(a)) continue;
    // A special address only through an entry inside its special range.
    if (special != Specials().end() && !r.net.Within(*special)) continue;
    if (ownAddress && r.net.PrefixLen() != (r.net.v4 ? 32 : 128)) continue;
    return true;
  }
  return false;
}

// Distinguishes an empty list from a failed listing, because Dial refuses every target in the
// latter case. Entries that do not parse as an address are skipped.
std::optional<std::vector<ip::address>> HostAddresses() {
  auto ifaces = comm::ListInterfaces();
  if (!ifaces) return std::nullopt;
  std::vector<ip::address> out;
  for (const auto& iface : *ifaces) {
    for (const auto& text : iface.addrs) {
      error_code ec;
      auto a = ip::make_address(text, ec);
      if (!ec) out.push_back(a);
    }
  }
  return out;
}

std::vector<ip::address> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Limits the answer to stream sockets; otherwise getaddrinfo may list the same address once per
  // socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::vector<ip::address> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type b;
      // Both sides hold the bytes in network order, so they are copied without swapping.
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      out.push_back(ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      // The scope id is kept because a link-local address cannot be connected to without its
      // interface.
      out.push_back(ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// ---- one connection, from accept to registry or relay ----

namespace {

// Lookups under way in the whole process, shared by all Repeater objects.
std::atomic<int> gLookups{0};

// Runs the lookup on a thread of its own and hands the addresses to done
// there; false when kMaxLookups are already under way. A lookup cannot be
// cancelled, so one that outlives its viewer's dial limit just ends unheard.
bool StartLookup(const LookupFn& lookup, std::string host, std::function<void(std::vector<ip::address>)> done) {
  // Takes a slot first and returns it when the limit was already reached. A separate test and
  // increment would let two threads both take the last slot.
  if (gLookups.fetch_add(1) >= kMaxLookups) {
    gLookups.fetch_sub(1);
    return false;
  }
  // Uncounted: a lookup may block past the stop wait, and nothing waits for
  // its answer at a stop.
  bool started = comm::SafeGoUncountedTask("RepeaterLookup", [lookup, host = std::move(host), done = std::move(done)] {
    std::vector<ip::address> addrs;
    try {
      addrs = lookup(host);
    } catch (...) {
      addrs.clear();  // a failed lookup, like any other
    }
    // The slot is freed before done runs, on success and on failure alike. If the thread never
    // started, this body does not run and the caller's side below gives the slot back instead.
    gLookups.fetch_sub(1);
    done(std::move(addrs));
  });
  if (!started) gLookups.fetch_sub(1);
  return started;
}

// Uses the same number of seconds for the idle time before the first probe and for the gap between
// probes. Failures are ignored, as the connection works without keepalive.
void SetKeepAlive(tcp::socket& s, int seconds) {
  error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Takes one accepted connection through detection, block reading and pairing or dialling. Its
// members are touched only on strand_, so they need no lock. Pending steps hold a shared pointer,
// which means it must be owned by a shared_ptr, and it goes away once no step is left.
class Handshake : public std::enable_shared_from_this<Handshake> {
  // Binds a step to this object's lifetime and strand.
  template <class F>
  auto Bind(F f) {
    return OnStrand(strand_, shared_from_this(), f);
  }

 public:
  Handshake(tcp::socket sock, Strand strand, std::shared_ptr<SessionManager> manager,
            std::shared_ptr<const Options> options)
      : sock_(std::move(sock)),
        strand_(std::move(strand)),
        timer_(strand_),
        manager_(std::move(manager)),
        options_(std::move(options)) {}

  void Run() {
    if (!manager_->CanAccept()) {
      Drop();
      return;
    }
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.set_option(asio::socket_base::receive_buffer_size(131072), ec);
    sock_.set_option(asio::socket_base::send_buffer_size(65536), ec);
    SetKeepAlive(sock_, 15);
    timer_.expires_after(T().detectPause);
    timer_.async_wait(Bind([](Handshake& h, const error_code&) { h.Detect(); }));
  }

 private:
  const Timing& T() const { return options_->timing; }

  // A deadline for the operation about to start: when it passes first, the
  // pending operations of this connection are cancelled.
  void Arm(std::chrono::milliseconds d) {
    // Numbers this deadline. A timer handler already queued when the next step starts can no
    // longer be cancelled and arrives without an error; the mismatched number makes it harmless.
    uint64_t phase = ++phase_;
    expired_ = false;
    timer_.expires_after(d);
    timer_.async_wait(Bind([phase](Handshake& h, const error_code& ec) {
      if (ec || h.phase_ != phase) return;
      h.expired_ = true;
      error_code ignored;
      // Makes a pending read or write finish with operation_aborted; the handler of that step then
      // decides what happens next.
      h.sock_.cancel(ignored);
      if (h.lookingUp_) {
        // During a lookup no socket operation is pending, so no handler would follow to end the
        // connection. It is dropped here, and the cleared flag makes a late answer be ignored.
        h.lookingUp_ = false;
        h.Drop();
        return;
      }
      // Stops a connect that would otherwise move on to the next address.
      h.dialCancel_.emit(asio::cancellation_type::terminal);
    }));
  }
  // Ends the deadline; true when it had passed.
  bool Disarm() {
    // Must run first in each completion handler, before another step is armed, because Arm resets
    // expired_.
    ++phase_;
    timer_.cancel();
    return expired_;
  }

  void Drop() {
    error_code ignored;
    ++phase_;
    timer_.cancel();
    sock_.close(ignored);
    if (target_) target_->close(ignored);
  }

  // One read after the pause: a desktop has sent its block by then, a viewer
  // waits for the version text. Bytes of a block that arrives in pieces are
  // kept and the block completed.
  void Detect() {
    Arm(T().detectWindow);
    sock_.async_read_some(asio::buffer(block_), Bind([](Handshake& h, const error_code& ec, std::size_t n) {
                            bool timedOut = h.Disarm();
                            // Bytes count even if the deadline passed at the same moment. If 100
                            // of the 250 arrive here, have_ becomes 100 and ReadBlock asks for the
                            // other 150.
                            if (n > 0) {
                              h.have_ = n;
                              h.ReadBlock(false);
                            } else if (ec == asio::error::operation_aborted && timedOut) {
                              // Only silence for the whole window marks the peer as a viewer; a
                              // closed or failed connection is dropped.
                              h.Greet();
                            } else {
                              h.Drop();
                            }
                          }));
  }

  void Greet() {
    Arm(T().greetingWrite);
    asio::async_write(sock_, asio::buffer(kGreetingText), Bind([](Handshake& h, const error_code& ec, std::size_t) {
                        h.Disarm();
                        if (ec) {
                          h.Drop();
                          return;
                        }
                        h.ReadBlock(true);
                      }));
  }

  // The rest of the 250-byte block within blockRead.
  void ReadBlock(bool viewer) {
    // A block that came complete in the first read must be handled here, without starting another
    // read.
    if (have_ == block_.size()) {
      viewer ? Viewer() : Server();
      return;
    }
    Arm(T().blockRead);
    asio::async_read(sock_, asio::buffer(block_.data() + have_, block_.size() - have_),
                     Bind([viewer](Handshake& h, const error_code& ec, std::size_t n) {
                       h.Disarm();
                       h.have_ += n;
                       if (ec || h.have_ != h.block_.size()) {
                         h.Drop();
                         return;
                       }
                       viewer ? h.Viewer() : h.Server();
                     }));
  }

  void Server() {
    // Replaces the 15 seconds set in Run for a desktop's connection.
    SetKeepAlive(sock_, 60);
    auto d = ParseDisplay(block_);
    if (!d || !d->idMode) {
      Drop();  // a desktop must name an ID
      return;
    }
    Pair(true, *d);
  }

  void Viewer() {
    auto d = ParseDisplay(block_);
    if (!d) {
      Drop();
    } else if (d->idMode) {
      Pair(false, *d);
    } else {
      Direct(d->host, d->number);
    }
  }

  void Pair(bool serverSide, const Display& d) {
    // The socket moves into the session, which from here on has it in place of this object. The
    // session keeps the same strand.
    auto s = NewSession(d.number, std::move(sock_), strand_, serverSide);
    // Added before registration, since from then on the manager can give this session to a partner
    // as its peer.
    s->AddPrePair(PrePairData(block_, d));
    // Registering returns a partner if one is there already. Whichever side comes second starts
    // the pairing; the first one waits.
    auto partner = serverSide ? manager_->RegisterServer(s) : manager_->RegisterClient(s);
    if (partner) {
      PairWith(std::move(partner), std::move(s), manager_);
    } else {
      WaitForPair(s, manager_, T());
    }
  }

  // Looks the host up once (an address needs no lookup) and connects only to
  // addresses the policy allows, all within the dial time limit.
  void Direct(const std::string& host, int64_t port) {
    // The range is checked before the cast to 16 bits, which would turn 70000 into 4464.
    if (!options_->direct.Enabled() || host.empty() || port < 0 || port > 65535) {
      Drop();
      return;
    }
    port_ = static_cast<uint16_t>(port);
    // One deadline spans both lookup and connect; Dial does not arm another, so a slow lookup
    // leaves less time for connecting.
    Arm(T().dialTimeout);
    error_code ec;
    ip::address literal = ip::make_address(host, ec);
    if (!ec) {
      // A literal address skips the lookup but still passes the policy in Dial.
      Dial({literal});
      return;
    }
    lookingUp_ = true;
    bool started = StartLookup(options_->lookup, host, [self = shared_from_this()](std::vector<ip::address> addrs) {
      // The answer arrives on the lookup's thread, so it is posted to the strand before any member
      // is touched. The captured pointer keeps this object alive until the lookup ends, even past
      // the deadline.
      asio::post(self->strand_, [self, addrs = std::move(addrs)] {
        if (!self->lookingUp_) return;  // the dial limit has passed
        self->lookingUp_ = false;
        self->Dial(addrs);
      });
    });
    if (!started) {
      lookingUp_ = false;
      Drop();
    }
  }

  // The policy judges the resolved addresses, not the name, and the connect uses exactly those
  // addresses. A name that resolves to both a refused and an allowed address is tried only at the
  // allowed one.
  void Dial(const std::vector<ip::address>& addrs) {
    auto own = HostAddresses();
    std::vector<tcp::endpoint> allowed;
    // Without the list of this machine's addresses none can be told apart.
    if (own) {
      for (const auto& a : addrs) {
        if (options_->direct.Allows(a, port_, *own)) allowed.emplace_back(a, port_);
      }
    }
    if (allowed.empty()) {
      Drop();
      return;
    }
    // Shares the viewer's strand, so handlers of both sockets never run at the same time.
    target_.emplace(strand_);
    asio::async_connect(*target_, allowed,
                        asio::bind_cancellation_slot(dialCancel_.slot(),
                                                     Bind([](Handshake& h, const error_code& ec, const tcp::endpoint&) {
                                                       h.Disarm();
                                                       if (ec) {
                                                         h.Drop();
                                                         return;
                                                       }
                                                       h.StartDirectRelay();
                                                     })));
  }

  void StartDirectRelay() {
    error_code ec;
    target_->set_option(tcp::no_delay(true), ec);
    SetKeepAlive(*target_, 15);
    auto viewer = NewSession(0, std::move(sock_), strand_, false);
    auto target = NewSession(0, std::move(*target_), strand_, false);
    target_.reset();
    // Each session must know the other before the relay starts. Neither goes through the manager,
    // and both carry the ID 0.
    viewer->Peer = target;
    target->Peer = viewer;
    Relay(std::move(target), nullptr);
  }

  tcp::socket sock_;
  Strand strand_;
  asio::steady_timer timer_;
  std::shared_ptr<SessionManager> manager_;
  std::shared_ptr<const Options> options_;
  // Raised by Arm, Disarm and Drop; a deadline counts only while its own number is current.
  uint64_t phase_ = 0;
  bool expired_ = false;
  std::array<uint8_t, kIDBlockSize> block_{};
  // Bytes of block_ filled so far; the block is parsed only when this reaches its full size.
  std::size_t have_ = 0;
  uint16_t port_ = 0;  // direct mode's target port
  // True from the start of a lookup until its answer or the deadline, whichever reaches the strand
  // first; the other then finds it false.
  bool lookingUp_ = false;
  std::optional<tcp::socket> target_;
  asio::cancellation_signal dialCancel_;
};

// Tells accept errors caused by a shortage, which would recur at once, from those of a single
// connection. The category is compared too, because the same number means something else in
// another category.
bool OutOfResources(const error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

}  // namespace

// ---- the listener ----

struct Repeater::Listener {
  explicit Listener(Strand s) : strand(std::move(s)), acceptor(strand), retry(strand) {}
  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
};

Repeater::Repeater(int64_t port, std::shared_ptr<SessionManager> manager, Options options)
    : port_(port),
      manager_(std::move(manager)),
      options_(std::make_shared<const Options>(std::move(options))),
      listener_(std::make_shared<Listener>(asio::make_strand(platform::io::Context()))) {}

std::shared_ptr<Repeater> New(int64_t port, std::shared_ptr<SessionManager> manager, Options options) {
  return std::make_shared<Repeater>(port, std::move(manager), std::move(options));
}

comm::Error Repeater::Start() {
  std::lock_guard lock(mu_);
  // Pairs with Stop, which sets the flag under the same lock: either Start finishes first and Stop
  // then clears running_, or Start sees the flag and opens nothing.
  if (stopped_) return {};
  int64_t port = port_.load();
  if (port < 0 || port > 65535) return comm::Errorf("listen tcp: address {}: invalid port", port);
  if (auto err = platform::io::Listen(listener_->acceptor, fmt::format(":{}", port))) return err;
  error_code ec;
  // Replaces a requested port 0 with the one the system chose, which Port() then reports.
  port_.store(listener_->acceptor.local_endpoint(ec).port());
  running_.store(true);
  return {};
}

void Repeater::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  running_.store(false);
  // The acceptor and timer are used on the strand, so closing them is posted there. This completes
  // a pending accept or retry wait, whose handler sees running_ false and releases Serve.
  asio::post(listener_->strand, [self = shared_from_this()] {
    error_code ignored;
    self->listener_->acceptor.close(ignored);
    self->listener_->retry.cancel();
  });
}

// Blocks the calling thread, so other threads must run the strand. Call it once per object, as a
// second get_future throws. If Start has not succeeded it returns right away.
void Repeater::Serve() {
  auto done = served_.get_future();
  asio::post(listener_->strand, [self = shared_from_this()] { self->Accept(); });
  done.wait();
}

void Repeater::EndServing() {
  // Accept can come here more than once, and setting a promise twice throws.
  if (servedSet_) return;
  servedSet_ = true;
  served_.set_value();
}

void Repeater::Accept() {
  Listener& l = *listener_;
  if (!running_.load() || !l.acceptor.is_open()) {
    EndServing();
    return;
  }
  // Each connection is placed on a context of the pool, so busy relays
  // spread over the cores without sharing one event loop.
  auto strand = asio::make_strand(platform::io::NextContext());
  l.acceptor.async_accept(
      strand, OnStrand(l.strand, shared_from_this(), [strand](Repeater& r, const error_code& ec, tcp::socket sock) {
        // Checked before ec, because closing the acceptor also ends up here as an error. A
        // connection that got in just before the stop is closed, not served.
        if (!r.running_.load() || !r.listener_->acceptor.is_open()) {
          error_code ignored;
          sock.close(ignored);
          r.EndServing();
          return;
        }
        if (ec) {
          // Skipped; a full descriptor table gets a pause, not a spin.
          if (!OutOfResources(ec)) {
            r.Accept();
            return;
          }
          r.listener_->retry.expires_after(std::chrono::milliseconds(50));
          // The error code is ignored on purpose: when Stop cancels the wait, Accept still has to
          // run to end serving.
          r.listener_->retry.async_wait(OnStrand(r.listener_->strand, r.shared_from_this(),
                                                 [](Repeater& r2, const error_code&) { r2.Accept(); }));
          return;
        }
        auto h = std::make_shared<Handshake>(std::move(sock), strand, r.manager_, r.options_);
        // This handler runs on the listener's strand, so the handshake is started on the
        // connection's own. The captured pointer keeps it alive until Run has bound its first
        // step.
        asio::post(strand, [h] { h->Run(); });
        r.Accept();
      }));
}

}  // namespace repeater
