#include "core/stack/ipv4/ip4.h"

#include <cstring>

#include "core/stack/icmp.h"
#include "core/stack/instance.h"
#include "core/stack/ip.h"
#include "core/stack/reassembly.h"
#include "core/stack/wire/icmp.h"
#include "core/stack/wire/ipv4.h"

namespace corvane::stack {

namespace {

ip_addr v4(const std::array<std::uint8_t, 4>& a) { return ip_addr::v4(a[0], a[1], a[2], a[3]); }

void deliver(pbuf* p, netif* inp, const wire::Ipv4Repr& h, bool broadcast, bool multicast) {
  ip_input_info info;
  info.src = v4(h.src);
  info.dst = v4(h.dst);
  info.version = 4;
  info.proto = h.protocol;
  info.ip_header_len = h.header_len;
  info.ttl = h.ttl;
  info.tos = h.tos;
  info.dst_broadcast = broadcast;
  info.dst_multicast = multicast;
  info.inp = inp;
  info.ip_header = pbuf_first_bytes(p).first(h.header_len);
  pbuf_remove_header(p, h.header_len);
  ip_deliver(p, info);
}

}  // namespace

void ip4_input(pbuf* p, netif* inp) {
  wire::Ipv4Repr h;
  if (wire::Ipv4Repr::parse(pbuf_first_bytes(p), h) != wire::WireError::Ok || h.total_len > p->tot_len) {
    pbuf_free(p);
    return;
  }
  pbuf_realloc(p, h.total_len);
  ip_addr src = v4(h.src);
  ip_addr dst = v4(h.dst);
  // 0.0.0.0 is never a destination (RFC 1122, 3.2.1.3): answering it would mean sending from
  // an address the reply cannot carry, and the IP layer would put in one the transport
  // checksum was not computed over.
  if (src.is_any() || src.is_multicast() || netif_is_ip4_broadcast(inp, src) || dst.is_any()) {
    pbuf_free(p);
    return;
  }
  bool multicast = dst.is_multicast();
  bool broadcast = netif_is_ip4_broadcast(inp, dst);
  if (multicast && !(inp->is_up() && !inp->ip4.is_any())) {
    pbuf_free(p);
    return;
  }
  if (!h.is_fragment()) {
    deliver(p, inp, h, broadcast, multicast);
    return;
  }
  if (!pbuf_is_writable(p)) {
    // Reassembly keeps the fragment after input returns; a reference buffer would dangle.
    pbuf* copy = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
    pbuf_free(p);
    if (copy == nullptr) return;
    p = copy;
  }
  reass_key key{src, dst, h.id, h.protocol};
  // Keep the header of this fragment before moving the payload past it.
  std::array<std::byte, 60> header{};
  std::memcpy(header.data(), p->payload, h.header_len);
  pbuf_remove_header(p, h.header_len);
  auto done = inp->stack->reass4.add(key, std::span<const std::byte>(header.data(), h.header_len), h.frag_offset,
                                     h.more_fragments, p);
  if (done.packet == nullptr) return;
  // The assembled datagram carries the first fragment's header with the lengths of the whole.
  pbuf* q = done.packet;
  wire::bytes_mut hdr{static_cast<std::byte*>(q->payload), done.header_len};
  wire::put16(hdr, 2, q->tot_len);
  wire::put16(hdr, 6, 0);
  wire::ipv4_fill_checksum(hdr, done.header_len);
  wire::Ipv4Repr whole;
  if (wire::Ipv4Repr::parse(pbuf_first_bytes(q), whole) != wire::WireError::Ok) {
    pbuf_free(q);
    return;
  }
  deliver(q, inp, whole, broadcast, multicast);
}

void ip4_reass_tmr(Stack& s) {
  netif* n = s.interface();
  s.reass4.tick([n](const reass_key& key, const pbuf* first) {
    // RFC 792 / RFC 1122 3.3.2: time exceeded (fragment reassembly) when fragment zero arrived.
    if (!key.dst.is_multicast() && !netif_is_ip4_broadcast(n, key.dst)) {
      icmp_send_error(n, first, key.src, key.dst, wire::ICMP_TIME_EXCEEDED, wire::ICMP_TE_FRAG, 0);
    }
  });
}

void ip4_reass_reset(Stack& s) { s.reass4.clear(); }
std::size_t ip4_reass_pending(const Stack& s) { return s.reass4.datagrams(); }

}  // namespace corvane::stack
