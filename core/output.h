// Packet output towards the TUN side and the boundary functions between the stack's interface
// and the bridge (bridge-internal). Runs with lwipMutex held; never blocks on the stack.
#pragma once

#include "core/lwip.h"
#include "core/stack/err.h"
#include "core/stack/instance.h"
#include "core/stack/ip_addr.h"
#include "core/stack/netif.h"
#include "core/stack/pbuf.h"

namespace corvane::core {

// The bridge's stack instance: made on first use (InitBridge), it lives as long as the process.
stack::Stack& bridgeStack();

// Sets OutputFn to its initial failing function ("output function not set").
void resetOutputFn();
// Removes the large-segment writer: every packet leaves through OutputFn again (tests).
void resetSegmentOutputFn();

// Hands one packet built by the stack to OutputFn (a large TCP segment to the SegmentOutputFn):
// a view of a single buffer, or one copy of a chain into a buffer from NewBytes. Always 0: a
// failed TUN write loses that packet only.
stack::err_t output(stack::pbuf* p);

// Points the bridge stack's interface output functions at output_ip4 / output_ip6.
void set_output();
stack::err_t output_ip4(stack::netif* n, stack::pbuf* p, const stack::ip_addr* dst);
stack::err_t output_ip6(stack::netif* n, stack::pbuf* p, const stack::ip_addr* dst);

// Feeds a packet buffer to the bridge stack's interface.
stack::err_t input(stack::pbuf* p);

}  // namespace corvane::core
