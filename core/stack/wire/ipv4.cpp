/*
 * Converts between the IPv4 header on the wire and a struct in host order, with the fragment
 * offset in bytes instead of 8-byte units. Decoding steps over options by length only, and
 * encoding writes none. Encoding ends by computing the checksum, which has to come last because it
 * covers the other fields.
 */
#include "core/stack/wire/ipv4.h"

#include <cstring>

#include "core/stack/wire/checksum.h"

namespace corvane::stack::wire {

WireError Ipv4Repr::parse(bytes_view data, Ipv4Repr& out) {
  if (data.size() < IPV4_HEADER_LEN) return WireError::Truncated;
  std::uint8_t vihl = get8(data, 0);
  if ((vihl >> 4) != 4) return WireError::BadVersion;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  std::size_t hlen = std::size_t{vihl & 0x0Fu} * 4;
  if (hlen < IPV4_HEADER_LEN) return WireError::BadLength;
  if (hlen > data.size()) return WireError::Truncated;
  Ipv4Repr r;
  r.header_len = static_cast<std::uint8_t>(hlen);
  r.tos = get8(data, 1);
  r.total_len = get16(data, 2);
  if (r.total_len < hlen) return WireError::BadLength;
  r.id = get16(data, 4);
  std::uint16_t frag = get16(data, 6);
  r.dont_fragment = (frag & IPV4_FLAG_DF) != 0;
  r.more_fragments = (frag & IPV4_FLAG_MF) != 0;
  // For example 0x20B9 means more fragments follow and an offset of 185 * 8 = 1480 bytes.
  r.frag_offset = static_cast<std::uint16_t>((frag & IPV4_OFFSET_MASK) * 8u);
  r.ttl = get8(data, 8);
  r.protocol = get8(data, 9);
  r.checksum = get16(data, 10);
  std::memcpy(r.src.data(), data.data() + 12, 4);
  std::memcpy(r.dst.data(), data.data() + 16, 4);
  // Assigned only after all checks, so a failed parse leaves out unchanged.
  out = r;
  return WireError::Ok;
}

bool Ipv4Repr::emit(bytes_mut out) const {
  if (out.size() < IPV4_HEADER_LEN) return false;
  put8(out, 0, 0x45);
  put8(out, 1, tos);
  put16(out, 2, total_len);
  put16(out, 4, id);
  std::uint16_t frag = static_cast<std::uint16_t>((frag_offset / 8u) & IPV4_OFFSET_MASK);
  if (dont_fragment) frag |= IPV4_FLAG_DF;
  if (more_fragments) frag |= IPV4_FLAG_MF;
  put16(out, 6, frag);
  put8(out, 8, ttl);
  put8(out, 9, protocol);
  std::memcpy(out.data() + 12, src.data(), 4);
  std::memcpy(out.data() + 16, dst.data(), 4);
  return ipv4_fill_checksum(out, IPV4_HEADER_LEN);
}

bool ipv4_fill_checksum(bytes_mut header, std::size_t header_len) {
  if (header_len < IPV4_HEADER_LEN || header.size() < header_len) return false;
  // The field lies inside the summed range, so an old value would distort the result.
  put16(header, 10, 0);
  put16(header, 10, internet_checksum(header.first(header_len)));
  return true;
}

}  // namespace corvane::stack::wire
