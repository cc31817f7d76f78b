// IPv6 input (RFC 8200) for a stack that accepts every destination, and the IPv6 reassembly
// queue with its 1-second timer.
//
// Input order: header checks (version, 40 bytes, payload length within the chain, then trimmed
// to it); address checks (IPv4-mapped source or destination, multicast source, unspecified
// source except towards a solicited-node group: dropped); destination: every unicast address is
// accepted, multicast only for ff01::1, ff02::1 and the solicited-node groups of the
// interface's addresses; the extension-header chain is processed as RFC 8200 says (unknown
// options and next headers answered with parameter problems); fragments go to reassembly.
// Runs with the stack lock held; never blocks.
#pragma once

#include "core/stack/netif.h"
#include "core/stack/pbuf.h"

namespace corvane::stack {

void ip6_input(pbuf* p, netif* inp);
// The reassembly queue is the stack instance's (Stack::reass6).
void ip6_reass_tmr(Stack& s);
void ip6_reass_reset(Stack& s);
std::size_t ip6_reass_pending(const Stack& s);

}  // namespace corvane::stack
