// Feeds arbitrary packets into the stack's interface input, as the packet pump would.
//
// Input: records of [control byte][16-bit length][packet bytes]. Control bit 0 feeds the
// packet as a reference buffer over the fuzzer's bytes (the bridge's zero-copy path) instead of
// a copied pool chain; bits 1-4 advance the fake clock by that many half seconds first and run
// the timers (reassembly expiry). Every packet the stack sends is checked for consistent
// lengths and valid checksums, and at the end no packet buffer may be left alive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/stack/instance.h"
#include "core/stack/ipv4/ip4.h"
#include "core/stack/ipv6/ip6.h"
#include "core/stack/netif.h"
#include "core/stack/pbuf.h"
#include "core/stack/tcp/tcp.h"
#include "core/stack/timeouts.h"
#include "core/stack/udp.h"
#include "core/stack/wire/checksum.h"
#include "core/stack/wire/ipv4.h"
#include "core/stack/wire/ipv6.h"

using namespace corvane::stack;

namespace {

// The one stack instance this program drives.
Stack& stk() {
  static auto* s = new Stack;
  return *s;
}

std::uint32_t now_ms = 0;
std::uint32_t fake_now() { return now_ms; }
std::uint8_t scratch[65536];

void check_output(pbuf* p) {
  if (p->tot_len == 0 || pbuf_copy_partial(p, scratch, p->tot_len, 0) != p->tot_len) std::abort();
  wire::bytes_view pkt(reinterpret_cast<const std::byte*>(scratch), p->tot_len);
  if ((scratch[0] >> 4) == 4) {
    wire::Ipv4Repr h;
    if (wire::Ipv4Repr::parse(pkt, h) != wire::WireError::Ok || h.total_len != p->tot_len) std::abort();
    if (wire::internet_checksum(pkt.first(h.header_len)) != 0) std::abort();
    if (p->tot_len > stk().interface()->mtu) std::abort();
  } else {
    wire::Ipv6Repr h;
    if (wire::Ipv6Repr::parse(pkt, h) != wire::WireError::Ok || h.payload_len + 40u != p->tot_len) std::abort();
    if (p->tot_len > stk().interface()->mtu) std::abort();
  }
}

err_t output(netif*, pbuf* p, const ip_addr*) {
  check_output(p);
  return ERR_OK;
}

void echo(void*, udp_pcb* pcb, pbuf* p, const ip_addr* addr, std::uint16_t port, const ip_addr* dst,
          std::uint16_t dport) {
  udp_sendto(pcb, p, addr, port, dst, dport);
  pbuf_free(p);
}

void reset_stack() {
  lwip_init(stk());
  stk().interface()->output = output;
  stk().interface()->output_ip6 = output;
  udp_pcb* pcb = udp_new(stk());
  udp_bind(pcb, &IP_ADDR_ANY, 0);
  udp_recv(pcb, echo, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sys_set_now(fake_now);
  reset_stack();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The pure decoders see the raw bytes directly too.
  wire::bytes_view raw(reinterpret_cast<const std::byte*>(data), size);
  wire::Ipv4Repr h4;
  (void)wire::Ipv4Repr::parse(raw, h4);
  (void)wire::ipv6_walk_headers(raw, [](std::uint8_t p) { return p == 17 || p == 58; });

  while (size >= 3) {
    std::uint8_t ctl = data[0];
    std::size_t len = (std::size_t{data[1]} << 8) | data[2];
    data += 3;
    size -= 3;
    if (len > size) len = size;
    std::uint32_t advance = ((ctl >> 1) & 0x0F) * 500u;
    if (advance != 0) {
      now_ms += advance;
      sys_check_timeouts(stk());
    }
    pbuf* p;
    if (ctl & 1) {
      p = pbuf_alloc_reference(const_cast<std::uint8_t*>(data), static_cast<std::uint16_t>(len), PBUF_REF);
    } else {
      p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(len), PBUF_POOL);
      if (p != nullptr) pbuf_take(p, data, static_cast<std::uint16_t>(len));
    }
    if (p != nullptr && stk().interface()->input(p, stk().interface()) != ERR_OK) pbuf_free(p);
    data += len;
    size -= len;
  }
  // Whatever reassembly still holds is released, and the TCP layer's reused buffer for empty
  // segments (the resets it sent); nothing else may survive an input.
  ip4_reass_reset(stk());
  ip6_reass_reset(stk());
  tcp_reset_all(stk().tcp());
  if (pbuf_live_count() != 0) std::abort();
  return 0;
}
