// TCP header codec (RFC 9293 section 3.1).
//
// Pure functions over byte spans: no state, no clock, no allocation. No input makes them read or
// write out of bounds. Of the options MSS (kind 2), window scale (kind 3), SACK-permitted (kind 4)
// and SACK (kind 5, RFC 2018) are understood; the others are skipped, and a malformed option
// list ends option parsing without rejecting the segment (RFC 9293 section 3.2 asks receivers to
// be robust against bad options). The checksum field is neither verified nor computed here: it
// needs the IP pseudo-header, which the caller owns.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/result/result.h"

namespace corvane::stack::wire {

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPsh = 0x08;
inline constexpr uint8_t kTcpAck = 0x10;
inline constexpr uint8_t kTcpUrg = 0x20;

inline constexpr size_t kTcpHeaderLen = 20;
inline constexpr size_t kTcpMaxHeaderLen = 60;
inline constexpr size_t kTcpMssOptionLen = 4;
inline constexpr size_t kTcpWscaleOptionLen = 4;    // a no-operation, then the 3-byte option
inline constexpr uint8_t kTcpMaxWscale = 14;        // RFC 7323 2.3
inline constexpr size_t kTcpSackPermOptionLen = 4;  // two no-operations, then the 2-byte option
// SACK blocks one header carries at most: 4 fill the 40 bytes of option space when no other
// option rides along (RFC 2018 section 3).
inline constexpr size_t kTcpMaxSackBlocks = 4;
inline constexpr size_t kTcpChecksumOffset = 16;

// One SACK block (RFC 2018 section 3): the received bytes [left, right) in sequence space.
struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
  bool operator==(const SackBlock&) const = default;
};

// A checked view over one TCP segment (header, options and payload).
class TcpView {
 public:
  // Fails when the buffer is shorter than the fixed header or than the data offset claims, or
  // when the data offset is below five words.
  static Result<TcpView> check(std::span<const std::byte> segment);

  uint16_t src_port() const { return be16(0); }
  uint16_t dst_port() const { return be16(2); }
  uint32_t seq() const { return be32(4); }
  uint32_t ack() const { return be32(8); }
  size_t header_len() const { return (static_cast<uint8_t>(b_[12]) >> 4) * 4u; }
  uint8_t flags() const { return static_cast<uint8_t>(b_[13]) & 0x3F; }
  uint16_t window() const { return be16(14); }
  uint16_t checksum() const { return be16(16); }
  uint16_t urgent() const { return be16(18); }
  std::span<const std::byte> options() const { return b_.subspan(kTcpHeaderLen, header_len() - kTcpHeaderLen); }
  std::span<const std::byte> payload() const { return b_.subspan(header_len()); }

  // The MSS option's value, when present and well formed.
  std::optional<uint16_t> mss() const;
  // The window-scale option's shift (RFC 7323 2.2), when present and well formed; a shift above
  // 14 is reported as 14 (RFC 7323 2.3).
  std::optional<uint8_t> wscale() const;
  // Whether the SACK-permitted option (RFC 2018 section 2) is present.
  bool sack_permitted() const;
  // The SACK option's blocks (at most kTcpMaxSackBlocks) into `out`; 0 when absent or malformed.
  size_t sack(std::array<SackBlock, kTcpMaxSackBlocks>& out) const;

 private:
  explicit TcpView(std::span<const std::byte> b) : b_(b) {}
  uint16_t be16(size_t o) const {
    return static_cast<uint16_t>((static_cast<uint8_t>(b_[o]) << 8) | static_cast<uint8_t>(b_[o + 1]));
  }
  uint32_t be32(size_t o) const { return (uint32_t{be16(o)} << 16) | be16(o + 2); }

  // The value bytes of the first well-formed option of `kind` that is `len` bytes long (any
  // length when `len` is 0).
  std::optional<std::span<const std::byte>> option(uint8_t kind, size_t len) const;

  std::span<const std::byte> b_;
};

// The header as a value: what TCP builds for output and reads on input.
struct TcpRepr {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t urgent = 0;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  bool sack_permitted = false;
  // SACK blocks, the first sack_blocks of `sack`; written after two no-operations.
  uint8_t sack_blocks = 0;
  std::array<SackBlock, kTcpMaxSackBlocks> sack{};

  size_t buffer_len() const {
    return kTcpHeaderLen + (mss ? kTcpMssOptionLen : 0) + (wscale ? kTcpWscaleOptionLen : 0) +
           (sack_permitted ? kTcpSackPermOptionLen : 0) +
           (sack_blocks ? 4 + 8 * std::min<size_t>(sack_blocks, kTcpMaxSackBlocks) : 0);
  }

  static Result<TcpRepr> parse(std::span<const std::byte> segment);
  static TcpRepr from_view(const TcpView& v);

  // Writes buffer_len() bytes with a zero checksum. Returns false, writing nothing, when `out`
  // is too short.
  bool emit(std::span<std::byte> out) const;

  bool operator==(const TcpRepr&) const = default;
};

}  // namespace corvane::stack::wire
