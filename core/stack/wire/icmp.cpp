/*
 * Converts the common 8-byte ICMP header to and from its struct, and copies the target address out
 * of a neighbour discovery message; checksums are carried along, neither computed nor checked.
 */
#include "core/stack/wire/icmp.h"

#include <cstring>

namespace corvane::stack::wire {

WireError IcmpRepr::parse(bytes_view data, IcmpRepr& out) {
  if (data.size() < ICMP_HEADER_LEN) return WireError::Truncated;
  out.type = get8(data, 0);
  out.code = get8(data, 1);
  out.checksum = get16(data, 2);
  out.rest = get32(data, 4);
  return WireError::Ok;
}

bool IcmpRepr::emit(bytes_mut out) const {
  if (out.size() < ICMP_HEADER_LEN) return false;
  put8(out, 0, type);
  put8(out, 1, code);
  put16(out, 2, checksum);
  put32(out, 4, rest);
  return true;
}

WireError nd_parse_target(bytes_view data, std::array<std::uint8_t, 16>& target) {
  // Needs 24 bytes, 8 of header and 16 of target; options after them are ignored.
  if (data.size() < ND_NS_LEN) return WireError::Truncated;
  std::memcpy(target.data(), data.data() + ICMP_HEADER_LEN, 16);
  return WireError::Ok;
}

}  // namespace corvane::stack::wire
