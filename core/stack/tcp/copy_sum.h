// Copying with the Internet checksum computed in the same pass, so that data written by the
// application is read once: TCP keeps the partial sum of each queued segment's payload and only
// adds the header and pseudo-header when it sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::stack::tcp {

// Copies n bytes from src to dst and returns their one's-complement sum folded to 16 bits, as
// if the first byte sat at an even offset of the segment.
uint16_t copy_and_sum(void* dst, const void* src, size_t n);

// Adds a partial sum of bytes that begin at `offset` within the payload to `acc`: a piece that
// starts at an odd offset has its bytes in the other halves of the 16-bit words.
inline uint16_t sum_combine(uint16_t acc, uint16_t part, size_t offset) {
  if (offset & 1) part = static_cast<uint16_t>((part << 8) | (part >> 8));
  uint32_t s = uint32_t{acc} + part;
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

}  // namespace corvane::stack::tcp
