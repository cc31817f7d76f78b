#include "proxy/dnsfallback/truncated_reply.h"

namespace corvane::proxy::dnsfallback {

Result<std::vector<std::byte>> TruncatedReply(std::span<const std::byte> query) {
  constexpr std::size_t kHeaderLength = 12;
  if (query.size() < kHeaderLength) return Fail("Received malformed DNS query");
  // The bridge lends the datagram read-only, so the reply is a copy changed in the header only.
  std::vector<std::byte> reply(query.begin(), query.end());
  reply[2] |= std::byte{0x80 | 0x02};  // QR, TC
  reply[3] &= std::byte{0xF0};         // RCODE = 0
  // No answer record follows, so the answer count is 0: a count without records behind it makes
  // the message malformed, and strict resolvers drop it instead of asking again over TCP.
  reply[6] = std::byte{0};  // ANCOUNT = 0
  reply[7] = std::byte{0};
  return reply;
}

}  // namespace corvane::proxy::dnsfallback
