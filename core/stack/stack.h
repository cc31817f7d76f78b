// corvane's userspace TCP/IP stack (namespace corvane::stack), written from the RFCs.
//
// A single-threaded, callback-driven stack with one interface that accepts every destination
// address. All its state lives in a Stack instance (instance.h); a process may run several. The
// owner of an instance serialises every call into it (the bridge's stack-wide lock), feeds whole
// IP packets to its interface's input and receives the stack's packets through the interface's
// output functions. The interface keeps the familiar lower-case names (pbuf_alloc, udp_sendto,
// sys_check_timeouts, ...); the C++ types behind them are ours.
//
//   err.h          error codes (err_t)
//   pbuf.h         packet buffers with head-room, reference counts and chains
//   ip_addr.h      one address type for both families; text conversion
//   netif.h        the one interface
//   ip.h           input dispatch, the transport input table, ip_output, routing
//   ipv4/ ipv6/    input checks, extension headers, fragment reassembly
//   icmp.h         echo from any address, neighbour discovery, ICMP errors
//   udp.h          UDP blocks; delivery with both endpoints, sending from any source
//   timeouts.h     sys_now, one-shot and cyclic timers (one list per instance)
//   instance.h     Stack: one instance and everything it keeps; lwip_init, sys_check_timeouts
//   wire/          pure header codecs over byte spans (no state, no allocation)
//   inet_chksum.h  checksums over buffer chains
#pragma once

#include "core/stack/err.h"
#include "core/stack/icmp.h"
#include "core/stack/inet_chksum.h"
#include "core/stack/instance.h"
#include "core/stack/ip.h"
#include "core/stack/ip_addr.h"
#include "core/stack/netif.h"
#include "core/stack/pbuf.h"
#include "core/stack/timeouts.h"
#include "core/stack/udp.h"
