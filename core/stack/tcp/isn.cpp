/*
 * Derives a sequence number by adding a clock count to a keyed hash of the connection tuple. The
 * hash absorbs 8-byte words, then one closing word, and mixes four more rounds before folding its
 * state.
 */
#include "core/stack/tcp/isn.h"

#include <cstring>

namespace corvane::stack::tcp {

namespace {
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Assembling byte by byte gives the same hash on either host byte order.
uint64_t load_le64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
}  // namespace

uint64_t siphash24(const IsnKey& key, std::span<const std::byte> data) {
  SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
             key[1] ^ 0x7465646279746573ull};
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) s.absorb(load_le64(data.data() + i));
  // The length's low byte takes the top byte and at most 7 leftover bytes sit below it: 15 bytes
  // put 0x0F on top.
  uint64_t last = uint64_t{n & 0xFF} << 56;
  for (size_t j = 0; i + j < n; ++j) last |= uint64_t{static_cast<uint8_t>(data[i + j])} << (8 * j);
  s.absorb(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint32_t isn_generate(const IsnKey& key, std::span<const std::byte> tuple, uint64_t now_us) {
  // Truncation wraps the count after 2^32 ticks, about 4.8 hours.
  const auto m = static_cast<uint32_t>(now_us / 4);
  return m + static_cast<uint32_t>(siphash24(key, tuple));
}

}  // namespace corvane::stack::tcp
