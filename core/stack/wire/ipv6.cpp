/*
 * Converts the IPv6 fixed header and the fragment header between bytes and structs, and follows
 * the chain of extension headers to whatever ends it. Both decoders check the length first, fill a
 * local struct and copy it out last, so a failed decode leaves the caller's struct as it was. The
 * chain walk reads the packet bytes directly instead of taking a decoded struct. It passes options
 * headers to a helper that shares its result struct and records the outcome there when an option
 * stops the walk.
 */
#include "core/stack/wire/ipv6.h"

#include <cstring>

namespace corvane::stack::wire {

WireError Ipv6Repr::parse(bytes_view data, Ipv6Repr& out) {
  if (data.size() < IPV6_HEADER_LEN) return WireError::Truncated;
  std::uint32_t w = get32(data, 0);
  if ((w >> 28) != 6) return WireError::BadVersion;
  Ipv6Repr r;
  // The cast keeps the low 8 bits, which drops the version: 0x6AB12345 >> 20 is 0x6AB, giving
  // class 0xAB and flow label 0x12345.
  r.traffic_class = static_cast<std::uint8_t>(w >> 20);
  r.flow_label = w & 0xFFFFF;
  r.payload_len = get16(data, 4);
  r.next_header = get8(data, 6);
  r.hop_limit = get8(data, 7);
  std::memcpy(r.src.data(), data.data() + 8, 16);
  std::memcpy(r.dst.data(), data.data() + 24, 16);
  out = r;
  return WireError::Ok;
}

bool Ipv6Repr::emit(bytes_mut out) const {
  if (out.size() < IPV6_HEADER_LEN) return false;
  put32(out, 0, (6u << 28) | (std::uint32_t{traffic_class} << 20) | (flow_label & 0xFFFFF));
  put16(out, 4, payload_len);
  put8(out, 6, next_header);
  put8(out, 7, hop_limit);
  std::memcpy(out.data() + 8, src.data(), 16);
  std::memcpy(out.data() + 24, dst.data(), 16);
  return true;
}

WireError Ipv6FragRepr::parse(bytes_view data, Ipv6FragRepr& out) {
  if (data.size() < IPV6_FRAG_HEADER_LEN) return WireError::Truncated;
  Ipv6FragRepr r;
  r.next_header = get8(data, 0);
  std::uint16_t off = get16(data, 2);
  // The upper 13 bits count units of 8 bytes, so masking the low three bits already gives bytes:
  // 0x05A9 means offset 1448 with more fragments to come.
  r.frag_offset = static_cast<std::uint16_t>(off & 0xFFF8);
  r.more_fragments = (off & 1) != 0;
  r.ident = get32(data, 4);
  out = r;
  return WireError::Ok;
}

bool Ipv6FragRepr::emit(bytes_mut out) const {
  if (out.size() < IPV6_FRAG_HEADER_LEN) return false;
  put8(out, 0, next_header);
  put8(out, 1, 0);
  put16(out, 2, static_cast<std::uint16_t>((frag_offset & 0xFFF8) | (more_fragments ? 1 : 0)));
  put32(out, 4, ident);
  return true;
}

namespace {

// Processes the TLV options of a hop-by-hop or destination options header (RFC 8200 4.2).
// Returns true to continue; otherwise fills w with the outcome.
bool process_options(bytes_view hdr, std::size_t hdr_offset, Ipv6Walk& w) {
  // Bytes 0 and 1 are the next-header and length fields; options start after them.
  std::size_t i = 2;
  while (i < hdr.size()) {
    std::uint8_t type = get8(hdr, i);
    if (type == 0) {  // Pad1
      ++i;
      continue;
    }
    if (i + 2 > hdr.size()) {
      w.outcome = Ipv6Walk::Outcome::Drop;
      return false;
    }
    std::size_t len = get8(hdr, i + 1);
    // The value must end inside this header, not just inside the packet: in an 8-byte header, an
    // option at 2 with length 9 would end at 13.
    if (i + 2 + len > hdr.size()) {
      w.outcome = Ipv6Walk::Outcome::Drop;
      return false;
    }
    if (type != 1) {  // anything but PadN is unknown to us (no jumbograms, no router alert use)
      // The top two bits of the type say what to do with an unknown option: 0 skips it, 1 drops
      // the packet, 2 and 3 report it. Type 0xC2 gives 3.
      switch (type >> 6) {
        case 0: break;
        case 1: w.outcome = Ipv6Walk::Outcome::Drop; return false;
        case 2:
        case 3:
          w.outcome = Ipv6Walk::Outcome::ParamProblem;
          w.problem_code = 2;
          // Makes the pointer relative to the packet: an option at 2 in a header at 40 is reported
          // as 42.
          w.problem_pointer = static_cast<std::uint32_t>(hdr_offset + i);
          w.problem_unless_multicast = (type >> 6) == 3;
          return false;
      }
    }
    i += 2 + len;
  }
  return true;
}

}  // namespace

Ipv6Walk ipv6_walk_headers(bytes_view packet, bool (*is_known_upper)(std::uint8_t)) {
  Ipv6Walk w;
  // The outcome starts as Drop, so each bare return for a truncated packet means a silent discard.
  if (packet.size() < IPV6_HEADER_LEN) return w;
  std::uint8_t nh = get8(packet, 6);
  std::size_t off = IPV6_HEADER_LEN;
  std::size_t nh_field = 6;
  bool first = true;
  // Each repeat moves off forward by at least 8 bytes and stays within the packet, so the loop
  // ends.
  for (;;) {
    if (nh == IPV6_NH_NONE) {
      w.outcome = Ipv6Walk::Outcome::NoNextHeader;
      return w;
    }
    if (nh == IPV6_NH_FRAGMENT) {
      if (off + IPV6_FRAG_HEADER_LEN > packet.size()) return w;
      w.outcome = Ipv6Walk::Outcome::Fragment;
      w.frag_offset = off;
      w.nh_field_offset = nh_field;
      return w;
    }
    if (nh == IPV6_NH_HOPOPTS || nh == IPV6_NH_DSTOPTS || nh == IPV6_NH_ROUTING) {
      if (nh == IPV6_NH_HOPOPTS && !first) {
        // Hop-by-hop options may only follow the fixed header.
        w.outcome = Ipv6Walk::Outcome::ParamProblem;
        w.problem_code = 1;
        w.problem_pointer = static_cast<std::uint32_t>(nh_field);
        return w;
      }
      if (off + 8 > packet.size()) return w;
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 200 means 1608.
      std::size_t len = (std::size_t{get8(packet, off + 1)} + 1) * 8;
      if (off + len > packet.size()) return w;
      bytes_view hdr = packet.subspan(off, len);
      if (nh == IPV6_NH_ROUTING) {
        // No forwarding: a routing header that still has segments to visit cannot be obeyed.
        if (get8(hdr, 3) != 0) {
          w.outcome = Ipv6Walk::Outcome::ParamProblem;
          w.problem_code = 0;
          w.problem_pointer = static_cast<std::uint32_t>(off + 2);
          return w;
        }
      } else if (!process_options(hdr, off, w)) {
        return w;
      }
      // Must be saved before off moves on, because the byte naming the following header is the
      // first of this one.
      nh_field = off;
      nh = get8(hdr, 0);
      off += len;
      first = false;
      continue;
    }
    w.nh_field_offset = nh_field;
    // A null callback accepts any protocol number that gets this far.
    if (is_known_upper != nullptr && !is_known_upper(nh)) {
      w.outcome = Ipv6Walk::Outcome::ParamProblem;
      w.problem_code = 1;
      w.problem_pointer = static_cast<std::uint32_t>(nh_field);
      return w;
    }
    w.outcome = Ipv6Walk::Outcome::Upper;
    w.upper_proto = nh;
    w.upper_offset = off;
    return w;
  }
}

}  // namespace corvane::stack::wire
