// Every decoder under wire/ run over one input, the way the stack meets packets: as an IPv4 or
// IPv6 packet with the transport header where the IP layer says it starts, and each transport
// decoder over the raw bytes too. Whatever decodes is encoded again and decoded back, which must
// give the same value. Header-only so it stays out of the stack library; shared by the
// allocation fuzz target and the wire unit tests, which wrap it in an allocation check.
//
// Allocates nothing itself (scratch buffers are on the stack), so any heap allocation during a
// call is a decoder's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/stack/wire/checksum.h"
#include "core/stack/wire/icmp.h"
#include "core/stack/wire/ipv4.h"
#include "core/stack/wire/ipv6.h"
#include "core/stack/wire/tcp.h"
#include "core/stack/wire/udp.h"

namespace corvane::stack::testing {

inline bool wire_known_upper(std::uint8_t proto) { return proto == 6 || proto == 17 || proto == 58; }

// Transport headers at the start of `seg`; `available` is the datagram length the IP layer
// announced. Returns what broke, or nullptr.
inline const char* decode_transport(wire::bytes_view seg, std::size_t available) {
  using namespace wire;
  std::array<std::byte, TCP_MAX_HEADER_LEN> out{};

  UdpRepr u;
  if (UdpRepr::parse(seg, available, u) == WireError::Ok) {
    UdpRepr back;
    if (!u.emit(out) || UdpRepr::parse(out, u.length, back) != WireError::Ok || !(back == u))
      return "udp header does not survive encoding";
  }

  TcpRepr t;
  if (TcpRepr::parse(seg, t) == WireError::Ok) {
    if (t.header_len > seg.size() || t.header_len < TCP_HEADER_LEN) return "tcp header length outside its bytes";
    TcpRepr back;
    if (!t.emit(out) || TcpRepr::parse(out, back) != WireError::Ok) return "tcp header does not survive encoding";
    // What emit() writes: the blocks that fit beside the other options.
    TcpRepr want = t;
    want.header_len = static_cast<std::uint8_t>(t.buffer_len());
    want.sack_blocks = static_cast<std::uint8_t>(t.emitted_sack_blocks());
    for (std::size_t i = want.sack_blocks; i < want.sack.size(); ++i) want.sack[i] = {};
    if (!(back == want)) return "tcp header changes through encoding";
  }
  (void)tcp_option_mss(seg);
  (void)tcp_option_wscale(seg);
  (void)tcp_option_sack_permitted(seg);
  SackBlocks blocks;
  if (tcp_option_sack(seg, blocks) > TCP_MAX_SACK_BLOCKS) return "tcp sack option reports more blocks than fit";

  IcmpRepr ic;
  if (IcmpRepr::parse(seg, ic) == WireError::Ok) {
    IcmpRepr back;
    if (!ic.emit(out) || IcmpRepr::parse(out, back) != WireError::Ok || !(back == ic))
      return "icmp header does not survive encoding";
  }
  std::array<std::uint8_t, 16> target{};
  (void)nd_parse_target(seg, target);
  (void)internet_checksum(seg);
  return nullptr;
}

inline const char* decode_ipv4(wire::bytes_view pkt) {
  using namespace wire;
  Ipv4Repr h;
  if (Ipv4Repr::parse(pkt, h) != WireError::Ok) return nullptr;
  if (h.header_len < IPV4_HEADER_LEN || h.header_len > pkt.size() || h.total_len < h.header_len)
    return "ipv4 header length outside its bytes";
  std::array<std::byte, IPV4_HEADER_LEN> out{};
  Ipv4Repr back;
  if (!h.emit(out) || internet_checksum(out) != 0 || Ipv4Repr::parse(out, back) != WireError::Ok)
    return "ipv4 header does not survive encoding";
  Ipv4Repr want = h;
  want.header_len = IPV4_HEADER_LEN;
  want.checksum = back.checksum;
  if (!(back == want)) return "ipv4 header changes through encoding";
  const std::size_t end = h.total_len < pkt.size() ? h.total_len : pkt.size();
  return decode_transport(pkt.subspan(h.header_len, end - h.header_len), end - h.header_len);
}

inline const char* decode_ipv6(wire::bytes_view pkt) {
  using namespace wire;
  Ipv6Repr h;
  if (Ipv6Repr::parse(pkt, h) != WireError::Ok) return nullptr;
  std::array<std::byte, IPV6_HEADER_LEN> out{};
  Ipv6Repr back;
  if (!h.emit(out) || Ipv6Repr::parse(out, back) != WireError::Ok || !(back == h))
    return "ipv6 header does not survive encoding";
  for (auto* known : {&wire_known_upper, static_cast<bool (*)(std::uint8_t)>(nullptr)}) {
    const Ipv6Walk w = ipv6_walk_headers(pkt, known);
    if (w.nh_field_offset >= pkt.size()) return "ipv6 next-header field outside the packet";
    switch (w.outcome) {
      case Ipv6Walk::Outcome::Upper:
        if (w.upper_offset > pkt.size()) return "ipv6 upper header outside the packet";
        if (const char* fault = decode_transport(pkt.subspan(w.upper_offset), pkt.size() - w.upper_offset))
          return fault;
        break;
      case Ipv6Walk::Outcome::Fragment: {
        Ipv6FragRepr f;
        if (w.frag_offset > pkt.size() || Ipv6FragRepr::parse(pkt.subspan(w.frag_offset), f) != WireError::Ok)
          return "ipv6 walk reports a fragment header that does not decode";
        std::array<std::byte, IPV6_FRAG_HEADER_LEN> fout{};
        Ipv6FragRepr fback;
        if (!f.emit(fout) || Ipv6FragRepr::parse(fout, fback) != WireError::Ok || !(fback == f))
          return "ipv6 fragment header does not survive encoding";
        break;
      }
      case Ipv6Walk::Outcome::ParamProblem:
        if (w.problem_pointer >= pkt.size()) return "ipv6 parameter-problem pointer outside the packet";
        break;
      case Ipv6Walk::Outcome::NoNextHeader:
      case Ipv6Walk::Outcome::Drop: break;
    }
  }
  return nullptr;
}

// Returns a description of the first broken promise, or nullptr.
inline const char* decode_every_format(wire::bytes_view in) {
  if (const char* fault = decode_ipv4(in)) return fault;
  if (const char* fault = decode_ipv6(in)) return fault;
  wire::Ipv6FragRepr f;
  (void)wire::Ipv6FragRepr::parse(in, f);
  return decode_transport(in, in.size());
}

}  // namespace corvane::stack::testing
