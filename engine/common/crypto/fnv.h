// 32-bit FNV-1a (offset basis 0x811c9dc5, prime 0x01000193). Pure; header only.
#pragma once

#include <cstdint>
#include <span>

namespace ondrix::common::crypto {

class Fnv1a32 {
 public:
  void Update(std::span<const uint8_t> data) {
    for (uint8_t b : data) h_ = (h_ ^ b) * 0x01000193u;
  }
  uint32_t Sum() const { return h_; }

 private:
  uint32_t h_ = 0x811c9dc5u;
};

inline uint32_t Fnv1a(std::span<const uint8_t> data) {
  Fnv1a32 f;
  f.Update(data);
  return f.Sum();
}

}  // namespace ondrix::common::crypto
