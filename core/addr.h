// Ordinary addresses of the bridge's flows, and their text forms.
//
// TCP and UDP addresses are Asio endpoints, so flow handlers can hand them to sockets and
// resolvers unchanged. Text form: "1.2.3.4:80", "[2001:db8::1]:53" (a zone after '%' inside the
// brackets when present).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

using TCPAddr = boost::asio::ip::tcp::endpoint;
using UDPAddr = boost::asio::ip::udp::endpoint;

// Parses a numeric host (IPv4 dotted decimal or IPv6, optionally with a zone) and a port;
// nothing for anything else.
std::optional<TCPAddr> ParseTCPAddr(std::string_view host, std::uint16_t port);
std::optional<UDPAddr> ParseUDPAddr(std::string_view host, std::uint16_t port);

std::string AddrText(const TCPAddr& a);
std::string AddrText(const UDPAddr& a);

struct UDPAddrHash {
  std::size_t operator()(const UDPAddr& a) const noexcept;
};

}  // namespace corvane::core
