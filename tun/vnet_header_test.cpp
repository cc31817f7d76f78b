/*
 * Tests header parsing, checksum completion, classification and splitting against packets made by
 * make_packet. That helper builds the same packet with either a full or a partial checksum, so a
 * test can run the code on the partial form and compare with the full one byte for byte.
 * transport_checksum_ok verifies a result by summing it afresh, and split collects the pieces
 * SplitSegments emits.
 */
#include "tun/vnet_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/stack/wire/checksum.h"
#include "core/stack/wire/wire.h"

namespace corvane::tun {
namespace {

namespace wire = stack::wire;
using Bytes = std::vector<std::byte>;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

// An IPv4 or IPv6 packet with a TCP (20-byte header) or UDP header and `payload` bytes counting
// up from `first`; the transport checksum complete, or when `partial` the pseudo-header sum only
// (what a sender offloading its checksum leaves there).
Bytes make_packet(bool v6, std::uint8_t proto, std::size_t payload, bool partial = false, std::uint8_t tcp_flags = 0x10,
                  std::uint8_t first = 0) {
  const std::size_t ip = v6 ? 40 : 20;
  const std::size_t l4 = proto == kTcp ? 20 : 8;
  // The vector starts zeroed, so fields not set below are 0, including the checksum field while
  // its own sum is being computed.
  Bytes p(ip + l4 + payload);
  if (v6) {
    wire::put8(p, 0, 0x60);
    wire::put16(p, 4, static_cast<std::uint16_t>(l4 + payload));
    wire::put8(p, 6, proto);
    wire::put8(p, 7, 64);
    for (int i = 0; i < 16; ++i) {
      // Source and destination differ, so taking an address from the wrong offset changes the
      // pseudo-header sum.
      p[8 + i] = std::byte(0xFD);
      p[24 + i] = std::byte(i);
    }
  } else {
    wire::put8(p, 0, 0x45);
    wire::put16(p, 2, static_cast<std::uint16_t>(p.size()));
    wire::put16(p, 4, 0x1234);
    wire::put8(p, 8, 64);
    wire::put8(p, 9, proto);
    const std::uint8_t addrs[8] = {10, 0, 0, 2, 198, 18, 0, 1};
    std::memcpy(p.data() + 12, addrs, 8);
    // Written after every other IPv4 header field, because it covers all 20 bytes.
    wire::put16(p, 10, wire::internet_checksum(std::span(p).first(20)));
  }
  wire::put16(p, ip, 40000);
  wire::put16(p, ip + 2, 9);
  if (proto == kTcp) {
    // 0xFFFFF000 is 4096 below the wrap, so a payload must be longer than that to reach sequence
    // number 0.
    wire::put32(p, ip + 4, 0xFFFFF000u);  // wraps inside the packet
    wire::put32(p, ip + 8, 77);
    wire::put8(p, ip + 12, 5 << 4);
    wire::put8(p, ip + 13, tcp_flags);
    wire::put16(p, ip + 14, 65535);
  } else {
    wire::put16(p, ip + 4, static_cast<std::uint16_t>(l4 + payload));
  }
  // The counter wraps at 256, and its start value lets a test rebuild the bytes of a later slice
  // of a larger packet.
  for (std::size_t i = 0; i < payload; ++i) p[ip + l4 + i] = std::byte(static_cast<std::uint8_t>(first + i));
  const std::size_t field = ip + (proto == kTcp ? 16 : 6);
  wire::Checksum c;
  wire::add_pseudo_header(c, std::span(p).subspan(v6 ? 8 : 12, v6 ? 16 : 4),
                          std::span(p).subspan(v6 ? 24 : 16, v6 ? 16 : 4), proto,
                          static_cast<std::uint32_t>(l4 + payload));
  if (partial) {
    // The folded sum is stored without inversion, since whoever completes it goes on adding the
    // transport bytes to it.
    wire::put16(p, field, c.folded());
  } else {
    // Adds the transport header and payload to the pseudo-header sum already in c; finish then
    // gives the inverted result.
    c.add(std::span(p).subspan(ip));
    wire::put16(p, field, c.finish());
  }
  return p;
}

// True when the transport checksum of a whole packet verifies.
bool transport_checksum_ok(std::span<const std::byte> p) {
  const bool v6 = (std::to_integer<unsigned>(p[0]) >> 4) == 6;
  const std::size_t ip = v6 ? 40 : (std::to_integer<unsigned>(p[0]) & 0xF) * 4u;
  const std::uint8_t proto = v6 ? wire::get8(p, 6) : wire::get8(p, 9);
  wire::Checksum c;
  wire::add_pseudo_header(c, p.subspan(v6 ? 8 : 12, v6 ? 16 : 4), p.subspan(v6 ? 24 : 16, v6 ? 16 : 4), proto,
                          static_cast<std::uint32_t>(p.size() - ip));
  c.add(p.subspan(ip));
  // Summing data together with its own valid checksum gives all ones, which finish inverts to 0.
  return c.finish() == 0;
}

TEST(VnetHeader, ParseAndEmitAreLittleEndian) {
  const std::array<std::byte, kVnetHeaderLen> raw = {std::byte{0x01}, std::byte{0x04}, std::byte{0x3c}, std::byte{0x00},
                                                     std::byte{0xa8}, std::byte{0x05}, std::byte{0x28}, std::byte{0x00},
                                                     std::byte{0x10}, std::byte{0x00}};
  auto h = VnetHeader::parse(raw);
  ASSERT_TRUE(h);
  // The multi-byte values show the byte order: 3C 00 is 60, A8 05 is 1448, 28 00 is 40 and 10 00
  // is 16. Read big-endian, the first would be 15360.
  EXPECT_EQ(*h, (VnetHeader{kVnetNeedsCsum, kVnetGsoTcpV6, 60, 1448, 40, 16}));
  EXPECT_TRUE(h->is_gso());
  std::array<std::byte, kVnetHeaderLen> out{};
  h->emit(out);
  EXPECT_EQ(out, raw);
  // Nine bytes is one short of the header, the largest size that must still be refused.
  auto short_one = VnetHeader::parse(std::span(raw).first(9));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().text(), "short virtio-net header");
  // The ECN bit without a segmentation type does not make a packet a large one.
  EXPECT_FALSE((VnetHeader{0, kVnetGsoEcn, 0, 0, 0, 0}).is_gso());
}

TEST(VnetHeader, CompleteChecksumFinishesAPartialSum) {
  for (bool v6 : {false, true}) {
    // 1 and 333 give an odd number of bytes to sum, where the last byte has no partner in its
    // 16-bit word; 0 leaves only the UDP header.
    for (std::size_t payload : {0u, 1u, 333u}) {
      Bytes p = make_packet(v6, kUdp, payload, /*partial=*/true);
      // Guards against a vacuous test by showing that the partial packet does not already verify;
      // the headers-only packet is exempt.
      EXPECT_FALSE(transport_checksum_ok(p) && payload > 0);
      const auto ip = static_cast<std::uint16_t>(v6 ? 40 : 20);
      ASSERT_TRUE(CompleteChecksum(p, ip, 6));
      // Equality of the whole packet also proves that nothing outside the checksum field was
      // touched.
      EXPECT_EQ(p, make_packet(v6, kUdp, payload)) << "v6 " << v6 << " payload " << payload;
      EXPECT_TRUE(transport_checksum_ok(p));
    }
  }
  Bytes p = make_packet(false, kUdp, 4);
  // The packet is 20 + 8 + 4 = 32 bytes. 20 + 11 puts the field's second byte just past the end,
  // 32 starts the sum at the end, and 40 starts beyond it.
  for (auto [start, offset] : {std::pair<int, int>{20, 11}, {32, 0}, {40, 6}}) {
    auto r = CompleteChecksum(p, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(offset));
    ASSERT_FALSE(r) << start << "+" << offset;
    EXPECT_EQ(r.error().text(), "partial checksum outside the packet");
  }
}

TEST(VnetHeader, TcpSegmentsHeaderDescribesTheSegment) {
  auto v4 = TcpSegmentsHeader(make_packet(false, kTcp, 5000), 1460);
  ASSERT_TRUE(v4);
  // 40 is the 20-byte IPv4 header plus the 20-byte TCP header; the sum starts at 20 and the field
  // lies 16 bytes further on.
  EXPECT_EQ(*v4, (VnetHeader{kVnetNeedsCsum, kVnetGsoTcpV4, 40, 1460, 20, 16}));
  auto v6 = TcpSegmentsHeader(make_packet(true, kTcp, 5000), 1440);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (VnetHeader{kVnetNeedsCsum, kVnetGsoTcpV6, 60, 1440, 40, 16}));
  Bytes truncated = make_packet(false, kTcp, 100);
  // The IP length field still says 140, so the mismatch with the 30 bytes present is what gets it
  // refused.
  truncated.resize(30);
  for (const Bytes& bad : {make_packet(false, kUdp, 5000), truncated, Bytes{}}) {
    auto r = TcpSegmentsHeader(bad, 1460);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not a TCP segment");
  }
  // A segment size of 0 is refused even for a well-formed TCP packet.
  EXPECT_FALSE(TcpSegmentsHeader(make_packet(false, kTcp, 5000), 0));
}

TEST(VnetHeader, PrepareInboundClassifiesAndCompletes) {
  using Kind = InboundPacket::Kind;
  struct Case {
    const char* name;
    bool v6;
    std::uint8_t proto;
    std::size_t payload;
    bool partial;
    // Values in the rows follow the member order: flags, gso_type, hdr_len, gso_size, csum_start,
    // csum_offset.
    VnetHeader hdr;
    bool ok;
    Kind kind;
    bool completed;  // the packet afterwards equals the one with a full checksum
  } cases[] = {
      {"no flags", false, kUdp, 100, false, {}, true, Kind::Plain, true},
      {"valid data", false, kTcp, 100, false, {kVnetDataValid, 0, 0, 0, 0, 0}, true, Kind::Plain, true},
      {"partial UDP v4", false, kUdp, 100, true, {kVnetNeedsCsum, 0, 0, 0, 20, 6}, true, Kind::Plain, true},
      {"partial UDP v6", true, kUdp, 100, true, {kVnetNeedsCsum, 0, 0, 0, 40, 6}, true, Kind::Plain, true},
      {"partial TCP left as it is",
       false,
       kTcp,
       100,
       true,
       {kVnetNeedsCsum, 0, 0, 0, 20, 16},
       true,
       Kind::Plain,
       false},
      {"partial outside", false, kUdp, 10, true, {kVnetNeedsCsum, 0, 0, 0, 20, 40}, false, Kind::Plain, false},
      {"partial inside the IP header",
       false,
       kUdp,
       10,
       true,
       {kVnetNeedsCsum, 0, 0, 0, 0, 10},
       false,
       Kind::Plain,
       false},
      {"partial at an odd offset", false, kUdp, 10, true, {kVnetNeedsCsum, 0, 0, 0, 20, 5}, false, Kind::Plain, false},
      {"TSO v4",
       false,
       kTcp,
       30000,
       true,
       {kVnetNeedsCsum, kVnetGsoTcpV4, 40, 1448, 20, 16},
       true,
       Kind::TcpSegments,
       false},
      {"TSO v6 with ECN",
       true,
       kTcp,
       30000,
       true,
       {kVnetNeedsCsum, kVnetGsoTcpV6 | kVnetGsoEcn, 60, 1428, 40, 16},
       true,
       Kind::TcpSegments,
       false},
      {"TSO without partial checksum",
       false,
       kTcp,
       3000,
       false,
       {0, kVnetGsoTcpV4, 40, 1448, 0, 0},
       true,
       Kind::TcpSegments,
       true},
      {"TSO v4 type on v6",
       true,
       kTcp,
       3000,
       true,
       {kVnetNeedsCsum, kVnetGsoTcpV4, 60, 1448, 40, 16},
       false,
       Kind::Plain,
       false},
      {"TSO on UDP", false, kUdp, 3000, false, {0, kVnetGsoTcpV4, 28, 1448, 0, 0}, false, Kind::Plain, false},
      {"segment size 0",
       false,
       kTcp,
       3000,
       true,
       {kVnetNeedsCsum, kVnetGsoTcpV4, 40, 0, 20, 16},
       false,
       Kind::Plain,
       false},
      {"UFO is never taken", false, kUdp, 3000, false, {0, kVnetGsoUdp, 28, 1400, 0, 0}, false, Kind::Plain, false},
      {"USO v6", true, kUdp, 3000, true, {kVnetNeedsCsum, kVnetGsoUdpL4, 48, 1200, 40, 6}, true, Kind::Split, false},
      {"TSO checksum field off",
       false,
       kTcp,
       3000,
       true,
       {kVnetNeedsCsum, kVnetGsoTcpV4, 40, 1448, 20, 6},
       false,
       Kind::Plain,
       false},
  };
  for (const auto& c : cases) {
    // c.partial decides what the packet really holds and c.hdr what is claimed about it, so rows
    // can make the two disagree.
    Bytes p = make_packet(c.v6, c.proto, c.payload, c.partial);
    auto in = PrepareInbound(c.hdr, p);
    ASSERT_EQ(in.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // Only the prefix is compared, which leaves the detail after it free to change.
      EXPECT_EQ(in.error().text().rfind("bad virtio-net header: ", 0), 0u) << c.name << ": " << in.error().text();
      continue;
    }
    EXPECT_EQ(in->kind, c.kind) << c.name;
    if (c.kind != Kind::Plain) {
      EXPECT_EQ(in->segment_size, c.hdr.gso_size) << c.name;
    }
    // Comparing with the fully checksummed packet shows whether the sum was finished. Partial TCP
    // and large packets must come back unfinished, hence false in their rows.
    EXPECT_EQ(p == make_packet(c.v6, c.proto, c.payload), c.completed) << c.name;
  }
  // A large TCP segment whose headers the stack would have to look past is cut instead.
  Bytes too_long = make_packet(true, kTcp, 0xFFFF - 20);
  // The packet is 40 + 20 + 65515 = 65575 bytes. Its IPv6 length field holds exactly 65535 and is
  // valid, but the total exceeds the 0xFFFF limit for taking a segment whole.
  auto in = PrepareInbound({kVnetNeedsCsum, kVnetGsoTcpV6, 60, 1428, 40, 16}, too_long);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, InboundPacket::Kind::Split);
}

std::vector<Bytes> split(const VnetHeader& h, const Bytes& p) {
  std::vector<Bytes> out;
  std::array<std::byte, kMaxSplitPacket> scratch;
  auto r = SplitSegments(h, p, scratch, [&](std::span<const std::byte> piece) {
    // Each piece has to be copied out, because the next one is built in the same scratch buffer.
    out.emplace_back(piece.begin(), piece.end());
    return true;
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return out;
}

TEST(VnetHeader, SplitTcpFixesEveryHeader) {
  for (bool v6 : {false, true}) {
    const std::size_t ip = v6 ? 40 : 20;
    const std::uint8_t flags = 0x10 | 0x08 | 0x01 | 0x80;  // ACK PSH FIN CWR
    // 3500 bytes cut at 1448 give pieces of 1448, 1448 and 604, so there is a first, a middle and
    // a last piece to check.
    Bytes p = make_packet(v6, kTcp, 3500, /*partial=*/true, flags);
    auto pieces = split({kVnetNeedsCsum, static_cast<std::uint8_t>(v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4),
                         static_cast<std::uint16_t>(ip + 20), 1448, static_cast<std::uint16_t>(ip), 16},
                        p);
    ASSERT_EQ(pieces.size(), 3u);
    Bytes joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Bytes& s = pieces[i];
      const std::size_t payload = i < 2 ? 1448 : 3500 - 2 * 1448;
      ASSERT_EQ(s.size(), ip + 20 + payload) << i;
      if (v6) {
        EXPECT_EQ(wire::get16(s, 4), 20 + payload);
      } else {
        EXPECT_EQ(wire::get16(s, 2), s.size());
        EXPECT_EQ(wire::get16(s, 4), 0x1234 + i);
        // As with the transport check, a header summed with its correct checksum in place yields
        // 0.
        EXPECT_EQ(wire::internet_checksum(std::span(s).first(20)), 0) << "IPv4 header checksum of piece " << i;
      }
      EXPECT_EQ(wire::get32(s, ip + 4), static_cast<std::uint32_t>(0xFFFFF000u + i * 1448)) << i;
      // The flags start as 0x99. The first piece loses PSH and FIN (0x90), the last loses CWR
      // (0x19), and the middle one loses all three, leaving ACK (0x10).
      const std::uint8_t want = i == 0 ? 0x90 : i == 2 ? 0x19 : 0x10;
      EXPECT_EQ(wire::get8(s, ip + 13), want) << "flags of piece " << i;
      EXPECT_TRUE(transport_checksum_ok(s)) << "TCP checksum of piece " << i;
      joined.insert(joined.end(), s.begin() + static_cast<std::ptrdiff_t>(ip + 20), s.end());
    }
    // The payloads joined in order must give back the original, which rules out gaps, overlaps and
    // reordering.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), p.begin() + static_cast<std::ptrdiff_t>(ip + 20), p.end()));
  }
}

TEST(VnetHeader, SplitUdpMakesDatagrams) {
  Bytes p = make_packet(false, kUdp, 2500, /*partial=*/true);
  auto pieces = split({kVnetNeedsCsum, kVnetGsoUdpL4, 28, 1000, 20, 6}, p);
  ASSERT_EQ(pieces.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t payload = i < 2 ? 1000 : 500;
    // Each piece is the datagram a sender would have sent on its own, numbered on from the first.
    Bytes want = make_packet(false, kUdp, payload, false, 0, static_cast<std::uint8_t>(i * 1000));
    wire::put16(want, 4, static_cast<std::uint16_t>(0x1234 + i));
    // The new identification makes the header checksum stale, so it is cleared and computed again.
    wire::put16(want, 10, 0);
    wire::put16(want, 10, wire::internet_checksum(std::span(want).first(20)));
    EXPECT_EQ(pieces[i], want) << i;
    // Offset 24 is the UDP length field, 4 bytes into the header after the 20-byte IPv4 header; it
    // counts the 8 header bytes too.
    EXPECT_EQ(wire::get16(pieces[i], 24), 8 + payload) << i;
    EXPECT_TRUE(transport_checksum_ok(pieces[i])) << i;
    EXPECT_EQ(std::to_integer<std::uint8_t>(pieces[i][28]), static_cast<std::uint8_t>(i * 1000)) << i;
  }
  // A stop from emit ends the cut; a scratch too small for one piece is refused.
  int seen = 0;
  std::array<std::byte, 2048> scratch;
  // The callback returns true for the first piece and false for the second, so the third is never
  // built; stopping this way still counts as success.
  ASSERT_TRUE(SplitSegments(VnetHeader{kVnetNeedsCsum, kVnetGsoUdpL4, 28, 1000, 20, 6}, p, scratch,
                            [&](std::span<const std::byte>) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  // A piece needs 28 + 1000 = 1028 bytes, so 1000 would hold the payload but not the headers with
  // it.
  std::array<std::byte, 1000> small;
  EXPECT_FALSE(SplitSegments(VnetHeader{kVnetNeedsCsum, kVnetGsoUdpL4, 28, 1000, 20, 6}, p, small,
                             [](std::span<const std::byte>) { return true; }));
}

}  // namespace
}  // namespace corvane::tun
