/*
 * Answers from the interface's own fields whether an address belongs to it or is a broadcast on
 * its subnet.
 */
#include "core/stack/netif.h"

namespace corvane::stack {

bool netif_has_addr(const netif* n, const ip_addr& addr) {
  if (n == nullptr) return false;
  if (addr.is_v4()) return n->ip4.is_v4() && n->ip4.addr == addr.addr && !addr.is_any();
  for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
    if (n->ip6_valid[i] && n->ip6[i].addr == addr.addr) return true;
  }
  return false;
}

bool netif_is_ip4_broadcast(const netif* n, const ip_addr& addr) {
  if (!addr.is_v4()) return false;
  std::uint32_t a = addr.v4_host();
  if (a == 0xFFFFFFFFu) return true;
  if (n == nullptr || n->ip4.is_any()) return false;
  std::uint32_t mask = n->netmask.v4_host();
  if (mask == 0xFFFFFFFFu) return false;
  return (a & mask) == (n->ip4.v4_host() & mask) && (a & ~mask) == ~mask;
}

}  // namespace corvane::stack
