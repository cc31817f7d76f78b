// SHAKE128 (FIPS 202) as an extendable-output stream: absorb a seed once, then draw any number
// of bytes in any pieces. OpenSSL 3.0 (this platform's library) can take only one output of an
// extendable-output function, so the sponge is ours; tests compare it with OpenSSL's one-shot
// output. Pure; never blocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ondrix::common::crypto {

class Shake128Stream {
 public:
  explicit Shake128Stream(std::span<const uint8_t> seed);

  void Read(std::span<uint8_t> out);
  uint16_t ReadUint16BE() {
    uint8_t b[2];
    Read(b);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }

 private:
  static constexpr size_t kRate = 168;
  void Permute();
  uint8_t Byte(size_t i) const;
  void XorByte(size_t i, uint8_t v);

  std::array<uint64_t, 25> state_{};
  size_t pos_ = 0;  // next output byte within the rate
};

}  // namespace ondrix::common::crypto
