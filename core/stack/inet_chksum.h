// Checksums over pbuf chains: the glue between wire/checksum.h and packet buffers.
//
// ip_chksum_pseudo is what UDP, TCP and ICMPv6 output use: it sums the pseudo-header of the
// family of src/dst plus the whole chain (proto_len bytes, normally p->tot_len) and returns the
// value to store in the header's checksum field (already inverted; 0 is never turned into
// 0xffff here, UDP over IPv4 does that itself).
#pragma once

#include <cstdint>

#include "core/stack/ip_addr.h"
#include "core/stack/pbuf.h"
#include "core/stack/wire/checksum.h"

namespace corvane::stack {

// Adds up to len bytes of the chain, starting at its first byte, to c.
void inet_chksum_add_pbuf(wire::Checksum& c, const pbuf* p, std::uint16_t len);
// Checksum of the whole chain (ICMPv4).
std::uint16_t inet_chksum_pbuf(const pbuf* p);
// Pseudo-header (family from src/dst) + the first proto_len bytes of the chain.
std::uint16_t ip_chksum_pseudo(const pbuf* p, std::uint8_t proto, std::uint16_t proto_len, const ip_addr* src,
                               const ip_addr* dst);

}  // namespace corvane::stack
