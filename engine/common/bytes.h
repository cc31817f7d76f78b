// Big-endian integers in protocol byte streams.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ondrix::common {

// `b` holds at least 2 bytes.
inline uint16_t ReadUint16(std::span<const uint8_t> b) { return static_cast<uint16_t>((uint16_t{b[0]} << 8) | b[1]); }

inline void WriteUint16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline void WriteUint64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace ondrix::common
