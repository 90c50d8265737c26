// Listening sockets and peer addresses: the one rule every listener of the
// process follows (HTTP servers, the Kernel, the repeater, the start-up port
// probe), so a port the probe finds free is one the listener can bind.
#pragma once

#include <string>
#include <string_view>

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/error.h"

namespace platform::io {

// Binds and listens on addr:
//   ":port"      the IPv6 any-address with IPV6_V6ONLY off, so IPv4 clients
//                arrive on the same socket; 0.0.0.0 on a machine without IPv6.
//   "ip:port"    that address; IPv6 in brackets ("[::1]:port").
//   "name:port"  the first address the name resolves to.
// The socket has SO_REUSEADDR (a port left in TIME_WAIT by a quick restart is
// free) and is close-on-exec. Errors read "listen tcp <addr>: <step>:
// <reason>", e.g. "listen tcp :6866: bind: address already in use".
base::Result<int> ListenTCP(std::string_view addr, int backlog = SOMAXCONN);

// ListenTCP, then the socket handed to acceptor (which must not be open).
base::Error Listen(boost::asio::ip::tcp::acceptor& acceptor, std::string_view addr, int backlog = SOMAXCONN);

// An address in the one form every address rule sees: an IPv4-mapped one
// (::ffff:a.b.c.d, how a dual-stack listener shows an IPv4 client) becomes
// plain IPv4 (a.b.c.d); any other is returned as it is.
boost::asio::ip::address PeerAddress(const boost::asio::ip::address& addr);

}  // namespace platform::io
