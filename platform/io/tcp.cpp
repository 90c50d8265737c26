/*
 * Turns an address text into a listening socket in stages: the text is split and checked, an
 * address structure is built from it, and one helper makes the system calls. The helper reports a
 * plain descriptor or errno with the failed step, so the any-address path can look at the failure
 * and retry on IPv4 before it becomes an error text. The acceptor form builds on the descriptor
 * form and passes on ownership of the socket.
 */
#include "platform/io/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/base/text.h"

namespace platform::io {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[host]:port"; port decimal, 0 to 65535.
base::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::ErrorKind::Invalid, fmt::format("listen tcp {}: address {}: {}", addr, addr, why));
  };
  // The last colon separates the port, so "[::1]:0" gives host "[::1]" and port "0", while "::1:0"
  // leaves "::1" and is refused below for lack of brackets.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  unsigned value = 0;
  // Five digits at most keep value within 99999, so the sum cannot overflow and the later
  // std::stoi cannot throw.
  if (port.empty() || port.size() > 5) return bad("invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad("invalid port");
  return HostPort{std::string(host), std::string(port)};
}

// Either fd is valid, or fd is -1 and err and step tell which call failed and why.
struct Outcome {
  int fd = -1;
  int err = 0;
  const char* step = "";
};

Outcome BindListen(const sockaddr* sa, socklen_t len, bool dualStack, int backlog) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno, "socket"};
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must come before bind; the option cannot be changed on a bound IPv6 socket.
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  const char* step = ::bind(fd, sa, len) != 0 ? "bind" : ::listen(fd, backlog) != 0 ? "listen" : nullptr;
  if (step) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {-1, e, step};
  }
  return {fd, 0, ""};
}

base::Result<int> ToResult(const Outcome& o, std::string_view addr) {
  if (o.fd >= 0) return o.fd;
  auto kind = o.err == EADDRINUSE ? base::ErrorKind::Unavailable : base::ErrorKind::Internal;
  return base::Fail(kind, fmt::format("listen tcp {}: {}: {}", addr, o.step, base::ErrnoText(o.err)));
}

}  // namespace

base::Result<int> ListenTCP(std::string_view addr, int backlog) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  auto port = static_cast<uint16_t>(std::stoi(hp->port));
  if (hp->host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(port);
    Outcome o = BindListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, backlog);
    // Only a missing address family or address leads to the IPv4 attempt; a port in use, for one,
    // is reported as it is.
    bool noIPv6 = o.fd < 0 && (o.err == EAFNOSUPPORT || o.err == EADDRNOTAVAIL) && std::strcmp(o.step, "listen") != 0;
    if (!noIPv6) return ToResult(o, addr);
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(port);
    return ToResult(BindListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, backlog), addr);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already known to be digits, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::Fail(base::ErrorKind::Invalid,
                      fmt::format("listen tcp {}: lookup {}: {}", addr, hp->host, ::gai_strerror(rc)));
  }
  Outcome o = BindListen(res->ai_addr, res->ai_addrlen, false, backlog);
  ::freeaddrinfo(res);
  return ToResult(o, addr);
}

base::Error Listen(boost::asio::ip::tcp::acceptor& acceptor, std::string_view addr, int backlog) {
  auto fd = ListenTCP(addr, backlog);
  if (!fd) return fd.error();
  // The acceptor must be told the socket's family, which the address text alone does not show for
  // a name.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  acceptor.assign(ss.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), *fd, ec);
  // Until assign succeeds the descriptor still belongs to this function; afterwards the acceptor
  // closes it.
  if (ec) {
    ::close(*fd);
    return base::Errorf(base::ErrorKind::Internal, "listen tcp {}: {}", addr, ec.message());
  }
  return {};
}

boost::asio::ip::address PeerAddress(const boost::asio::ip::address& addr) {
  // The check must come first, as the mapped conversion throws for any other IPv6 address.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

}  // namespace platform::io
