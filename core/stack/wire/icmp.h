// ICMPv4 (RFC 792) and ICMPv6 (RFC 4443, neighbour discovery of RFC 4861) message headers.
// Both share the 8-byte layout type, code, checksum, 4 bytes of message-specific data.
// Pure (see wire.h).
#pragma once

#include <array>
#include <cstdint>

#include "core/stack/wire/wire.h"

namespace corvane::stack::wire {

inline constexpr std::size_t ICMP_HEADER_LEN = 8;

enum IcmpType : std::uint8_t {
  ICMP_ECHO_REPLY = 0,
  ICMP_DEST_UNREACH = 3,
  ICMP_ECHO = 8,
  ICMP_TIME_EXCEEDED = 11,
};
enum IcmpUnreachCode : std::uint8_t {
  ICMP_DUR_NET = 0,
  ICMP_DUR_HOST = 1,
  ICMP_DUR_PROTO = 2,
  ICMP_DUR_PORT = 3,
};
inline constexpr std::uint8_t ICMP_TE_FRAG = 1;  // fragment reassembly time exceeded

enum Icmp6Type : std::uint8_t {
  ICMP6_DUR = 1,
  ICMP6_PTB = 2,
  ICMP6_TE = 3,
  ICMP6_PP = 4,
  ICMP6_ECHO = 128,
  ICMP6_ECHO_REPLY = 129,
  ICMP6_MLQ = 130,
  ICMP6_MLR = 131,
  ICMP6_MLD = 132,
  ICMP6_RS = 133,
  ICMP6_RA = 134,
  ICMP6_NS = 135,
  ICMP6_NA = 136,
  ICMP6_REDIRECT = 137,
};
inline constexpr std::uint8_t ICMP6_DUR_PORT = 4;
inline constexpr std::uint8_t ICMP6_TE_FRAG = 1;

struct IcmpRepr {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t checksum = 0;
  std::uint32_t rest = 0;  // identifier+sequence, pointer, unused, NA flags...

  static WireError parse(bytes_view data, IcmpRepr& out);
  // Writes the 8 bytes with the checksum field as given (the caller sums the message).
  bool emit(bytes_mut out) const;

  bool operator==(const IcmpRepr&) const = default;
  // ICMPv6 is an error message (types below 128): never answered with another error.
  bool is_icmp6_error() const { return type < 128; }
  bool is_icmp4_error() const {
    return type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED || type == 4 || type == 5 || type == 12;
  }
};

// Neighbour solicitation / advertisement body after the 8-byte header: the 16-byte target.
inline constexpr std::size_t ND_NS_LEN = ICMP_HEADER_LEN + 16;
inline constexpr std::uint32_t ND_NA_FLAG_ROUTER = 0x80000000u;
inline constexpr std::uint32_t ND_NA_FLAG_SOLICITED = 0x40000000u;
inline constexpr std::uint32_t ND_NA_FLAG_OVERRIDE = 0x20000000u;

// Target of a neighbour solicitation (`data` from the ICMPv6 header); Truncated when short.
WireError nd_parse_target(bytes_view data, std::array<std::uint8_t, 16>& target);

}  // namespace corvane::stack::wire
