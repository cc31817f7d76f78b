// UDP header (RFC 768). Pure (see wire.h).
#pragma once

#include <cstdint>

#include "core/stack/wire/wire.h"

namespace corvane::stack::wire {

inline constexpr std::size_t UDP_HEADER_LEN = 8;

struct UdpRepr {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint16_t length = 0;  // header + data
  std::uint16_t checksum = 0;

  // Decodes the header at the start of `data`; `available` is the datagram length the IP layer
  // delivered (it may span buffers beyond `data`). The length field must be at least 8 and no
  // more than `available`.
  static WireError parse(bytes_view data, std::size_t available, UdpRepr& out);
  bool emit(bytes_mut out) const;  // 8 bytes, checksum field as given

  bool operator==(const UdpRepr&) const = default;
};

}  // namespace corvane::stack::wire
