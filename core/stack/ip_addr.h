// ip_addr: the stack's one address type for IPv4 and IPv6.
//
// Bytes are kept in network order (IPv4 in the first four bytes, the rest zero), so addresses
// copy straight to and from headers and compare with memcmp. `type` tells the family; the any
// type (IPADDR_TYPE_ANY) exists only for binding: a block bound to IP_ADDR_ANY takes both
// families. `zone` is the IPv6 zone index (0 = none) and takes no part in comparisons of
// global addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

namespace corvane::stack {

enum ip_addr_type : std::uint8_t {
  IPADDR_TYPE_V4 = 0,
  IPADDR_TYPE_V6 = 6,
  IPADDR_TYPE_ANY = 46,
};

struct ip_addr {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t type = IPADDR_TYPE_V4;
  std::uint8_t zone = 0;

  static ip_addr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    ip_addr r;
    r.addr[0] = a;
    r.addr[1] = b;
    r.addr[2] = c;
    r.addr[3] = d;
    return r;
  }
  // From 4 (IPv4) or 16 (IPv6) network-order bytes; any other size gives the IPv4 any-address.
  static ip_addr from_bytes(std::span<const std::byte> b) {
    ip_addr r;
    if (b.size() == 4 || b.size() == 16) std::memcpy(r.addr.data(), b.data(), b.size());
    r.type = b.size() == 16 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4;
    return r;
  }
  static ip_addr v6(const std::array<std::uint8_t, 16>& bytes) {
    ip_addr r;
    r.addr = bytes;
    r.type = IPADDR_TYPE_V6;
    return r;
  }

  bool is_v4() const { return type == IPADDR_TYPE_V4; }
  bool is_v6() const { return type == IPADDR_TYPE_V6; }
  // Address bytes of the family: 4 or 16 (16 for the any type).
  std::size_t size() const { return is_v4() ? 4 : 16; }
  std::span<const std::byte> bytes() const { return {reinterpret_cast<const std::byte*>(addr.data()), size()}; }
  // IPv4 address as a host-order integer (for masks and ranges).
  std::uint32_t v4_host() const {
    return (std::uint32_t{addr[0]} << 24) | (std::uint32_t{addr[1]} << 16) | (std::uint32_t{addr[2]} << 8) | addr[3];
  }

  bool is_any() const;             // 0.0.0.0, :: or the any type
  bool is_multicast() const;       // 224.0.0.0/4 or ff00::/8
  bool is_v4_mapped() const;       // ::ffff:0:0/96
  bool is_solicited_node() const;  // ff02::1:ff00:0/104
  bool is_loopback() const;        // 127.0.0.0/8 or ::1

  friend bool operator==(const ip_addr& a, const ip_addr& b) {
    return a.type == b.type && a.addr == b.addr && (a.type != IPADDR_TYPE_V6 || a.zone == b.zone);
  }
};

// Binding constant: matches every address of both families.
extern const ip_addr IP_ADDR_ANY;
extern const ip_addr IP4_ADDR_ANY;
extern const ip_addr IP6_ADDR_ANY;

// Dotted decimal for IPv4, RFC 5952 text for IPv6. The text lives in a buffer inside the stack
// that the next call overwrites: call it only with the stack lock held and copy the result.
const char* ipaddr_ntoa(const ip_addr* addr);
// Same, into the caller's buffer; returns buf, or nullptr when buflen is too small.
char* ipaddr_ntoa_r(const ip_addr* addr, char* buf, int buflen);
// Parses an IPv4 or IPv6 address text (an IPv6 text is recognised by its colon). Returns 1 on
// success and fills *addr, 0 on failure (addr is left untouched).
int ipaddr_aton(const char* text, ip_addr* addr);

}  // namespace corvane::stack

template <>
struct std::hash<corvane::stack::ip_addr> {
  std::size_t operator()(const corvane::stack::ip_addr& a) const noexcept {
    std::uint64_t h = 1469598103934665603ull ^ a.type;
    for (auto b : a.addr) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};
