// udp: UDP (RFC 768) blocks for a stack that accepts every destination.
//
// Input: the first UDP block takes every datagram whatever its destination address and port;
// its receive callback gets the buffer (positioned at the UDP data, owned by the callback) and
// both endpoints. Checksums of received datagrams are not verified. Only when no block exists
// is a datagram to one of the interface's own addresses answered with port unreachable.
// Output: udp_sendto takes the source address and port from its caller, builds the header
// and its checksum over that source's pseudo-header, and sends the packet from that address.
// It does not take the buffer: the caller frees it after the call, as with ip_output.
// Blocks are heap objects owned by whoever created them until udp_remove.
// Runs with the stack lock held; never blocks.
#pragma once

#include <cstdint>

#include "core/stack/err.h"
#include "core/stack/ip_addr.h"
#include "core/stack/pbuf.h"

namespace corvane::stack {

struct udp_pcb;
class Stack;

using udp_recv_fn = void (*)(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr* addr, std::uint16_t port,
                             const ip_addr* dst_addr, std::uint16_t dst_port);

struct udp_pcb {
  udp_pcb* next = nullptr;
  Stack* stack = nullptr;  // the instance that made it
  ip_addr local_ip = IP_ADDR_ANY;
  std::uint16_t local_port = 0;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  bool bound = false;
  udp_recv_fn recv = nullptr;
  void* recv_arg = nullptr;
};

// Bound blocks join their stack's list (Stack::udp_pcbs) in bind order; its head takes every
// datagram.
udp_pcb* udp_new(Stack& s);
udp_pcb* udp_new_ip_type(Stack& s, std::uint8_t type);
// Port 0 picks a free port in 49152-65535 (random start). ERR_USE when the port is taken by
// another block on an overlapping address.
err_t udp_bind(udp_pcb* pcb, const ip_addr* ipaddr, std::uint16_t port);
void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* recv_arg);
err_t udp_sendto(udp_pcb* pcb, pbuf* p, const ip_addr* dst_ip, std::uint16_t dst_port, const ip_addr* src_ip,
                 std::uint16_t src_port);
// Unlinks and deletes the block.
void udp_remove(udp_pcb* pcb);

// The UDP entry of the transport table.
struct ip_input_info;
void udp_input(pbuf* p, const ip_input_info& info);
// Deletes every block (lwip_init starts from a clean stack).
void udp_reset(Stack& s);

}  // namespace corvane::stack
