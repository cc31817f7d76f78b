// Internet checksum (RFC 1071) over byte spans, and the pseudo-headers of RFC 768/793 (IPv4)
// and RFC 8200 section 8.1 (IPv6).
//
// Checksum accumulates bytes in any number of pieces of any length: an odd-length piece leaves
// its last byte pending, so summing a pbuf chain piece by piece (or while copying data in) gives
// the same result as summing one contiguous span. finish() returns the one's complement of the
// folded sum, ready to store big-endian with put16. Summing a whole header or segment that
// already carries a correct checksum gives finish() == 0.
// Pure: no state outside the object, no allocation (see wire.h).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/stack/wire/wire.h"

namespace corvane::stack::wire {

class Checksum {
 public:
  void add(bytes_view data) {
    std::size_t i = 0;
    if (odd_ && !data.empty()) {
      sum_ += static_cast<std::uint8_t>(data[0]);
      odd_ = false;
      i = 1;
    }
    // Bulk: 4 bytes at a time in host order (RFC 1071 2(B): the sum is byte-order
    // independent; folded() swaps the folded host-order sum back to network order).
    for (; i + 4 <= data.size(); i += 4) {
      std::uint32_t w;
      std::memcpy(&w, data.data() + i, 4);
      native_ += w;
    }
    for (; i + 1 < data.size(); i += 2) sum_ += get16(data, i);
    if (i < data.size()) {
      sum_ += std::uint64_t{static_cast<std::uint8_t>(data[i])} << 8;
      odd_ = true;
    }
  }
  // Adds a 16-bit word at an even position (pseudo-header fields); must not follow an odd piece.
  void add16(std::uint16_t v) { sum_ += v; }
  void add32(std::uint32_t v) { sum_ += (v >> 16) + (v & 0xFFFF); }

  // The folded one's-complement sum, not yet inverted (to combine partial sums).
  std::uint16_t folded() const {
    std::uint64_t n = native_;
    while (n >> 16) n = (n & 0xFFFF) + (n >> 16);
    if constexpr (std::endian::native == std::endian::little) n = ((n & 0xFF) << 8) | (n >> 8);
    std::uint64_t s = sum_ + n;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(s);
  }
  std::uint16_t finish() const { return static_cast<std::uint16_t>(~folded()); }

 private:
  std::uint64_t sum_ = 0;     // network-order 16-bit words
  std::uint64_t native_ = 0;  // host-order 32-bit words
  bool odd_ = false;
};

// Checksum of one contiguous span.
inline std::uint16_t internet_checksum(bytes_view data) {
  Checksum c;
  c.add(data);
  return c.finish();
}

// Adds the pseudo-header: src and dst are both 4 bytes (IPv4) or both 16 bytes (IPv6);
// length is the upper-layer length (header + data).
inline void add_pseudo_header(Checksum& c, bytes_view src, bytes_view dst, std::uint8_t proto, std::uint32_t length) {
  c.add(src);
  c.add(dst);
  if (src.size() == 4) {
    c.add16(proto);
    c.add16(static_cast<std::uint16_t>(length));
  } else {
    c.add32(length);
    c.add16(proto);
  }
}

}  // namespace corvane::stack::wire
