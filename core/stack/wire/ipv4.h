// IPv4 header (RFC 791): checked decoding of the fixed header and encoding with checksum.
// Pure (see wire.h).
#pragma once

#include <array>
#include <cstdint>

#include "core/stack/wire/wire.h"

namespace corvane::stack::wire {

inline constexpr std::size_t IPV4_HEADER_LEN = 20;
inline constexpr std::uint16_t IPV4_FLAG_DF = 0x4000;
inline constexpr std::uint16_t IPV4_FLAG_MF = 0x2000;
inline constexpr std::uint16_t IPV4_OFFSET_MASK = 0x1FFF;

struct Ipv4Repr {
  std::uint8_t header_len = IPV4_HEADER_LEN;  // bytes, options included
  std::uint8_t tos = 0;
  std::uint16_t total_len = 0;
  std::uint16_t id = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  std::uint16_t frag_offset = 0;  // bytes
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::uint16_t checksum = 0;
  std::array<std::uint8_t, 4> src{};
  std::array<std::uint8_t, 4> dst{};

  // Decodes the header at the start of `data` (the bytes available contiguously). Checks the
  // version, a header length of at least 20 bytes that fits in `data`, and a total length not
  // shorter than the header. Whether total_len fits the packet is the caller's check (the
  // packet may continue in further buffers). The checksum is decoded, not verified.
  static WireError parse(bytes_view data, Ipv4Repr& out);
  // Writes a 20-byte header (no options) with a fresh checksum; false when out is too short.
  bool emit(bytes_mut out) const;
  bool is_fragment() const { return more_fragments || frag_offset != 0; }

  bool operator==(const Ipv4Repr&) const = default;
};

// Recomputes the header checksum in place over header_len bytes (false when too short).
bool ipv4_fill_checksum(bytes_mut header, std::size_t header_len);

}  // namespace corvane::stack::wire
