// ip: the family-independent face of the IP layer: input dispatch on the version nibble, the
// transport input table, output with header prepending and fragmentation, and routing.
//
// Contract for transport protocols (UDP, ICMP, ICMPv6 here; TCP registers itself from
// tcp_layer_init). The table belongs to the stack instance (instance.h):
//
//   ip_set_transport_input(stack, proto, fn): fn receives every packet (IPv4 or IPv6, reassembled if
//   it came fragmented) whose upper-layer protocol is `proto`, after the IP checks that accept
//   every unicast destination. `p` is positioned at the transport header, trimmed to the IP
//   datagram's length; fn owns p and must free it (or keep it). `info` describes the packet;
//   the IP header sits `info.ip_header_len` bytes in front of p->payload in the same first
//   buffer, so pbuf_add_header(p, info.ip_header_len) reaches it again (ICMP errors quote it),
//   and `info.ip_header` views those bytes for the duration of the call. A protocol with no
//   entry is answered with protocol unreachable (IPv4) or parameter problem (IPv6) unless
//   the destination is broadcast or multicast. Passing nullptr removes an entry.
//
//   ip_output(n, p, src, dst, ttl, tos, proto): sends one transport segment or datagram on the
//   interface n (the stack's one; the instance's identification counters number it). The
//   family comes from dst (src must be of the same family; an any-address src is replaced by
//   the interface's address). `p` starts at the transport header, which the caller has
//   completed, checksum included. ip_output prepends the IP header into p's head-room (or into
//   a buffer chained in front when there is none), fragments to the interface MTU, and calls
//   the interface's output / output_ip6. It does NOT take p: on return p is unchanged
//   (payload back at the transport header) and the caller still owns it, so TCP may keep a
//   segment for retransmission. Result: ERR_OK, ERR_VAL for bad arguments, ERR_MEM when a
//   buffer could not be allocated, or the interface's error. A TCP segment whose first buffer
//   carries gso_size leaves whole, unfragmented, when it fits the interface's gso_max.
//
// Runs with the stack lock held; never blocks.
#pragma once

#include <cstdint>

#include "core/stack/err.h"
#include "core/stack/ip_addr.h"
#include "core/stack/netif.h"
#include "core/stack/pbuf.h"
#include "core/stack/wire/wire.h"

namespace corvane::stack {

enum ip_proto : std::uint8_t {
  IP_PROTO_ICMP = 1,
  IP_PROTO_TCP = 6,
  IP_PROTO_UDP = 17,
  IP_PROTO_ICMP6 = 58,
};

inline constexpr std::uint8_t IP_DEFAULT_TTL = 64;

struct ip_input_info {
  ip_addr src;
  ip_addr dst;
  std::uint8_t version = 4;         // 4 or 6
  std::uint8_t proto = 0;           // upper-layer protocol
  std::uint16_t ip_header_len = 0;  // IP header plus IPv6 extension headers, in bytes
  std::uint8_t ttl = 0;             // TTL / hop limit as received
  std::uint8_t tos = 0;             // TOS / traffic class
  bool dst_broadcast = false;       // IPv4 limited or directed broadcast
  bool dst_multicast = false;
  netif* inp = nullptr;
  wire::bytes_view ip_header;  // valid during the call only
};

using ip_transport_input_fn = void (*)(pbuf* p, const ip_input_info& info);

class Stack;
void ip_set_transport_input(Stack& s, std::uint8_t proto, ip_transport_input_fn fn);
ip_transport_input_fn ip_get_transport_input(const Stack& s, std::uint8_t proto);

// The interface's input function: version 6 goes to IPv6 input, anything else to IPv4 input.
// Takes the buffer and returns ERR_OK for any packet (dropped ones are freed); ERR_VAL for a
// missing buffer or interface.
err_t ip_input(pbuf* p, netif* inp);

err_t ip_output(netif* n, pbuf* p, const ip_addr& src, const ip_addr& dst, std::uint8_t ttl, std::uint8_t tos,
                std::uint8_t proto);

// Routing: always the stack's one interface, whatever the destination.
netif* ip_route(Stack& s, const ip_addr& dst);
netif* ip4_route(Stack& s, const ip_addr& dst);
netif* ip6_route(Stack& s, const ip_addr& dst);

// Clears the transport table and restarts the IPv4 identification and IPv6 fragment
// identification counters at 1 (called by lwip_init).
void ip_init(Stack& s);

// Hands a packet that passed the IP checks to its transport (internal to the IP layer).
void ip_deliver(pbuf* p, ip_input_info& info);

}  // namespace corvane::stack
