/*
 * Converts addresses between the stack's ip_addr and Asio's address type by copying bytes in
 * network order, and wraps the stack's own text conversions.
 */
#include "core/stack_addr.h"

#include "core/bridge_errors.h"

#include <cstring>

namespace corvane::core {

boost::asio::ip::address FromStackIP(const stack::ip_addr& ip) {
  if (ip.is_v4()) {
    boost::asio::ip::address_v4::bytes_type b;
    // An IPv4 address occupies the first four bytes of the stack's address array.
    std::memcpy(b.data(), ip.addr.data(), 4);
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip.addr.data(), 16);
  return boost::asio::ip::address_v6(b, ip.zone);
}

stack::ip_addr ToStackIP(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return stack::ip_addr::v4(b[0], b[1], b[2], b[3]);
  }
  const auto v6 = ip.to_v6();
  std::array<std::uint8_t, 16> bytes;
  const auto b = v6.to_bytes();
  std::memcpy(bytes.data(), b.data(), 16);
  stack::ip_addr r = stack::ip_addr::v6(bytes);
  r.zone = static_cast<std::uint8_t>(v6.scope_id());
  return r;
}

std::string ipAddrNTOA(const stack::ip_addr& ip) { return stack::ipaddr_ntoa(&ip); }

Result<void> ipAddrATON(std::string_view text, stack::ip_addr& out) {
  // A string_view need not end in a null byte, which the C-string parser relies on, hence the
  // copy.
  const std::string terminated(text);
  if (stack::ipaddr_aton(terminated.c_str(), &out) == 0) return Fail(kFailedToConvertIP);
  return Ok();
}

}  // namespace corvane::core
