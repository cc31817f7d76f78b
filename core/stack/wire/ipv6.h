// IPv6 header and extension headers (RFC 8200): checked decoding of the fixed header, a walk
// over the extension-header chain that reports where the upper-layer header starts (or the
// ICMPv6 parameter problem to answer), and the fragment header. Pure (see wire.h).
#pragma once

#include <array>
#include <cstdint>

#include "core/stack/wire/wire.h"

namespace corvane::stack::wire {

inline constexpr std::size_t IPV6_HEADER_LEN = 40;
inline constexpr std::size_t IPV6_FRAG_HEADER_LEN = 8;

enum Ipv6NextHeader : std::uint8_t {
  IPV6_NH_HOPOPTS = 0,
  IPV6_NH_ROUTING = 43,
  IPV6_NH_FRAGMENT = 44,
  IPV6_NH_NONE = 59,
  IPV6_NH_DSTOPTS = 60,
};

struct Ipv6Repr {
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;
  std::uint16_t payload_len = 0;
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = 0;
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};

  // Checks the version and that 40 bytes are present.
  static WireError parse(bytes_view data, Ipv6Repr& out);
  bool emit(bytes_mut out) const;  // 40 bytes; false when out is too short

  bool operator==(const Ipv6Repr&) const = default;
};

struct Ipv6FragRepr {
  std::uint8_t next_header = 0;
  std::uint16_t frag_offset = 0;  // bytes
  bool more_fragments = false;
  std::uint32_t ident = 0;

  static WireError parse(bytes_view data, Ipv6FragRepr& out);
  bool emit(bytes_mut out) const;  // 8 bytes

  bool operator==(const Ipv6FragRepr&) const = default;
};

// Result of walking the header chain of a packet (offsets from the start of the packet).
struct Ipv6Walk {
  enum class Outcome : std::uint8_t {
    Upper,         // upper_proto / upper_offset name the upper-layer header
    Fragment,      // a fragment header at frag_offset (the headers before it are processed)
    NoNextHeader,  // next header 59: nothing follows, drop silently
    Drop,          // malformed or an option asked for a silent discard
    ParamProblem,  // answer ICMPv6 parameter problem (problem_code, problem_pointer)
  };
  Outcome outcome = Outcome::Drop;
  std::uint8_t upper_proto = 0;
  std::size_t upper_offset = 0;
  std::size_t frag_offset = 0;
  // Offset of the next-header byte that names the current header (upper or fragment header):
  // the parameter-problem pointer for an unknown protocol, and the byte reassembly rewrites.
  std::size_t nh_field_offset = 6;
  std::uint8_t problem_code = 0;
  std::uint32_t problem_pointer = 0;
  // Set when the problem must not be reported to a multicast destination (option type 11xxxxxx
  // says report "only if not multicast"; type 10xxxxxx reports even then).
  bool problem_unless_multicast = true;
};

// Known upper-layer protocols end the walk with Outcome::Upper; is_known_upper says which.
// `packet` is the whole packet from its IPv6 header; `dst_multicast` affects option actions.
Ipv6Walk ipv6_walk_headers(bytes_view packet, bool (*is_known_upper)(std::uint8_t));

}  // namespace corvane::stack::wire
