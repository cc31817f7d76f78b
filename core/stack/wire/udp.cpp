/*
 * Decodes and encodes the 8-byte UDP header; decoding writes its output only after the length
 * field has passed both limits.
 */
#include "core/stack/wire/udp.h"

namespace corvane::stack::wire {

WireError UdpRepr::parse(bytes_view data, std::size_t available, UdpRepr& out) {
  // The header itself must lie in data, whatever available says, because the fields are read from
  // there.
  if (data.size() < UDP_HEADER_LEN || available < UDP_HEADER_LEN) return WireError::Truncated;
  UdpRepr r;
  r.src_port = get16(data, 0);
  r.dst_port = get16(data, 2);
  r.length = get16(data, 4);
  r.checksum = get16(data, 6);
  // Exactly 8 is valid: a datagram without data.
  if (r.length < UDP_HEADER_LEN) return WireError::BadLength;
  if (r.length > available) return WireError::Truncated;
  out = r;
  return WireError::Ok;
}

bool UdpRepr::emit(bytes_mut out) const {
  if (out.size() < UDP_HEADER_LEN) return false;
  put16(out, 0, src_port);
  put16(out, 2, dst_port);
  put16(out, 4, length);
  put16(out, 6, checksum);
  return true;
}

}  // namespace corvane::stack::wire
