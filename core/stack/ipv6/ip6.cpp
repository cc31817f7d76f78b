#include "core/stack/ipv6/ip6.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/stack/icmp.h"
#include "core/stack/instance.h"
#include "core/stack/ip.h"
#include "core/stack/ipv4/ip4.h"
#include "core/stack/reassembly.h"
#include "core/stack/wire/icmp.h"
#include "core/stack/wire/ipv6.h"

namespace corvane::stack {

namespace {

bool accepted_multicast(const netif* inp, const ip_addr& dst) {
  static constexpr std::uint8_t all_nodes_if[16] = {0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t all_nodes_link[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(dst.addr.data(), all_nodes_if, 16) == 0 || std::memcmp(dst.addr.data(), all_nodes_link, 16) == 0) {
    return true;
  }
  if (!dst.is_solicited_node()) return false;
  for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
    if (inp->ip6_valid[i] && std::memcmp(inp->ip6[i].addr.data() + 13, dst.addr.data() + 13, 3) == 0) return true;
  }
  return false;
}

void param_problem(netif* inp, const pbuf* p, const ip_addr& src, const ip_addr& dst, std::uint8_t code,
                   std::uint32_t pointer) {
  icmp_send_error(inp, p, src, dst, wire::ICMP6_PP, code, pointer);
}

// Processes a packet whose fixed header passed the checks. `pkt` views the whole packet from its
// fixed header; `p` is one contiguous buffer holding it from byte `skip` on (a datagram rebuilt
// from fragments may be longer than one buffer holds with its fixed header). `skip` != 0 marks
// such a datagram, in which a second fragment header is dropped.
void process(pbuf* p, wire::bytes_view pkt, std::size_t skip, netif* inp, const ip_addr& src, const ip_addr& dst) {
  wire::Ipv6Walk w = wire::ipv6_walk_headers(pkt, nullptr);
  // An upper layer this stack has no entry for is an unrecognized next header.
  if (w.outcome == wire::Ipv6Walk::Outcome::Upper && ip_get_transport_input(*inp->stack, w.upper_proto) == nullptr) {
    w.outcome = wire::Ipv6Walk::Outcome::ParamProblem;
    w.problem_code = 1;
    w.problem_pointer = static_cast<std::uint32_t>(w.nh_field_offset);
  }
  bool multicast = dst.is_multicast();
  switch (w.outcome) {
    case wire::Ipv6Walk::Outcome::Drop:
    case wire::Ipv6Walk::Outcome::NoNextHeader: pbuf_free(p); return;
    case wire::Ipv6Walk::Outcome::ParamProblem:
      if (!(multicast && w.problem_unless_multicast)) {
        if (skip == 0) {
          param_problem(inp, p, src, dst, w.problem_code, w.problem_pointer);
        } else if (pbuf* quote = pbuf_alloc(
                       PBUF_RAW, static_cast<std::uint16_t>(std::min<std::size_t>(pkt.size(), 1280)), PBUF_RAM)) {
          // The error quotes the packet's start only: a copy of that much, fixed header first.
          std::memcpy(quote->payload, pkt.data(), quote->len);
          param_problem(inp, quote, src, dst, w.problem_code, w.problem_pointer);
          pbuf_free(quote);
        }
      }
      pbuf_free(p);
      return;
    case wire::Ipv6Walk::Outcome::Upper: {
      ip_input_info info;
      info.src = src;
      info.dst = dst;
      info.version = 6;
      info.proto = w.upper_proto;
      info.ip_header_len = static_cast<std::uint16_t>(w.upper_offset);
      info.ttl = wire::get8(pkt, 7);
      info.tos = static_cast<std::uint8_t>(wire::get32(pkt, 0) >> 20);
      info.dst_multicast = multicast;
      info.inp = inp;
      info.ip_header = pkt.first(w.upper_offset);
      pbuf_remove_header(p, w.upper_offset - skip);
      ip_deliver(p, info);
      return;
    }
    case wire::Ipv6Walk::Outcome::Fragment: break;
  }
  wire::Ipv6FragRepr f;
  if (skip != 0 || wire::Ipv6FragRepr::parse(pkt.subspan(w.frag_offset), f) != wire::WireError::Ok) {
    pbuf_free(p);
    return;
  }
  std::size_t data_at = w.frag_offset + wire::IPV6_FRAG_HEADER_LEN;
  std::size_t data_len = pkt.size() - data_at;
  // RFC 8200 4.5: a non-final fragment whose length is not a multiple of 8, or a fragment
  // reaching past 65535 bytes, is answered with a parameter problem.
  if (f.more_fragments && data_len % 8 != 0) {
    param_problem(inp, p, src, dst, 0, 4);
    pbuf_free(p);
    return;
  }
  // The reassembled payload length counts the unfragmentable headers after the fixed one too.
  if (w.frag_offset - wire::IPV6_HEADER_LEN + std::size_t{f.frag_offset} + data_len > 0xFFFF) {
    param_problem(inp, p, src, dst, 0, static_cast<std::uint32_t>(w.frag_offset + 2));
    pbuf_free(p);
    return;
  }
  // The unfragmentable part, with the next-header byte that named the fragment header
  // rewritten to the fragmentable part's first header.
  std::vector<std::byte> unfrag(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(w.frag_offset));
  unfrag[w.nh_field_offset] = std::byte{f.next_header};
  if (!pbuf_is_writable(p)) {
    pbuf* copy = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
    pbuf_free(p);
    if (copy == nullptr) return;
    p = copy;
  }
  pbuf_remove_header(p, data_at);
  reass_key key{src, dst, f.ident, 0};
  auto done = inp->stack->reass6.add(key, unfrag, f.frag_offset, f.more_fragments, p);
  if (done.packet == nullptr) return;
  pbuf* q = done.packet;
  // The fixed header in front of the payload: in the buffer's head-room when it fits there, else
  // the whole packet in one copy for the header walk (a payload of more than 65,495 bytes).
  constexpr std::size_t fixed = wire::IPV6_HEADER_LEN;
  auto* start = static_cast<std::byte*>(q->payload);
  std::vector<std::byte> flat;
  wire::bytes_mut whole;
  if (static_cast<std::size_t>(static_cast<std::uint8_t*>(q->payload) - q->storage) >= fixed) {
    whole = {start - fixed, fixed + q->len};
  } else {
    flat.resize(fixed + q->len);
    std::memcpy(flat.data(), done.prefix.data(), fixed);
    std::memcpy(flat.data() + fixed, start, q->len);
    whole = flat;
  }
  wire::put16(whole, 4, q->tot_len);
  process(q, whole, fixed, inp, src, dst);
}

}  // namespace

void ip6_input(pbuf* p, netif* inp) {
  if (p->next != nullptr) {
    // Extension headers may straddle buffers; one contiguous copy keeps the walk simple (the
    // bridge's packets of up to 1514 bytes arrive as one buffer anyway).
    pbuf* flat = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
    pbuf_free(p);
    if (flat == nullptr) return;
    p = flat;
  }
  wire::Ipv6Repr h;
  if (wire::Ipv6Repr::parse(pbuf_first_bytes(p), h) != wire::WireError::Ok ||
      std::size_t{h.payload_len} + wire::IPV6_HEADER_LEN > p->tot_len) {
    pbuf_free(p);
    return;
  }
  pbuf_realloc(p, static_cast<std::uint16_t>(h.payload_len + wire::IPV6_HEADER_LEN));
  ip_addr src = ip_addr::v6(h.src);
  ip_addr dst = ip_addr::v6(h.dst);
  bool drop = src.is_v4_mapped() || dst.is_v4_mapped() || src.is_multicast() ||
              (src.is_any() && !dst.is_solicited_node()) || dst.is_any();
  if (!drop && dst.is_multicast()) drop = !accepted_multicast(inp, dst);
  if (drop) {
    pbuf_free(p);
    return;
  }
  process(p, pbuf_first_bytes(p), 0, inp, src, dst);
}

void ip6_reass_tmr(Stack& s) {
  netif* n = s.interface();
  s.reass6.tick([n](const reass_key& key, const pbuf* first) {
    // RFC 8200 4.5: time exceeded (fragment reassembly) when the first fragment arrived.
    if (!key.dst.is_multicast()) icmp_send_error(n, first, key.src, key.dst, wire::ICMP6_TE, wire::ICMP6_TE_FRAG, 0);
  });
}

void ip6_reass_reset(Stack& s) { s.reass6.clear(); }
std::size_t ip6_reass_pending(const Stack& s) { return s.reass6.datagrams(); }

}  // namespace corvane::stack
