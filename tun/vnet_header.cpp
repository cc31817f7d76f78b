/*
 * Translates between the 10-byte virtio-net header and the packet work it asks for. Outbound,
 * TcpSegmentsHeader describes a large TCP segment and emit serialises the description. Inbound,
 * parse feeds PrepareInbound, which either finishes a checksum or classifies a large packet;
 * GsoLayoutOf then validates the layout that BuildPiece relies on when cutting. BuildPiece does no
 * bounds checks of its own, so a layout must come from GsoLayoutOf for the same packet.
 */
#include "tun/vnet_header.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/stack/wire/checksum.h"
#include "core/stack/wire/wire.h"

namespace corvane::tun {

namespace wire = stack::wire;

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::size_t kIpv6HeaderLen = 40;
constexpr std::size_t kTcpChecksumAt = 16;
constexpr std::size_t kUdpChecksumAt = 6;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

// Assembled byte by byte, so the result depends on neither the host's byte order nor alignment: A8
// 05 reads as 0x05A8 = 1448.
std::uint16_t le16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | (std::to_integer<unsigned>(b[at + 1]) << 8));
}
void put_le16(std::span<std::byte> b, std::size_t at, std::uint16_t v) {
  b[at] = std::byte(v & 0xFF);
  b[at + 1] = std::byte(v >> 8);
}

Error bad(const char* what) { return Error(std::string("bad virtio-net header: ") + what); }

// The IP header of a packet: its version, length and upper-layer protocol (for IPv6 the fixed
// header's next-header value). Nothing when the bytes are no IP packet of exactly this length.
struct IpHeader {
  bool v6 = false;
  std::size_t len = 0;
  std::uint8_t proto = 0;
};
std::optional<IpHeader> ip_header_of(std::span<const std::byte> p) {
  if (p.empty()) return std::nullopt;
  const unsigned version = std::to_integer<unsigned>(p[0]) >> 4;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24, with 4
    // bytes of options.
    const std::size_t ihl = (std::to_integer<unsigned>(p[0]) & 0xF) * 4u;
    if (ihl < 20 || ihl > p.size() || wire::get16(p, 2) != p.size()) return std::nullopt;
    return IpHeader{false, ihl, wire::get8(p, 9)};
  }
  if (version == 6) {
    // The IPv6 length field leaves out the fixed header, hence the 40 added before comparing it
    // with the span.
    if (p.size() < kIpv6HeaderLen || wire::get16(p, 4) + kIpv6HeaderLen != p.size()) return std::nullopt;
    return IpHeader{true, kIpv6HeaderLen, wire::get8(p, 6)};
  }
  return std::nullopt;
}

// The transport checksum of bytes [l4, end) of an IP packet, with the pseudo-header.
std::uint16_t transport_checksum(std::span<const std::byte> p, bool v6, std::uint8_t proto, std::size_t l4) {
  wire::Checksum c;
  const auto src = v6 ? p.subspan(8, 16) : p.subspan(12, 4);
  const auto dst = v6 ? p.subspan(24, 16) : p.subspan(16, 4);
  // The length summed is that of the transport part alone, so IPv6 extension headers before l4 are
  // not counted.
  wire::add_pseudo_header(c, src, dst, proto, static_cast<std::uint32_t>(p.size() - l4));
  c.add(p.subspan(l4));
  return c.finish();
}

}  // namespace

Result<VnetHeader> VnetHeader::parse(std::span<const std::byte> b) {
  if (b.size() < kVnetHeaderLen) return Fail("short virtio-net header");
  VnetHeader h;
  h.flags = std::to_integer<std::uint8_t>(b[0]);
  h.gso_type = std::to_integer<std::uint8_t>(b[1]);
  h.hdr_len = le16(b, 2);
  h.gso_size = le16(b, 4);
  h.csum_start = le16(b, 6);
  h.csum_offset = le16(b, 8);
  return h;
}

void VnetHeader::emit(std::span<std::byte, kVnetHeaderLen> out) const {
  out[0] = std::byte{flags};
  out[1] = std::byte{gso_type};
  put_le16(out, 2, hdr_len);
  put_le16(out, 4, gso_size);
  put_le16(out, 6, csum_start);
  put_le16(out, 8, csum_offset);
}

Result<void> CompleteChecksum(std::span<std::byte> packet, std::uint16_t csum_start, std::uint16_t csum_offset) {
  // Widened before adding, since two 16-bit values can reach 131070 and would wrap in 16 bits.
  const std::size_t at = std::size_t{csum_start} + csum_offset;
  if (csum_start >= packet.size() || at + 2 > packet.size()) return Fail("partial checksum outside the packet");
  wire::Checksum c;
  // The checksum field is summed along with the rest, which is how the pseudo-header sum stored
  // there enters the result; clearing it first would lose that part.
  c.add(std::span<const std::byte>(packet).subspan(csum_start));
  wire::put16(packet, at, c.finish());
  return Ok();
}

Result<VnetHeader> TcpSegmentsHeader(std::span<const std::byte> packet, std::uint16_t mss) {
  auto ip = ip_header_of(packet);
  // Requiring 20 bytes past the IP header also makes the data-offset byte read below lie inside
  // the packet.
  if (!ip || ip->proto != kProtoTcp || mss == 0 || packet.size() < ip->len + 20) return Fail("not a TCP segment");
  const std::size_t tcp_len = (std::to_integer<unsigned>(packet[ip->len + 12]) >> 4) * 4u;
  if (tcp_len < 20 || ip->len + tcp_len > packet.size()) return Fail("not a TCP segment");
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = ip->v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
  // The cast cannot truncate: an IP header here is at most 60 bytes and a TCP header at most 60.
  h.hdr_len = static_cast<std::uint16_t>(ip->len + tcp_len);
  h.gso_size = mss;
  h.csum_start = static_cast<std::uint16_t>(ip->len);
  h.csum_offset = kTcpChecksumAt;
  return h;
}

namespace detail {

Result<GsoLayout> GsoLayoutOf(const VnetHeader& hdr, std::span<const std::byte> packet) {
  auto ip = ip_header_of(packet);
  if (!ip) return Fail(bad("no IP packet of the stated length"));
  GsoLayout l;
  l.v6 = ip->v6;
  // The ECN bit is only a modifier, so it is masked off before the type is compared.
  switch (hdr.gso_type & ~kVnetGsoEcn) {
    case kVnetGsoTcpV4:
    case kVnetGsoTcpV6:
      if ((hdr.gso_type & ~kVnetGsoEcn) != (ip->v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4)) {
        return Fail(bad("segmentation type of the other IP version"));
      }
      l.tcp = true;
      break;
    case kVnetGsoUdpL4: break;
    default: return Fail(bad("unsupported segmentation type"));
  }
  // With a size of 0, SplitSegments would emit one piece without payload and stop, losing the
  // data.
  if (hdr.gso_size == 0) return Fail(bad("segment size 0"));
  // The transport header: where the partial checksum starts, else right after the IP header
  // (which then must name the transport itself).
  if (hdr.flags & kVnetNeedsCsum) {
    // Taking the offset from the header lets IPv6 extension headers sit in between: with 8 bytes
    // of them, l4 is 48 although ip->len is 40.
    l.l4 = hdr.csum_start;
    const std::size_t field = l.tcp ? kTcpChecksumAt : kUdpChecksumAt;
    if (l.l4 < ip->len || hdr.csum_offset != field) return Fail(bad("checksum position"));
  } else {
    if (ip->proto != (l.tcp ? kProtoTcp : kProtoUdp)) return Fail(bad("not the transport it names"));
    l.l4 = ip->len;
  }
  // BuildPiece uses l4 as the IPv4 header length for the header checksum, so the two must be
  // equal.
  if (!l.v6 && l.l4 != ip->len) return Fail(bad("checksum position"));
  if (l.tcp) {
    if (l.l4 + 20 > packet.size()) return Fail(bad("short TCP header"));
    l.l4_len = (std::to_integer<unsigned>(packet[l.l4 + 12]) >> 4) * 4u;
    if (l.l4_len < 20 || l.l4 + l.l4_len > packet.size()) return Fail(bad("short TCP header"));
  } else {
    l.l4_len = 8;
    if (l.l4 + l.l4_len > packet.size()) return Fail(bad("short UDP header"));
  }
  return l;
}

// Copies the original headers in front of the payload slice, then patches lengths, numbering and
// flags before the transport checksum, which covers those fields. The caller must supply an out of
// at least headers + len bytes; SplitSegments checks its scratch for this.
std::size_t BuildPiece(const GsoLayout& l, std::span<const std::byte> packet, std::size_t index, std::size_t from,
                       std::size_t len, bool last, std::span<std::byte> out) {
  const std::size_t headers = l.l4 + l.l4_len;
  const std::size_t total = headers + len;
  std::memcpy(out.data(), packet.data(), headers);
  std::memcpy(out.data() + headers, packet.data() + from, len);
  auto piece = out.first(total);
  if (l.v6) {
    wire::put16(piece, 4, static_cast<std::uint16_t>(total - kIpv6HeaderLen));
  } else {
    const std::size_t ihl = l.l4;
    wire::put16(piece, 2, static_cast<std::uint16_t>(total));
    // The cast makes the identification wrap modulo 65536, so piece 1 of a packet numbered 0xFFFF
    // gets 0.
    wire::put16(piece, 4, static_cast<std::uint16_t>(wire::get16(piece, 4) + index));
    // The copied checksum belongs to the large packet and lies within the summed bytes, so it must
    // be zeroed first.
    wire::put16(piece, 10, 0);
    wire::put16(piece, 10, wire::internet_checksum(std::span<const std::byte>(piece).first(ihl)));
  }
  if (l.tcp) {
    // from - headers is the payload offset: with 1448-byte segments, piece 2 adds 2896. The 32-bit
    // cast gives the wrap that TCP sequence numbers need.
    wire::put32(piece, l.l4 + 4, static_cast<std::uint32_t>(wire::get32(piece, l.l4 + 4) + (from - headers)));
    auto flags = wire::get8(piece, l.l4 + 13);
    // The two conditions are independent, so a lone piece, both first and last, keeps all its
    // flags.
    if (!last) flags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (index > 0) flags &= static_cast<std::uint8_t>(~kTcpCwr);
    wire::put8(piece, l.l4 + 13, flags);
    // Discards the copied field, which may hold a pseudo-header sum over the large packet's
    // length; transport_checksum adds one for this piece.
    wire::put16(piece, l.l4 + kTcpChecksumAt, 0);
    wire::put16(piece, l.l4 + kTcpChecksumAt, transport_checksum(piece, l.v6, kProtoTcp, l.l4));
  } else {
    wire::put16(piece, l.l4 + 4, static_cast<std::uint16_t>(total - l.l4));
    wire::put16(piece, l.l4 + kUdpChecksumAt, 0);
    const std::uint16_t sum = transport_checksum(piece, l.v6, kProtoUdp, l.l4);
    wire::put16(piece, l.l4 + kUdpChecksumAt, sum == 0 ? 0xFFFF : sum);  // 0 would mean "none"
  }
  return total;
}

}  // namespace detail

Result<InboundPacket> PrepareInbound(const VnetHeader& hdr, std::span<std::byte> packet) {
  InboundPacket in;
  // Large packets return before any checksum work and without being modified; when one is split,
  // BuildPiece computes a checksum for each piece.
  if (hdr.is_gso()) {
    CORVANE_TRY(layout, detail::GsoLayoutOf(hdr, packet));
    // The stack takes a TCP segment whole when it fits a buffer and its transport header follows
    // the fixed IP header; anything else is cut here.
    const bool whole = layout.tcp && packet.size() <= 0xFFFF &&
                       layout.l4 == (layout.v6 ? kIpv6HeaderLen : (std::to_integer<unsigned>(packet[0]) & 0xFu) * 4u);
    in.kind = whole ? InboundPacket::Kind::TcpSegments : InboundPacket::Kind::Split;
    in.segment_size = hdr.gso_size;
    return in;
  }
  if (hdr.flags & kVnetNeedsCsum) {
    auto ip = ip_header_of(packet);
    if (!ip) return Fail(bad("no IP packet of the stated length"));
    // The sum starts at a transport header and the field is a 16-bit word of it.
    if (hdr.csum_start < ip->len || hdr.csum_offset % 2 != 0) return Fail(bad("checksum position"));
    // Only TCP directly after the IP header is skipped. Behind an IPv6 extension header proto
    // names that extension, so the checksum is completed.
    const bool tcp = ip->proto == kProtoTcp && hdr.csum_start == ip->len;
    if (!tcp) {
      // The error is replaced so that failures from here carry the same "bad virtio-net header: "
      // prefix.
      if (auto done = CompleteChecksum(packet, hdr.csum_start, hdr.csum_offset); !done) {
        return Fail(bad("partial checksum outside the packet"));
      }
    }
  }
  return in;
}

}  // namespace corvane::tun
