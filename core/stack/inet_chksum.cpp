/*
 * Feeds pbuf chains buffer by buffer into one running wire::Checksum, so a packet need not be
 * contiguous to be summed.
 */
#include "core/stack/inet_chksum.h"

#include <algorithm>

namespace corvane::stack {

void inet_chksum_add_pbuf(wire::Checksum& c, const pbuf* p, std::uint16_t len) {
  for (const pbuf* q = p; q != nullptr && len > 0; q = q->next) {
    // The last buffer may count only in part: with len 10 and two buffers of 8 bytes, the adds
    // cover 8 and then 2.
    std::uint16_t n = std::min(len, q->len);
    c.add({static_cast<const std::byte*>(q->payload), n});
    len = static_cast<std::uint16_t>(len - n);
  }
}

std::uint16_t inet_chksum_pbuf(const pbuf* p) {
  wire::Checksum c;
  if (p != nullptr) inet_chksum_add_pbuf(c, p, p->tot_len);
  return c.finish();
}

std::uint16_t ip_chksum_pseudo(const pbuf* p, std::uint8_t proto, std::uint16_t proto_len, const ip_addr* src,
                               const ip_addr* dst) {
  wire::Checksum c;
  wire::add_pseudo_header(c, src->bytes(), dst->bytes(), proto, proto_len);
  inet_chksum_add_pbuf(c, p, proto_len);
  return c.finish();
}

}  // namespace corvane::stack
