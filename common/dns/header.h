// DNS wire codec: message header, record types, classes and flag bits (RFC 1035 section 4.1.1).
//
// Everything under common/dns is pure: no state, no clock, no I/O. No input makes these
// functions read out of bounds or crash; every malformed message is refused with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result/result.h"

namespace corvane::dns {

inline constexpr std::size_t kHeaderLength = 12;

// Record types this codec knows by name; any other 16-bit value is carried as it is.
enum class RRType : std::uint16_t {
  A = 1,
  NS = 2,
  MD = 3,
  MF = 4,
  CNAME = 5,
  SOA = 6,
  MB = 7,
  MG = 8,
  MR = 9,
  NUL = 10,
  WKS = 11,
  PTR = 12,
  HINFO = 13,
  MINFO = 14,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  SRV = 33,
  OPT = 41,
  ANY = 255,
};

enum class RRClass : std::uint16_t { IN = 1, CH = 3, HS = 4, ANY = 255 };

enum class RCode : std::uint8_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NXDomain = 3,
  NotImp = 4,
  Refused = 5,
};

// The header as it stands on the wire: the flag word is kept whole so that bits this codec does
// not interpret survive a decode and encode unchanged.
struct Header {
  static constexpr std::uint16_t kQR = 0x8000;
  static constexpr std::uint16_t kAA = 0x0400;
  static constexpr std::uint16_t kTC = 0x0200;
  static constexpr std::uint16_t kRD = 0x0100;
  static constexpr std::uint16_t kRA = 0x0080;
  static constexpr std::uint16_t kZ = 0x0040;
  static constexpr std::uint16_t kAD = 0x0020;
  static constexpr std::uint16_t kCD = 0x0010;

  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;

  bool response() const { return (flags & kQR) != 0; }
  std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0x0F); }
  std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0x0F); }
  bool has(std::uint16_t bit) const { return (flags & bit) != 0; }

  void set_opcode(std::uint8_t op) { flags = static_cast<std::uint16_t>((flags & ~0x7800) | ((op & 0x0F) << 11)); }
  void set_rcode(std::uint8_t rc) { flags = static_cast<std::uint16_t>((flags & ~0x000F) | (rc & 0x0F)); }
  void set(std::uint16_t bit, bool on) { flags = static_cast<std::uint16_t>(on ? (flags | bit) : (flags & ~bit)); }

  bool operator==(const Header&) const = default;
};

// Reads the 12 header bytes at the start of msg.
Result<Header> ReadHeader(std::span<const std::byte> msg);

// Big-endian field access shared by the codec's readers and writers; callers check bounds.
inline std::uint16_t load_u16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]));
}
inline std::uint32_t load_u32(std::span<const std::byte> b, std::size_t at) {
  return (static_cast<std::uint32_t>(load_u16(b, at)) << 16) | load_u16(b, at + 2);
}

}  // namespace corvane::dns
