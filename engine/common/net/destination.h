// Destinations: address, port and network of one end of a flow.
//
// A Destination's address may be absent (a caller left it unset); its text then shows an empty
// host, so printing never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/result/result.h"
#include "engine/common/net/address.h"
#include "engine/common/net/destination.pb.h"
#include "engine/common/net/network.h"
#include "engine/common/net/port.h"

namespace ondrix::common::net {

struct Destination {
  std::optional<Address> address;
  Port port;
  Network network = Network::Unknown;

  bool IsValid() const { return network != Network::Unknown; }
  // Address text, a colon and the port: "[::1]:53", "example.com:443".
  std::string NetAddr() const;
  // "tcp:", "udp:" or "unknown:" before NetAddr: "tcp:example.com:443".
  std::string String() const;
  // The system address of an IP destination; none for a domain or an absent address.
  std::optional<boost::asio::ip::udp::endpoint> UDPAddr() const;
  std::optional<boost::asio::ip::tcp::endpoint> TCPAddr() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

Destination TCPDestination(Address address, Port port);
Destination UDPDestination(Address address, Port port);

// "[tcp:|udp:]host:port"; an empty host is AnyIP, an empty port 0. Errors are those of splitting
// host and port, or of the port.
corvane::Result<Destination> ParseDestination(std::string_view text);

Destination DestinationFromAddr(const boost::asio::ip::tcp::endpoint& ep);
Destination DestinationFromAddr(const boost::asio::ip::udp::endpoint& ep);
// Local sockets have no address of their own; they stand for a loopback TCP peer.
Destination DestinationFromAddr(const boost::asio::local::stream_protocol::endpoint& ep);

Destination AsDestination(const ::ondrix::core::common::net::Endpoint& ep);

// Splits "host:port" or "[host]:port"; the host keeps no brackets.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
corvane::Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace ondrix::common::net
