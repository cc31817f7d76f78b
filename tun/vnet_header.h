// vnet_header: the virtio-net header that precedes every packet on a Linux TUN device opened
// with IFF_VNET_HDR, and the packet work it implies: completing a partial checksum, describing a
// large TCP segment for the kernel to cut, and cutting a large packet from the kernel into the
// packets it stands for where the stack cannot take it whole.
//
// Pure functions over byte spans: no state, no system call, no allocation; no input makes them
// read or write out of bounds. Built on every platform (only the Linux backend uses it). The
// header's 16-bit fields are little-endian: the device is set to that order when it is opened.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result/result.h"

namespace corvane::tun {

// struct virtio_net_hdr without the merged-buffers count (the device's default header size).
inline constexpr std::size_t kVnetHeaderLen = 10;

// flags
inline constexpr std::uint8_t kVnetNeedsCsum = 0x01;  // the checksum at csum_start + csum_offset is partial
inline constexpr std::uint8_t kVnetDataValid = 0x02;  // the kernel has verified the checksums
// gso_type (the low seven bits; kVnetGsoEcn may be or-ed in)
inline constexpr std::uint8_t kVnetGsoNone = 0;
inline constexpr std::uint8_t kVnetGsoTcpV4 = 1;
inline constexpr std::uint8_t kVnetGsoUdp = 3;  // IPv4 UDP fragmentation offload, never enabled here
inline constexpr std::uint8_t kVnetGsoTcpV6 = 4;
inline constexpr std::uint8_t kVnetGsoUdpL4 = 5;  // UDP segmentation (datagrams of gso_size bytes)
inline constexpr std::uint8_t kVnetGsoEcn = 0x80;

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kVnetGsoNone;
  std::uint16_t hdr_len = 0;      // bytes of IP and transport headers
  std::uint16_t gso_size = 0;     // payload bytes of each segment the packet stands for
  std::uint16_t csum_start = 0;   // where the partial checksum's sum starts (the transport header)
  std::uint16_t csum_offset = 0;  // where the checksum sits, from csum_start

  bool is_gso() const { return (gso_type & ~kVnetGsoEcn) != kVnetGsoNone; }
  bool operator==(const VnetHeader&) const = default;

  // Fewer than kVnetHeaderLen bytes: "short virtio-net header".
  static Result<VnetHeader> parse(std::span<const std::byte> bytes);
  void emit(std::span<std::byte, kVnetHeaderLen> out) const;
};

// Stores the finished checksum: the one's-complement sum from csum_start to the packet's end,
// whose checksum field holds the pseudo-header sum, inverted into csum_start + csum_offset.
// A field not inside the packet: "partial checksum outside the packet".
Result<void> CompleteChecksum(std::span<std::byte> packet, std::uint16_t csum_start, std::uint16_t csum_offset);

// The header for sending `packet`, one IPv4 or IPv6 TCP segment whose payload is longer than
// `mss`, for the kernel to cut into segments of `mss` payload bytes. The segment's checksum field
// must hold the pseudo-header sum (over the whole segment's length) for the kernel to complete in
// each piece. Anything else: "not a TCP segment".
Result<VnetHeader> TcpSegmentsHeader(std::span<const std::byte> packet, std::uint16_t mss);

// What a packet read from the device is, as the header describes it.
struct InboundPacket {
  enum class Kind {
    Plain,        // one packet; take it as it is (a partial checksum has been completed)
    TcpSegments,  // one TCP segment standing for segments of `segment_size` payload bytes
    Split,        // a large packet to cut with SplitSegments (UDP segmentation)
  };
  Kind kind = Kind::Plain;
  std::uint16_t segment_size = 0;
};

// Checks the header against the packet and prepares it: completes a partial checksum where the
// packet is not TCP (the stack never reads TCP checksums, and a large segment's would cost a pass
// over all of its bytes). A header that does not fit its packet: "bad virtio-net header: ...".
Result<InboundPacket> PrepareInbound(const VnetHeader& hdr, std::span<std::byte> packet);

// The largest single packet SplitSegments can make for a header.
inline constexpr std::size_t kMaxSplitPacket = 0xFFFF;

// Cuts a large TCP or UDP packet (hdr.is_gso()) into the packets it stands for, each with
// gso_size payload bytes (the last one what is left), the IP and transport headers fixed up (IP
// lengths, the IPv4 identification counting up and its header checksum, TCP sequence numbers
// with FIN and PSH on the last piece only and CWR on the first only, UDP lengths) and the
// transport checksum complete. Each piece is built in `scratch` (at least headers + gso_size
// bytes) and handed to `emit` before the next is built; emit returns false to stop. Errors: "bad
// virtio-net header: ..." when the header does not describe the packet.
template <class Emit>
Result<void> SplitSegments(const VnetHeader& hdr, std::span<const std::byte> packet, std::span<std::byte> scratch,
                           Emit&& emit);

namespace detail {
// Where the transport header starts and how long it is, for a GSO packet.
struct GsoLayout {
  std::size_t l4 = 0;      // transport header offset
  std::size_t l4_len = 0;  // transport header length
  bool v6 = false;
  bool tcp = false;
};
Result<GsoLayout> GsoLayoutOf(const VnetHeader& hdr, std::span<const std::byte> packet);
// Builds piece `index` (payload [from, from + len) of the packet) in out; returns its length.
std::size_t BuildPiece(const GsoLayout& l, std::span<const std::byte> packet, std::size_t index, std::size_t from,
                       std::size_t len, bool last, std::span<std::byte> out);
}  // namespace detail

template <class Emit>
Result<void> SplitSegments(const VnetHeader& hdr, std::span<const std::byte> packet, std::span<std::byte> scratch,
                           Emit&& emit) {
  CORVANE_TRY(layout, detail::GsoLayoutOf(hdr, packet));
  const std::size_t headers = layout.l4 + layout.l4_len;
  if (headers + hdr.gso_size > scratch.size()) return Fail("bad virtio-net header: segment size too large");
  const std::size_t payload = packet.size() - headers;
  std::size_t index = 0;
  for (std::size_t from = headers; from < packet.size() || (payload == 0 && index == 0); ++index) {
    const std::size_t len = std::min<std::size_t>(hdr.gso_size, packet.size() - from);
    const bool last = from + len >= packet.size();
    const std::size_t n = detail::BuildPiece(layout, packet, index, from, len, last, scratch);
    if (!emit(std::span<const std::byte>(scratch.data(), n))) break;
    from += len;
    if (len == 0) break;
  }
  return Ok();
}

}  // namespace corvane::tun
