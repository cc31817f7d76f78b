// Lower-case hexadecimal text of bytes (digests and keys in logs and tests). Pure; header only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ondrix::common::crypto {

inline std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace ondrix::common::crypto
