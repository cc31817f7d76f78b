#include "core/stack/icmp.h"

#include <algorithm>
#include <cstring>

#include "core/stack/inet_chksum.h"
#include "core/stack/instance.h"
#include "core/stack/timeouts.h"
#include "core/stack/wire/icmp.h"
#include "core/stack/wire/ipv4.h"
#include "core/stack/wire/ipv6.h"

namespace corvane::stack {

namespace {

// Turns the echo request in p (at its ICMP header) into the reply and sends it from the pinged
// address. The request's buffer is reused when it may be written, so a ping costs no allocation.
void echo_reply(pbuf* p, const ip_input_info& info, std::uint8_t reply_type, std::uint8_t ttl) {
  if (!pbuf_is_writable(p)) {
    pbuf* copy = pbuf_clone(PBUF_IP, PBUF_RAM, p);
    pbuf_free(p);
    if (copy == nullptr) return;
    p = copy;
  }
  pbuf_put_at(p, 0, reply_type);
  pbuf_put_at(p, 2, 0);
  pbuf_put_at(p, 3, 0);
  std::uint16_t sum =
      info.version == 4 ? inet_chksum_pbuf(p) : ip_chksum_pseudo(p, IP_PROTO_ICMP6, p->tot_len, &info.dst, &info.src);
  pbuf_put_at(p, 2, static_cast<std::uint8_t>(sum >> 8));
  pbuf_put_at(p, 3, static_cast<std::uint8_t>(sum));
  ip_output(info.inp, p, info.dst, info.src, ttl, info.tos, info.version == 4 ? IP_PROTO_ICMP : IP_PROTO_ICMP6);
  pbuf_free(p);
}

// RFC 4861 7.2.4: answer a solicitation with an advertisement from the target. Every address
// is ours, so any target is answered (duplicate-address probes excepted, below). A
// point-to-point interface has no link-layer address, so no option is carried.
void neighbour_advert(pbuf* p, const ip_input_info& info) {
  std::array<std::uint8_t, 16> target{};
  std::array<std::byte, wire::ND_NS_LEN> ns{};
  if (info.ttl != 255 || pbuf_copy_partial(p, ns.data(), ns.size(), 0) != ns.size() ||
      wire::nd_parse_target(ns, target) != wire::WireError::Ok || ip_addr::v6(target).is_multicast()) {
    return;
  }
  ip_addr tgt = ip_addr::v6(target);
  bool dad = info.src.is_any();
  // A duplicate-address probe is answered only for the interface's own addresses: answering
  // it for any target would make the host's own address on the link look duplicated.
  if (dad && !netif_has_addr(info.inp, tgt)) return;
  ip_addr to = info.src;
  if (dad) {
    // Duplicate address detection: the answer goes to all nodes, not solicited.
    to = ip_addr::v6({0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  }
  pbuf* q = pbuf_alloc(PBUF_IP, wire::ND_NS_LEN, PBUF_RAM);
  if (q == nullptr) return;
  wire::IcmpRepr na;
  na.type = wire::ICMP6_NA;
  na.rest = wire::ND_NA_FLAG_OVERRIDE | (dad ? 0 : wire::ND_NA_FLAG_SOLICITED);
  na.emit(pbuf_first_bytes(q));
  std::memcpy(static_cast<std::uint8_t*>(q->payload) + wire::ICMP_HEADER_LEN, target.data(), 16);
  std::uint16_t sum = ip_chksum_pseudo(q, IP_PROTO_ICMP6, q->tot_len, &tgt, &to);
  wire::put16(pbuf_first_bytes(q), 2, sum);
  ip_output(info.inp, q, tgt, to, ICMP6_HOPLIM, 0, IP_PROTO_ICMP6);
  pbuf_free(q);
}

// RFC 4443 2.4 (f) and RFC 1812 4.3.2.8: errors are rate-limited, a token bucket refilled at
// ICMP_ERROR_RATE per second up to a burst of as many, shared by both families.
bool take_error_token(Stack& s) {
  std::uint32_t now = sys_now();
  if (!s.icmp_error_tokens_init) {
    s.icmp_error_tokens_init = true;
    s.icmp_error_refill_at = now;
  }
  std::uint32_t elapsed = now - s.icmp_error_refill_at;
  std::uint32_t add = static_cast<std::uint32_t>(std::uint64_t{elapsed} * ICMP_ERROR_RATE / 1000);
  if (add > 0) {
    s.icmp_error_tokens = std::min<std::uint32_t>(ICMP_ERROR_RATE, s.icmp_error_tokens + add);
    s.icmp_error_refill_at += static_cast<std::uint32_t>(std::uint64_t{add} * 1000 / ICMP_ERROR_RATE);
    if (s.icmp_error_tokens == ICMP_ERROR_RATE) s.icmp_error_refill_at = now;
  }
  if (s.icmp_error_tokens == 0) return false;
  --s.icmp_error_tokens;
  return true;
}

}  // namespace

void icmp_reset(Stack& s) {
  s.icmp_error_tokens = ICMP_ERROR_RATE;
  s.icmp_error_tokens_init = false;
}

void icmp_input(pbuf* p, const ip_input_info& info) {
  wire::IcmpRepr h;
  if (info.version != 4 || wire::IcmpRepr::parse(pbuf_first_bytes(p), h) != wire::WireError::Ok) {
    pbuf_free(p);
    return;
  }
  // RFC 1122 3.2.2.6 allows ignoring echo requests to broadcast and multicast addresses; we do,
  // since a reply must come from a unicast address that was pinged.
  if (h.type == wire::ICMP_ECHO && !info.dst_broadcast && !info.dst_multicast) {
    echo_reply(p, info, wire::ICMP_ECHO_REPLY, ICMP_TTL);
    return;
  }
  pbuf_free(p);
}

void icmp6_input(pbuf* p, const ip_input_info& info) {
  wire::IcmpRepr h;
  if (info.version != 6 || wire::IcmpRepr::parse(pbuf_first_bytes(p), h) != wire::WireError::Ok) {
    pbuf_free(p);
    return;
  }
  switch (h.type) {
    case wire::ICMP6_ECHO:
      if (!info.dst_multicast) {
        echo_reply(p, info, wire::ICMP6_ECHO_REPLY, ICMP6_HOPLIM);
        return;
      }
      break;
    case wire::ICMP6_NS: neighbour_advert(p, info); break;
    default:
      // Router solicitations/advertisements, redirects, multicast listener messages and
      // errors need nothing on a point-to-point link without forwarding.
      break;
  }
  pbuf_free(p);
}

void icmp_send_error(netif* n, const pbuf* orig, const ip_addr& orig_src, const ip_addr& orig_dst, std::uint8_t type,
                     std::uint8_t code, std::uint32_t rest) {
  if (orig == nullptr || orig_src.is_any() || orig_src.is_multicast()) return;
  if (n == nullptr || n->stack == nullptr) return;
  bool v6 = orig_src.is_v6();
  // Never answer an ICMP error with another one (RFC 1122 3.2.2, RFC 4443 2.4 e.1).
  wire::bytes_view hdr = pbuf_first_bytes(orig);
  if (!v6) {
    wire::Ipv4Repr ih;
    if (wire::Ipv4Repr::parse(hdr, ih) != wire::WireError::Ok) return;
    if (ih.protocol == IP_PROTO_ICMP) {
      int t = pbuf_try_get_at(orig, ih.header_len);
      if (t < 0) return;
      wire::IcmpRepr probe;
      probe.type = static_cast<std::uint8_t>(t);
      if (probe.is_icmp4_error()) return;
    }
  } else {
    wire::Ipv6Walk w = wire::ipv6_walk_headers(hdr, nullptr);
    if (w.outcome == wire::Ipv6Walk::Outcome::Upper && w.upper_proto == IP_PROTO_ICMP6) {
      int t = pbuf_try_get_at(orig, static_cast<std::uint16_t>(w.upper_offset));
      if (t >= 0 && t < 128) return;
    }
  }
  if (!take_error_token(*n->stack)) return;
  // Quote: IPv4 header + 8 bytes (RFC 792); IPv6: as much as fits in 1280 bytes (RFC 4443 2.4 c).
  std::uint16_t quote;
  if (!v6) {
    quote = static_cast<std::uint16_t>(
        std::min<std::size_t>(orig->tot_len, std::size_t{static_cast<std::uint8_t>(hdr[0]) & 0x0Fu} * 4 + 8));
  } else {
    quote = std::min<std::uint16_t>(orig->tot_len, 1280 - 40 - 8);
  }
  pbuf* q = pbuf_alloc(PBUF_IP, static_cast<std::uint16_t>(wire::ICMP_HEADER_LEN + quote), PBUF_RAM);
  if (q == nullptr) return;
  wire::IcmpRepr e;
  e.type = type;
  e.code = code;
  e.rest = rest;
  e.emit(pbuf_first_bytes(q));
  pbuf_copy_partial(orig, static_cast<std::uint8_t*>(q->payload) + wire::ICMP_HEADER_LEN, quote, 0);
  // The error comes from the address the offending packet was sent to, when that is unicast.
  ip_addr from = orig_dst;
  if (from.is_multicast() || from.is_any() || netif_is_ip4_broadcast(n, from)) {
    from = v6 ? (n->ip6_valid[0] ? n->ip6[0] : IP6_ADDR_ANY) : n->ip4;
  }
  std::uint16_t sum = v6 ? ip_chksum_pseudo(q, IP_PROTO_ICMP6, q->tot_len, &from, &orig_src) : inet_chksum_pbuf(q);
  wire::put16(pbuf_first_bytes(q), 2, sum);
  ip_output(n, q, from, orig_src, IP_DEFAULT_TTL, 0, v6 ? IP_PROTO_ICMP6 : IP_PROTO_ICMP);
  pbuf_free(q);
}

}  // namespace corvane::stack
