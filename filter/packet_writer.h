// The shape shared by everything that takes whole IP packets: the stack handle, the TUN device
// and the filters placed in front of the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result/result.h"

namespace corvane::filter {

class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Takes one whole IP packet. The bytes need to stay valid only until Write returns. On success
  // the count is the number of bytes taken.
  virtual Result<std::size_t> Write(std::span<const std::byte> packet) = 0;
  // Takes one TCP packet that stands for several segments of `segment_size` payload bytes (a
  // large segment from a TUN device with offload). Only the stack takes these; a filter passes
  // them on untouched, since it treats ICMP alone. With segment_size 0 the same as Write.
  virtual Result<std::size_t> WriteSegments(std::span<const std::byte> packet, std::uint16_t segment_size) {
    if (segment_size == 0) return Write(packet);
    return Fail("this writer takes no large segments");
  }
};

// A packet writer that stands in front of the stack handle: it passes packets on to the stack or
// treats them itself.
class Filter : public PacketWriter {};

}  // namespace corvane::filter
