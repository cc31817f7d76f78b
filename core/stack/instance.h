// Stack: one instance of the userspace TCP/IP stack, with everything it keeps between calls.
//
// Owns its one interface, its timers, the IP layer's transport table and identification
// counters, the IPv4 and IPv6 reassembly queues, its UDP blocks, its ICMP error budget and its
// TCP layer. Nothing of a stack lives outside its instance, so one process may run several side
// by side (one per TUN queue); each is single-threaded and its owner serialises every call into
// it. The only process-wide pieces are the clock (sys_now), which every stack reads, and the
// packet-buffer heap with its counters.
//
// The interface points back at its instance (netif::stack): input reaches the instance through
// the interface it arrived on, and every block (tcp_pcb, udp_pcb) knows its instance too.
//
// Construction brings the stack to its initial state (lwip_init); destruction frees every
// block, timer, reassembly queue and buffer it holds, without callbacks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/stack/ip.h"
#include "core/stack/netif.h"
#include "core/stack/reassembly.h"
#include "core/stack/tcp/tcp.h"
#include "core/stack/timeouts.h"

namespace corvane::stack {

struct udp_pcb;

class Stack {
 public:
  Stack();
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  netif* interface() { return &nif; }
  TcpLayer& tcp() { return *tcp_; }

  netif nif;
  Timeouts timers;
  // The IP layer: the transport input table and the identification counters.
  std::array<ip_transport_input_fn, 256> transports{};
  std::uint16_t next_ip4_id = 1;
  std::uint32_t next_ip6_ident = 1;
  Reassembler reass4;
  Reassembler reass6;
  // UDP: the bound blocks in bind order (the head takes every datagram) and the next
  // ephemeral port to try (0: not drawn yet).
  udp_pcb* udp_pcbs = nullptr;
  std::uint16_t udp_next_ephemeral = 0;
  // ICMP errors: ICMP_ERROR_RATE per second up to a burst of as many, both families together.
  std::uint32_t icmp_error_tokens = 0;
  std::uint32_t icmp_error_refill_at = 0;
  bool icmp_error_tokens_init = false;
  // Buffer allocation failures already answered (see sys_check_timeouts).
  std::uint64_t alloc_failures_seen = 0;

 private:
  friend void lwip_init(Stack& s);
  void release();
  TcpLayerPtr tcp_;
};

// Brings `s` back to its initial state: frees every block, timer, reassembly queue and the
// interface's settings, then creates the one interface ("lo", 127.0.0.1/8 with gateway
// 127.0.0.1, ::1, up with its link up, input ip_input, MTU 1500) with output functions that drop
// packets until the owner installs its own; registers UDP, ICMP, ICMPv6 and TCP in the transport
// table; starts the IPv4 and IPv6 reassembly timers (1000 ms, first run one second after).
void lwip_init(Stack& s);

// Runs every due timer of `s`. First, when a buffer allocation failed anywhere since the last
// run, lets TCP free one connection's out-of-order data.
void sys_check_timeouts(Stack& s);

}  // namespace corvane::stack
