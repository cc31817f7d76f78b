// Keccak-f[1600] with the constants of FIPS 202; lanes are kept as little-endian words.
#include "engine/common/crypto/shake.h"

#include <bit>

namespace ondrix::common::crypto {

namespace {

// One constant for each of the 24 rounds, XORed into lane 0 as the round's last step.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Rotation of each lane visited by the combined rho and pi steps, and the lane visited.
constexpr int kRotation[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                               27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Read together with kRotation, index by index: lane 1 moves to lane 10 rotated by 1, the old lane
// 10 to lane 7 rotated by 3, and so on until lane 1 is refilled. Lane 0 is absent because it stays
// where it is.
constexpr int kLane[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

}  // namespace

Shake128Stream::Shake128Stream(std::span<const uint8_t> seed) {
  size_t at = 0;
  for (uint8_t b : seed) {
    XorByte(at++, b);
    // Permuting as soon as a block is full keeps at below kRate after the loop, so the padding has
    // room even for a 168-byte seed.
    if (at == kRate) {
      Permute();
      at = 0;
    }
  }
  XorByte(at, 0x1f);  // SHAKE domain bits and the first padding bit
  // With at = 167 both marks share this byte and combine to 0x9f, which is why they are XORed in.
  XorByte(kRate - 1, 0x80);
  // Makes the first output block ready, so Read can start at pos_ 0 and permutes only after 168
  // bytes.
  Permute();
}

// Lanes hold their lowest byte first: byte 10 is bits 16 to 23 of lane 1.
uint8_t Shake128Stream::Byte(size_t i) const { return static_cast<uint8_t>(state_[i / 8] >> (8 * (i % 8))); }

void Shake128Stream::XorByte(size_t i, uint8_t v) { state_[i / 8] ^= static_cast<uint64_t>(v) << (8 * (i % 8)); }

void Shake128Stream::Read(std::span<uint8_t> out) {
  for (uint8_t& b : out) {
    if (pos_ == kRate) {
      Permute();
      pos_ = 0;
    }
    b = Byte(pos_++);
  }
}

void Shake128Stream::Permute() {
  uint64_t* a = state_.data();
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
    // Column parities are all taken before a lane changes, because each column is then mixed with
    // the parities of both its neighbours.
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t carry = a[1];
    for (int i = 0; i < 24; ++i) {
      uint64_t next = a[kLane[i]];
      a[kLane[i]] = std::rotl(carry, kRotation[i]);
      carry = next;
    }
    for (int y = 0; y < 25; y += 5) {
      // The row is copied first, since each new lane needs the old values of the next two.
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

}  // namespace ondrix::common::crypto
