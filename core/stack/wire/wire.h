// wire/: pure encoders and decoders of the stack's packet formats over byte spans.
//
// Promise kept by every function under wire/: no input, however short, long or malformed, makes
// it read or write outside the spans it is given, crash or allocate. Malformed input yields an
// error value. No state, no clock, no allocation; these functions are what the fuzzer hammers.
//
// This header holds the big-endian field accessors that the formats share. Callers check
// bounds before using them (the format views do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::stack::wire {

using bytes_view = std::span<const std::byte>;
using bytes_mut = std::span<std::byte>;

inline std::uint8_t get8(bytes_view b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }
inline std::uint16_t get16(bytes_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(b[at]) << 8) | static_cast<unsigned>(b[at + 1]));
}
inline std::uint32_t get32(bytes_view b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}
inline void put8(bytes_mut b, std::size_t at, std::uint8_t v) { b[at] = std::byte{v}; }
inline void put16(bytes_mut b, std::size_t at, std::uint16_t v) {
  b[at] = std::byte(static_cast<std::uint8_t>(v >> 8));
  b[at + 1] = std::byte(static_cast<std::uint8_t>(v));
}
inline void put32(bytes_mut b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// Why a decode failed; the stack drops (or answers) the packet and counts the reason.
enum class WireError : std::uint8_t {
  Ok,
  Truncated,   // the bytes end before the header or the length it announces
  BadVersion,  // IP version field is not the expected one
  BadLength,   // a length field is inconsistent (too small or beyond the buffer)
  BadOption,   // an extension header or option is malformed
};

}  // namespace corvane::stack::wire
