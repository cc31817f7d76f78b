#include "core/stack/tcp/copy_sum.h"

#include <bit>
#include <cstring>

namespace corvane::stack::tcp {

uint16_t copy_and_sum(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  // Sum 32-bit native-order words into a 64-bit accumulator; the one's-complement sum is
  // independent of byte order up to a final swap (RFC 1071 section 2(B)).
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint32_t w[8];
    std::memcpy(w, s + i, 32);
    std::memcpy(d + i, w, 32);
    acc += uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, s + i, 4);
    std::memcpy(d + i, &w, 4);
    acc += w;
  }
  // Tail: assemble the remaining bytes in memory order into a native word.
  if (i < n) {
    unsigned char tail[4] = {0, 0, 0, 0};
    std::memcpy(tail, s + i, n - i);
    std::memcpy(d + i, s + i, n - i);
    uint32_t w;
    std::memcpy(&w, tail, 4);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  auto folded = static_cast<uint16_t>(acc);
  // The native-order sum of a little-endian host is the byte-swapped network-order sum.
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>((folded << 8) | (folded >> 8));
  }
  return folded;
}

}  // namespace corvane::stack::tcp
