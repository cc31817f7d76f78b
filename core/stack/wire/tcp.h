// TCP header (RFC 9293 section 3.1). Pure (see wire.h).
//
// Of the options only MSS (kind 2) is understood; the others are skipped, and a malformed option
// list ends option parsing without rejecting the segment (RFC 9293 section 3.2 asks receivers to
// be robust against bad options). The checksum field is neither verified nor computed here: it
// needs the IP pseudo-header, which the caller owns.
#pragma once

#include <cstdint>
#include <optional>

#include "core/stack/wire/wire.h"

namespace corvane::stack::wire {

inline constexpr std::uint8_t TCP_FIN = 0x01;
inline constexpr std::uint8_t TCP_SYN = 0x02;
inline constexpr std::uint8_t TCP_RST = 0x04;
inline constexpr std::uint8_t TCP_PSH = 0x08;
inline constexpr std::uint8_t TCP_ACK = 0x10;
inline constexpr std::uint8_t TCP_URG = 0x20;

inline constexpr std::size_t TCP_HEADER_LEN = 20;
inline constexpr std::size_t TCP_MAX_HEADER_LEN = 60;
inline constexpr std::size_t TCP_MSS_OPTION_LEN = 4;
inline constexpr std::size_t TCP_CHECKSUM_OFFSET = 16;

struct TcpRepr {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  // Bytes, options included: what the data offset said on decode. emit() writes buffer_len()
  // bytes instead, since only the options this struct holds are written.
  std::uint8_t header_len = TCP_HEADER_LEN;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t checksum = 0;
  std::uint16_t urgent = 0;
  std::optional<std::uint16_t> mss;

  // Decodes the header at the start of `data` (the bytes available contiguously). The data
  // offset must be at least five words and the whole header, options included, must lie in
  // `data`; the payload starts header_len bytes in.
  static WireError parse(bytes_view data, TcpRepr& out);

  std::size_t buffer_len() const { return TCP_HEADER_LEN + (mss ? TCP_MSS_OPTION_LEN : 0); }
  // Writes buffer_len() bytes with the checksum field as given (the caller sums the segment
  // with its pseudo-header). Returns false, writing nothing, when `out` is too short.
  bool emit(bytes_mut out) const;

  bool operator==(const TcpRepr&) const = default;
};

// The MSS option's value in an option list, when present and well formed.
std::optional<std::uint16_t> tcp_option_mss(bytes_view options);

}  // namespace corvane::stack::wire
