/*
 * Decodes the fixed 12-byte header as six big-endian 16-bit fields, after the length check that
 * load_u16 leaves to its callers.
 */
#include "common/dns/header.h"

namespace corvane::dns {

Result<Header> ReadHeader(std::span<const std::byte> msg) {
  if (msg.size() < kHeaderLength) return Fail("message shorter than a DNS header");
  Header h;
  h.id = load_u16(msg, 0);
  h.flags = load_u16(msg, 2);
  h.qdcount = load_u16(msg, 4);
  h.ancount = load_u16(msg, 6);
  h.nscount = load_u16(msg, 8);
  h.arcount = load_u16(msg, 10);
  return h;
}

}  // namespace corvane::dns
