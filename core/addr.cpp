/*
 * Converts between numeric host text and Asio endpoints, and hashes UDP endpoints for use as keys.
 */
#include "core/addr.h"

#include <boost/asio/ip/address.hpp>
#include <boost/container_hash/hash.hpp>

namespace corvane::core {
namespace {

std::optional<boost::asio::ip::address> parseHost(std::string_view host) {
  // The error_code overload reports bad text through ec instead of throwing; names are not
  // resolved.
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return ip;
}

template <class Endpoint>
std::string endpointText(const Endpoint& a) {
  std::string host = a.address().to_string();
  std::string port = std::to_string(a.port());
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (a.address().is_v6()) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

std::optional<TCPAddr> ParseTCPAddr(std::string_view host, std::uint16_t port) {
  auto ip = parseHost(host);
  if (!ip) return std::nullopt;
  return TCPAddr(*ip, port);
}

std::optional<UDPAddr> ParseUDPAddr(std::string_view host, std::uint16_t port) {
  auto ip = parseHost(host);
  if (!ip) return std::nullopt;
  return UDPAddr(*ip, port);
}

std::string AddrText(const TCPAddr& a) { return endpointText(a); }
std::string AddrText(const UDPAddr& a) { return endpointText(a); }

std::size_t UDPAddrHash::operator()(const UDPAddr& a) const noexcept {
  std::size_t h = 0;
  const auto ip = a.address();
  if (ip.is_v4()) {
    boost::hash_combine(h, ip.to_v4().to_uint());
  } else {
    const auto v6 = ip.to_v6();
    for (auto b : v6.to_bytes()) boost::hash_combine(h, b);
    // The zone takes part in endpoint equality, so hashing it keeps the same link-local address in
    // two zones from colliding systematically.
    boost::hash_combine(h, v6.scope_id());
  }
  boost::hash_combine(h, a.port());
  return h;
}

}  // namespace corvane::core
