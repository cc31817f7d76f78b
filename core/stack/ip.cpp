#include "core/stack/ip.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/stack/icmp.h"
#include "core/stack/instance.h"
#include "core/stack/ipv4/ip4.h"
#include "core/stack/ipv6/ip6.h"
#include "core/stack/wire/icmp.h"
#include "core/stack/wire/ipv4.h"
#include "core/stack/wire/ipv6.h"

namespace corvane::stack {

namespace {

// Builds one packet: `header` bytes of IP header (filled by emit) followed by `len` bytes of
// the transport data starting at `offset`. Fragments are always fresh single buffers, so the
// interface sends each without a copy.
template <class Emit>
err_t send_piece(netif* n, bool v6, const ip_addr& dst, const pbuf* data, std::uint16_t offset, std::uint16_t len,
                 std::uint16_t header, Emit&& emit) {
  pbuf* q = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(header + len), PBUF_RAM);
  if (q == nullptr) return ERR_MEM;
  emit(pbuf_first_bytes(q).first(header));
  pbuf_copy_partial(data, static_cast<std::uint8_t*>(q->payload) + header, len, offset);
  err_t e = v6 ? n->output_ip6(n, q, &dst) : n->output(n, q, &dst);
  pbuf_free(q);
  return e;
}

// Prepends `header` bytes in front of p (into its head-room, or into a chained buffer) and
// returns the buffer to send, or nullptr when memory is short. undo() restores p.
struct Prepended {
  pbuf* head = nullptr;
  pbuf* orig = nullptr;
  std::uint16_t header = 0;
  bool chained = false;
  void undo() {
    if (chained) {
      pbuf_free(head);  // drops the header buffer and its reference to orig
    } else if (head != nullptr) {
      pbuf_remove_header(orig, header);
    }
  }
};

Prepended prepend(pbuf* p, std::uint16_t header) {
  Prepended r;
  r.orig = p;
  r.header = header;
  if (p->storage != nullptr && pbuf_add_header(p, header) == 0) {
    r.head = p;
    return r;
  }
  pbuf* h = pbuf_alloc(PBUF_RAW, header, PBUF_RAM);
  if (h == nullptr) return r;
  pbuf_chain(h, p);
  r.head = h;
  r.chained = true;
  return r;
}

// A TCP segment that the interface cuts itself: sent whole, never fragmented.
bool fits_gso(const netif* n, const pbuf* p, std::size_t total) { return p->gso_size != 0 && total <= n->gso_max; }

err_t ip4_output(pbuf* p, const ip_addr& src, const ip_addr& dst, std::uint8_t ttl, std::uint8_t tos,
                 std::uint8_t proto, netif* n) {
  wire::Ipv4Repr h;
  h.tos = tos;
  h.ttl = ttl;
  h.protocol = proto;
  std::memcpy(h.src.data(), src.addr.data(), 4);
  std::memcpy(h.dst.data(), dst.addr.data(), 4);
  h.id = n->stack->next_ip4_id++;
  constexpr std::uint16_t hl = wire::IPV4_HEADER_LEN;
  std::size_t total = std::size_t{p->tot_len} + hl;
  if (total > 0xFFFF) return ERR_VAL;
  if (n->mtu == 0 || total <= n->mtu || fits_gso(n, p, total)) {
    h.total_len = static_cast<std::uint16_t>(total);
    Prepended pre = prepend(p, hl);
    if (pre.head == nullptr) return ERR_MEM;
    pre.head->gso_size = p->gso_size;
    h.emit(pbuf_first_bytes(pre.head).first(hl));
    err_t e = n->output(n, pre.head, &dst);
    pre.undo();
    return e;
  }
  // RFC 791 fragmentation: every fragment but the last carries a multiple of 8 data bytes.
  std::uint16_t per = static_cast<std::uint16_t>((n->mtu - hl) & ~7u);
  if (per == 0) return ERR_VAL;
  for (std::uint16_t off = 0; off < p->tot_len;) {
    std::uint16_t len = std::min<std::uint16_t>(per, static_cast<std::uint16_t>(p->tot_len - off));
    h.frag_offset = off;
    h.more_fragments = off + len < p->tot_len;
    h.total_len = static_cast<std::uint16_t>(hl + len);
    err_t e = send_piece(n, false, dst, p, off, len, hl, [&](wire::bytes_mut b) { h.emit(b); });
    if (e != ERR_OK) return e;
    off = static_cast<std::uint16_t>(off + len);
  }
  return ERR_OK;
}

err_t ip6_output(pbuf* p, const ip_addr& src, const ip_addr& dst, std::uint8_t hop_limit, std::uint8_t tc,
                 std::uint8_t proto, netif* n) {
  wire::Ipv6Repr h;
  h.traffic_class = tc;
  h.hop_limit = hop_limit;
  h.next_header = proto;
  h.src = src.addr;
  h.dst = dst.addr;
  constexpr std::uint16_t hl = wire::IPV6_HEADER_LEN;
  std::size_t total = std::size_t{p->tot_len} + hl;
  if (n->mtu == 0 || total <= n->mtu || fits_gso(n, p, total)) {
    if (total > 0xFFFF) return ERR_VAL;
    h.payload_len = p->tot_len;
    Prepended pre = prepend(p, hl);
    if (pre.head == nullptr) return ERR_MEM;
    pre.head->gso_size = p->gso_size;
    h.emit(pbuf_first_bytes(pre.head).first(hl));
    err_t e = n->output_ip6(n, pre.head, &dst);
    pre.undo();
    return e;
  }
  // RFC 8200 4.5: the fragmentable part is cut into multiples of 8 bytes; the interface MTU is
  // never below the IPv6 minimum of 1280 on a working link, so `per` is positive.
  constexpr std::uint16_t fl = wire::IPV6_FRAG_HEADER_LEN;
  std::uint16_t mtu = std::max<std::uint16_t>(n->mtu, 1280);
  std::uint16_t per = static_cast<std::uint16_t>((mtu - hl - fl) & ~7u);
  wire::Ipv6FragRepr f;
  f.next_header = proto;
  f.ident = n->stack->next_ip6_ident++;
  h.next_header = wire::IPV6_NH_FRAGMENT;
  for (std::uint16_t off = 0; off < p->tot_len;) {
    std::uint16_t len = std::min<std::uint16_t>(per, static_cast<std::uint16_t>(p->tot_len - off));
    f.frag_offset = off;
    f.more_fragments = off + len < p->tot_len;
    h.payload_len = static_cast<std::uint16_t>(fl + len);
    err_t e = send_piece(n, true, dst, p, off, len, hl + fl, [&](wire::bytes_mut b) {
      h.emit(b);
      f.emit(b.subspan(hl));
    });
    if (e != ERR_OK) return e;
    off = static_cast<std::uint16_t>(off + len);
  }
  return ERR_OK;
}

}  // namespace

void ip_init(Stack& s) {
  s.transports.fill(nullptr);
  s.next_ip4_id = 1;
  s.next_ip6_ident = 1;
}

void ip_set_transport_input(Stack& s, std::uint8_t proto, ip_transport_input_fn fn) { s.transports[proto] = fn; }
ip_transport_input_fn ip_get_transport_input(const Stack& s, std::uint8_t proto) { return s.transports[proto]; }

netif* ip_route(Stack& s, const ip_addr&) { return s.interface(); }
netif* ip4_route(Stack& s, const ip_addr& dst) { return ip_route(s, dst); }
netif* ip6_route(Stack& s, const ip_addr& dst) { return ip_route(s, dst); }

err_t ip_input(pbuf* p, netif* inp) {
  if (p == nullptr || inp == nullptr) return ERR_VAL;
  int first = pbuf_try_get_at(p, 0);
  if (first < 0) {
    pbuf_free(p);
    return ERR_OK;
  }
  if ((first >> 4) == 6) {
    ip6_input(p, inp);
  } else {
    ip4_input(p, inp);
  }
  return ERR_OK;
}

err_t ip_output(netif* n, pbuf* p, const ip_addr& src_in, const ip_addr& dst, std::uint8_t ttl, std::uint8_t tos,
                std::uint8_t proto) {
  if (p == nullptr || !(dst.is_v4() || dst.is_v6())) return ERR_VAL;
  if (n == nullptr || n->stack == nullptr) return ERR_RTE;
  ip_addr src = src_in;
  if (src.type == IPADDR_TYPE_ANY || (src.type == dst.type && src.is_any())) {
    if (dst.is_v4()) {
      src = n->ip4;
    } else {
      src = n->ip6_valid[0] ? n->ip6[0] : IP6_ADDR_ANY;
    }
  }
  if (src.type != dst.type) return ERR_VAL;
  if (dst.is_v4()) {
    if (n->output == nullptr) return ERR_IF;
    return ip4_output(p, src, dst, ttl, tos, proto, n);
  }
  if (n->output_ip6 == nullptr) return ERR_IF;
  return ip6_output(p, src, dst, ttl, tos, proto, n);
}

void ip_deliver(pbuf* p, ip_input_info& info) {
  ip_transport_input_fn fn = info.inp->stack->transports[info.proto];
  if (fn != nullptr) {
    fn(p, info);
    return;
  }
  if (info.version == 4 && !info.dst_broadcast && !info.dst_multicast) {
    if (pbuf_add_header(p, info.ip_header_len) == 0) {
      icmp_send_error(info.inp, p, info.src, info.dst, wire::ICMP_DEST_UNREACH, wire::ICMP_DUR_PROTO, 0);
    }
  }
  // IPv6 reports unknown protocols while walking the header chain (ip6.cpp).
  pbuf_free(p);
}

}  // namespace corvane::stack
