// The ICMP echo filter: echo requests (IPv4 ICMP type 8, IPv6 ICMPv6 type 128) reach the stack,
// which answers them itself, only after a fixed delay; every other packet passes at once.
//
// Write runs on the packet pump's thread and never waits for the delay: the packet is copied
// (the pump reuses its buffer) and fed to the writer later from the filter's own thread. A
// delayed packet that the writer rejects is dropped and counted; it never ends the daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "filter/drop_counter.h"
#include "filter/packet_writer.h"
#include "filter/worker.h"

namespace corvane::filter {

class icmpEchoFilter final : public Filter {
 public:
  // `writer` (the stack handle) must outlive the filter.
  icmpEchoFilter(PacketWriter& writer, int delay_ms);

  Result<std::size_t> Write(std::span<const std::byte> packet) override;
  // A large segment is TCP, never this filter's: it goes on to the stack untouched.
  Result<std::size_t> WriteSegments(std::span<const std::byte> packet, std::uint16_t segment_size) override {
    if (segment_size == 0) return Write(packet);
    return writer_.WriteSegments(packet, segment_size);
  }

  // Delayed packets that the writer rejected.
  std::uint64_t dropped() const { return drops_.total(); }

 private:
  PacketWriter& writer_;
  std::chrono::milliseconds delay_;
  DropCounter drops_;
  Worker worker_;  // last: stopped before the members its work uses go away
};

std::unique_ptr<icmpEchoFilter> NewICMPEchoFilter(PacketWriter& writer, int delay);

}  // namespace corvane::filter
