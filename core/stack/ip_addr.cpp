/*
 * Classifies addresses by looking at raw network-order bytes, and converts them to and from text
 * through the C library's inet_ntop and inet_pton. The predicates test the family first, because
 * both families share the same 16-byte array and IPv4 uses only its first four bytes.
 */
#include "core/stack/ip_addr.h"

#include <arpa/inet.h>

#include <cstdio>

namespace corvane::stack {

namespace {
ip_addr make_any(std::uint8_t type) {
  ip_addr a;
  a.type = type;
  return a;
}
}  // namespace

const ip_addr IP_ADDR_ANY = make_any(IPADDR_TYPE_ANY);
const ip_addr IP4_ADDR_ANY = make_any(IPADDR_TYPE_V4);
const ip_addr IP6_ADDR_ANY = make_any(IPADDR_TYPE_V6);

bool ip_addr::is_any() const {
  if (type == IPADDR_TYPE_ANY) return true;
  for (std::size_t i = 0; i < size(); ++i) {
    if (addr[i] != 0) return false;
  }
  return true;
}

bool ip_addr::is_multicast() const {
  if (is_v4()) return (addr[0] & 0xF0) == 0xE0;
  return is_v6() && addr[0] == 0xFF;
}

bool ip_addr::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (addr[i] != 0) return false;
  }
  return addr[10] == 0xFF && addr[11] == 0xFF;
}

bool ip_addr::is_solicited_node() const {
  // Thirteen bytes are the 104 prefix bits; the three left over differ from one address to the
  // next.
  static constexpr std::uint8_t prefix[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
  return is_v6() && std::memcmp(addr.data(), prefix, sizeof prefix) == 0;
}

bool ip_addr::is_loopback() const {
  if (is_v4()) return addr[0] == 127;
  if (!is_v6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (addr[i] != 0) return false;
  }
  return addr[15] == 1;
}

char* ipaddr_ntoa_r(const ip_addr* a, char* buf, int buflen) {
  if (a == nullptr || buf == nullptr || buflen <= 0) return nullptr;
  if (a->is_v4()) {
    int n = std::snprintf(buf, static_cast<std::size_t>(buflen), "%u.%u.%u.%u", a->addr[0], a->addr[1], a->addr[2],
                          a->addr[3]);
    return n < buflen ? buf : nullptr;
  }
  // inet_ntop follows RFC 5952 (lower case, longest zero run compressed, first on ties).
  return inet_ntop(AF_INET6, a->addr.data(), buf, static_cast<socklen_t>(buflen)) != nullptr ? buf : nullptr;
}

const char* ipaddr_ntoa(const ip_addr* a) {
  static char text[INET6_ADDRSTRLEN];
  if (ipaddr_ntoa_r(a, text, sizeof text) == nullptr) text[0] = '\0';
  return text;
}

int ipaddr_aton(const char* text, ip_addr* out) {
  if (text == nullptr || out == nullptr) return 0;
  // Parsing into a local leaves *out untouched on failure. It also keeps bytes 4 to 15 zero for
  // IPv4, which operator== relies on since it compares the whole array.
  ip_addr r;
  bool v6 = std::strchr(text, ':') != nullptr;
  if (v6) {
    if (inet_pton(AF_INET6, text, r.addr.data()) != 1) return 0;
    r.type = IPADDR_TYPE_V6;
  } else {
    if (inet_pton(AF_INET, text, r.addr.data()) != 1) return 0;
    r.type = IPADDR_TYPE_V4;
  }
  *out = r;
  return 1;
}

}  // namespace corvane::stack
