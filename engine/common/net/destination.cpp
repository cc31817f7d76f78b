/*
 * Prints destinations, parses their text, and converts them from configuration messages and to and
 * from asio endpoints. Parsing starts in ParseDestination, which takes off the network prefix;
 * SplitHostPort then cuts out host and port as views, and ParseAddress and PortFromString turn
 * those into values. Asio endpoints come in through IPAddress, so an IPv4-mapped IPv6 address is
 * plain IPv4 afterwards.
 */
#include "engine/common/net/destination.h"

namespace ondrix::common::net {

std::string Destination::NetAddr() const {
  std::string out = address ? address->String() : std::string();
  out += ':';
  out += port.String();
  return out;
}

std::string Destination::String() const {
  std::string prefix;
  // RawTCP shares the default with Unknown. ParseDestination knows no "unknown:" prefix, so such
  // text does not parse back: "unknown:a.b:1" fails with too many colons.
  switch (network) {
    case Network::TCP: prefix = "tcp:"; break;
    case Network::UDP: prefix = "udp:"; break;
    default: prefix = "unknown:"; break;
  }
  return prefix + NetAddr();
}

std::optional<boost::asio::ip::udp::endpoint> Destination::UDPAddr() const {
  // The family is tested before ToAsio because asking a domain for its IP ends the process.
  if (!address || !address->IsIP()) return std::nullopt;
  return boost::asio::ip::udp::endpoint(address->ToAsio(), port.Value());
}

std::optional<boost::asio::ip::tcp::endpoint> Destination::TCPAddr() const {
  if (!address || !address->IsIP()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address->ToAsio(), port.Value());
}

Destination TCPDestination(Address address, Port port) { return Destination{std::move(address), port, Network::TCP}; }

Destination UDPDestination(Address address, Port port) { return Destination{std::move(address), port, Network::UDP}; }

// Both views in the result point into `text`, so they live only as long as its buffer.
corvane::Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return corvane::Fail("address " + std::string(text) + ": " + std::string(why));
  };
  HostPort hp;
  size_t colon;
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    if (text[end + 1] != ':') {
      return fail(text.find(':', end + 1) == std::string_view::npos ? "missing port in address"
                                                                    : "too many colons in address");
    }
    // For "[::1]:53" `end` is 4, so the host is the 3 characters from index 1, and the colon is at
    // 5.
    hp.host = text.substr(1, end - 1);
    colon = end + 1;
    if (hp.host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    // The last colon splits, so an unbracketed "::1:53" leaves the host "::1", which is refused
    // for its colons.
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    hp.host = text.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (hp.host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (hp.host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  hp.port = text.substr(colon + 1);
  if (hp.port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return hp;
}

corvane::Result<Destination> ParseDestination(std::string_view text) {
  Destination d{AnyIP(), Port(0), Network::Unknown};
  if (text.starts_with("tcp:")) {
    d.network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.network = Network::UDP;
    text.remove_prefix(4);
  }
  CORVANE_TRY(hp, SplitHostPort(text));
  if (!hp.host.empty()) d.address = ParseAddress(hp.host);
  if (!hp.port.empty()) {
    CORVANE_TRY(port, PortFromString(hp.port));
    d.port = port;
  }
  return d;
}

Destination DestinationFromAddr(const boost::asio::ip::tcp::endpoint& ep) {
  return TCPDestination(IPAddress(ep.address()), Port(ep.port()));
}

Destination DestinationFromAddr(const boost::asio::ip::udp::endpoint& ep) {
  return UDPDestination(IPAddress(ep.address()), Port(ep.port()));
}

Destination DestinationFromAddr(const boost::asio::local::stream_protocol::endpoint&) {
  return TCPDestination(LocalHostIP(), Port(9));
}

Destination AsDestination(const ::ondrix::core::common::net::Endpoint& ep) {
  Destination d;
  // An unset address must not reach AsAddress, which ends the process on a message holding neither
  // form.
  d.address = ep.has_address() ? AsAddress(&ep.address()) : std::nullopt;
  d.port = Port(static_cast<uint16_t>(ep.port()));
  d.network = FromProto(ep.network());
  return d;
}

}  // namespace ondrix::common::net
