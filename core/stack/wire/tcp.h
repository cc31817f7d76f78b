// TCP header (RFC 9293 section 3.1). Pure (see wire.h).
//
// Of the options MSS (kind 2), window scale (kind 3, RFC 7323), SACK-permitted (kind 4) and SACK
// (kind 5, RFC 2018) are understood; the others are skipped, and a malformed option list ends
// option parsing without rejecting the segment (RFC 9293 section 3.2 asks receivers to be robust
// against bad options). The checksum field is neither verified nor computed here: it needs the IP
// pseudo-header, which the caller owns.
#pragma once

#include <array>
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
inline constexpr std::size_t TCP_WSCALE_OPTION_LEN = 4;     // a no-operation, then the 3-byte option
inline constexpr std::uint8_t TCP_MAX_WSCALE = 14;          // RFC 7323 2.3
inline constexpr std::size_t TCP_SACK_PERM_OPTION_LEN = 4;  // two no-operations, then the 2-byte option
// SACK blocks one header carries at most: 4 fill the 40 bytes of option space when no other
// option rides along (RFC 2018 section 3).
inline constexpr std::size_t TCP_MAX_SACK_BLOCKS = 4;
inline constexpr std::size_t TCP_CHECKSUM_OFFSET = 16;

// One SACK block (RFC 2018 section 3): the received bytes [left, right) in sequence space.
struct SackBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool operator==(const SackBlock&) const = default;
};

using SackBlocks = std::array<SackBlock, TCP_MAX_SACK_BLOCKS>;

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
  std::optional<std::uint8_t> wscale;
  bool sack_permitted = false;
  // SACK blocks, the first sack_blocks of `sack`; written after two no-operations. The blocks
  // past sack_blocks stay zero on decode.
  std::uint8_t sack_blocks = 0;
  SackBlocks sack{};

  // Decodes the header at the start of `data` (the bytes available contiguously). The data
  // offset must be at least five words and the whole header, options included, must lie in
  // `data`; the payload starts header_len bytes in.
  static WireError parse(bytes_view data, TcpRepr& out);

  // The SACK blocks emit() writes: sack_blocks, less those that would not fit the 40 bytes of
  // option space beside the other options.
  std::size_t emitted_sack_blocks() const;
  std::size_t buffer_len() const {
    const std::size_t n = emitted_sack_blocks();
    return TCP_HEADER_LEN + (mss ? TCP_MSS_OPTION_LEN : 0) + (wscale ? TCP_WSCALE_OPTION_LEN : 0) +
           (sack_permitted ? TCP_SACK_PERM_OPTION_LEN : 0) + (n ? 4 + 8 * n : 0);
  }
  // Writes buffer_len() bytes with the checksum field as given (the caller sums the segment
  // with its pseudo-header). Returns false, writing nothing, when `out` is too short.
  bool emit(bytes_mut out) const;

  bool operator==(const TcpRepr&) const = default;
};

// Each reads one option out of an option list (the bytes after the fixed header): the first
// well-formed instance of it, before the end of the list or the first malformed option.
//
// The MSS option's value.
std::optional<std::uint16_t> tcp_option_mss(bytes_view options);
// The window-scale option's shift (RFC 7323 2.2); a shift above 14 is reported as 14 (2.3).
std::optional<std::uint8_t> tcp_option_wscale(bytes_view options);
// Whether the SACK-permitted option (RFC 2018 section 2) is present.
bool tcp_option_sack_permitted(bytes_view options);
// The SACK option's blocks into `out`, returning how many; 0 when absent or malformed (not a
// whole number of blocks, none, or more than TCP_MAX_SACK_BLOCKS).
std::size_t tcp_option_sack(bytes_view options, SackBlocks& out);

}  // namespace corvane::stack::wire
