// netif: the stack's network interface. Each stack instance has exactly one (its member, set up
// by lwip_init), which points back at the instance; every packet a stack sends leaves by it.
//
// Owns nothing but its addresses and function slots. `input` receives whole IP packets (the
// bridge calls it; it takes the buffer whenever it returns ERR_OK, and leaves it to the caller
// otherwise). `output` / `output_ip6` send whole IPv4 / IPv6 packets with their headers; they
// do not take the buffer (the stack frees it after the call) and must copy what they keep.
#pragma once

#include <array>
#include <cstdint>

#include "core/stack/err.h"
#include "core/stack/ip_addr.h"
#include "core/stack/pbuf.h"

namespace corvane::stack {

struct netif;
class Stack;

using netif_input_fn = err_t (*)(pbuf* p, netif* inp);
using netif_output_fn = err_t (*)(netif* n, pbuf* p, const ip_addr* dst);
using netif_output_ip6_fn = err_t (*)(netif* n, pbuf* p, const ip_addr* dst);

inline constexpr int LWIP_IPV6_NUM_ADDRESSES = 3;

enum netif_flag : std::uint8_t {
  NETIF_FLAG_UP = 0x01,
  NETIF_FLAG_LINK_UP = 0x04,
};

struct netif {
  netif* next = nullptr;
  netif_input_fn input = nullptr;
  netif_output_fn output = nullptr;
  netif_output_ip6_fn output_ip6 = nullptr;
  std::uint16_t mtu = 0;
  // Largest IP packet of one TCP segment marked with pbuf::gso_size that the output functions
  // take although it exceeds the MTU: the device cuts it into segments of gso_size payload bytes,
  // completing each one's checksum from the pseudo-header sum that the segment's checksum field
  // holds (TUN offload). 0: nothing above the MTU.
  std::uint16_t gso_max = 0;
  std::uint8_t flags = 0;
  char name[2] = {'l', 'o'};
  ip_addr ip4{};  // IPv4 address
  ip_addr netmask{};
  ip_addr gw{};
  std::array<ip_addr, LWIP_IPV6_NUM_ADDRESSES> ip6{};  // valid where ip6_valid is true
  std::array<bool, LWIP_IPV6_NUM_ADDRESSES> ip6_valid{};
  void* state = nullptr;
  Stack* stack = nullptr;  // the instance this interface belongs to

  bool is_up() const { return (flags & NETIF_FLAG_UP) != 0; }
};

// True when addr is one of the interface's own addresses (either family).
bool netif_has_addr(const netif* n, const ip_addr& addr);
// True for 255.255.255.255 and the directed broadcast of the interface's IPv4 subnet.
bool netif_is_ip4_broadcast(const netif* n, const ip_addr& addr);

}  // namespace corvane::stack
