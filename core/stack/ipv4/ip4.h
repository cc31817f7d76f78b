// IPv4 input (RFC 791, RFC 1122 3.2.1) for a stack that accepts every destination, and the
// IPv4 reassembly queue with its 1-second timer.
//
// Input order: header checks (version, header length within the first buffer, total length
// within the chain, then trimmed to it); source checks (broadcast, any or multicast sources are
// dropped); destination: every unicast address is accepted without comparing it with the
// interface's addresses, broadcast is accepted, multicast only when the interface is up and
// has an address; fragments go to reassembly; no forwarding. The header checksum is not
// verified (the peer is the local kernel).
// Runs with the stack lock held; never blocks.
#pragma once

#include "core/stack/netif.h"
#include "core/stack/pbuf.h"

namespace corvane::stack {

inline constexpr std::uint32_t IP_TMR_INTERVAL = 1000;
inline constexpr std::uint8_t IP_REASS_MAXAGE = 15;         // seconds (RFC 791's suggested start)
inline constexpr std::size_t IP_REASS_MAX_BYTES = 1 << 20;  // buffer memory held per family

void ip4_input(pbuf* p, netif* inp);
// The reassembly queue is the stack instance's (Stack::reass4).
void ip4_reass_tmr(Stack& s);
void ip4_reass_reset(Stack& s);
std::size_t ip4_reass_pending(const Stack& s);

}  // namespace corvane::stack
