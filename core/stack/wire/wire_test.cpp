/*
 * Checks the packet header codecs of the stack against bytes written out by hand: the internet
 * checksum, IPv4, IPv6 with its extension headers, UDP and ICMP. Small builders turn integer lists
 * into packets, and table-driven cases then patch, extend or shorten those packets and compare the
 * error or outcome that comes back. Round-trip tests emit a header and parse it again, so both
 * directions must agree. The last tests run malformed packets through every decoder while watching
 * a shared allocation counter, which is first shown to react to a real allocation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/testing/alloc_counter.h"
#include "core/stack/testing/wire_decoders.h"
#include "core/stack/wire/checksum.h"
#include "core/stack/wire/icmp.h"
#include "core/stack/wire/ipv4.h"
#include "core/stack/wire/ipv6.h"
#include "core/stack/wire/udp.h"

namespace corvane::stack::wire {
namespace {

// Takes ints so that tables can mix plain numbers and computed values; the cast to a byte keeps
// only the low 8 bits of each.
std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

TEST(Checksum, MatchesRfc1071ExampleInAnySplit) {
  // RFC 1071 section 3 example: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
  auto data = B({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7});
  // The words add up to 0x2ddf0, and folding the carry back in gives 0xddf0 + 2 = 0xddf2. Since ~
  // works on a promoted int, the cast is needed to get back to 16 bits, here 0x220d.
  EXPECT_EQ(internet_checksum(data), static_cast<std::uint16_t>(~0xddf2));
  // The cuts cover empty pieces and odd lengths. With cut1 at 3, f2 and 03 belong to one word but
  // arrive in different add calls, so Checksum has to remember its position within a word between
  // calls.
  for (std::size_t cut1 = 0; cut1 <= data.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= data.size(); ++cut2) {
      Checksum c;
      bytes_view all(data);
      c.add(all.subspan(0, cut1));
      c.add(all.subspan(cut1, cut2 - cut1));
      c.add(all.subspan(cut2));
      EXPECT_EQ(c.finish(), internet_checksum(data)) << cut1 << "," << cut2;
    }
  }
  auto odd = B({0x12, 0x34, 0x56});  // trailing byte is padded with zero
  // 0x1234 + 0x5600 is 0x6834, which has no carry to fold, so the plain complement is the expected
  // result.
  EXPECT_EQ(internet_checksum(odd), static_cast<std::uint16_t>(~(0x1234 + 0x5600)));
}

TEST(Ipv4Header, ParseRejectsMalformedHeaders) {
  // 0x45 means version 4 and five words, or 20 bytes, of header; 0x40 at byte 6 is the
  // don't-fragment bit. The checksum field stays zero and parse still answers Ok, so parse does
  // not verify it.
  auto good = B({0x45, 0, 0, 20, 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
  // Each case overwrites one byte of the good header and passes only the first size bytes. A
  // length nibble of 4 claims 16 bytes, below the 20-byte minimum, hence BadLength; 6 claims 24
  // bytes of a 20-byte buffer, hence Truncated.
  struct Case {
    const char* name;
    std::size_t byte;
    int value;
    std::size_t size;
    WireError want;
  } cases[] = {
      {"good", 0, 0x45, 20, WireError::Ok},
      {"short", 0, 0x45, 19, WireError::Truncated},
      {"version 6", 0, 0x65, 20, WireError::BadVersion},
      {"ihl 4", 0, 0x44, 20, WireError::BadLength},
      {"ihl beyond buffer", 0, 0x46, 20, WireError::Truncated},
      {"total below header", 3, 19, 20, WireError::BadLength},
  };
  for (const auto& c : cases) {
    auto pkt = good;
    pkt[c.byte] = std::byte(c.value);
    Ipv4Repr r;
    EXPECT_EQ(Ipv4Repr::parse(bytes_view(pkt).first(c.size), r), c.want) << c.name;
  }
  Ipv4Repr r;
  ASSERT_EQ(Ipv4Repr::parse(good, r), WireError::Ok);
  EXPECT_TRUE(r.dont_fragment);
  EXPECT_FALSE(r.is_fragment());
  EXPECT_EQ(r.protocol, 17);
}

TEST(Ipv4Header, EmitParseRoundTripWithValidChecksum) {
  Ipv4Repr r;
  r.total_len = 1500;
  r.id = 0xBEEF;
  r.more_fragments = true;
  // The wire field counts units of 8 bytes, so an offset must be a multiple of 8 to survive the
  // round trip: 1480 travels as 185.
  r.frag_offset = 1480;
  r.ttl = 64;
  r.protocol = 1;
  r.src = {192, 0, 2, 1};
  r.dst = {198, 51, 100, 7};
  std::vector<std::byte> buf(20);
  ASSERT_TRUE(r.emit(buf));
  EXPECT_EQ(internet_checksum(buf), 0) << "a header with its checksum sums to zero";
  Ipv4Repr back;
  ASSERT_EQ(Ipv4Repr::parse(buf, back), WireError::Ok);
  EXPECT_EQ(back.frag_offset, 1480);
  EXPECT_TRUE(back.more_fragments);
  EXPECT_EQ(back.id, 0xBEEF);
  EXPECT_EQ(back.dst, r.dst);
  std::vector<std::byte> small(19);
  EXPECT_FALSE(r.emit(small));
}

// Tells the walk which upper protocols are accepted; a packet ending in another one is expected to
// give a parameter problem with code 1.
bool only_udp(std::uint8_t p) { return p == 17; }

// The first argument is a copy, so shared fixtures such as tcp_syn stay unchanged.
std::vector<std::byte> cat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The payload length is taken from rest, so it matches the bytes present. Rest begins at offset
// 40, the base for the offsets expected below; hop limit and addresses stay zero.
std::vector<std::byte> v6_packet(std::uint8_t nh, std::vector<std::byte> rest) {
  std::vector<std::byte> p(40);
  p[0] = std::byte{0x60};
  p[4] = std::byte(rest.size() >> 8);
  p[5] = std::byte(rest.size() & 0xFF);
  p[6] = std::byte{nh};
  for (std::byte b : rest) p.push_back(b);
  return p;
}

TEST(Ipv6Headers, WalkFollowsTheChainAndReportsProblemsWithPointers) {
  using O = Ipv6Walk::Outcome;
  auto udp8 = B({0, 1, 0, 2, 0, 8, 0, 0});
  struct Case {
    const char* name;
    std::vector<std::byte> pkt;
    O outcome;
    // 48 is the 40-byte fixed header plus one 8-byte extension header, whose length byte of 0
    // means no further 8-byte units.
    std::size_t upper_offset;
    std::uint8_t code;
    // Counted from the start of the packet. A bad option directly after the two leading extension
    // header bytes is at 42, or at 44 behind a two-byte PadN; an unknown next header points at the
    // field that named it, 6 or 40.
    std::uint32_t pointer;
    bool unless_multicast;
  } cases[] = {
      {"plain udp", v6_packet(17, udp8), O::Upper, 40, 0, 0, true},
      {"hop-by-hop with PadN", v6_packet(0, cat(B({17, 0, 1, 4, 0, 0, 0, 0}), udp8)), O::Upper, 48, 0, 0, true},
      {"dest opts skip-unknown", v6_packet(60, cat(B({17, 0, 0x1E, 2, 0, 0, 0, 0}), udp8)), O::Upper, 48, 0, 0, true},
      {"option discard silently", v6_packet(60, cat(B({17, 0, 0x5E, 2, 0, 0, 0, 0}), udp8)), O::Drop, 0, 0, 0, true},
      {"option 10: problem even to multicast", v6_packet(60, cat(B({17, 0, 0x9E, 2, 0, 0, 0, 0}), udp8)),
       O::ParamProblem, 0, 2, 42, false},
      {"option 11: problem unless multicast", v6_packet(0, cat(B({17, 0, 1, 0, 0xDE, 0, 0, 0}), udp8)), O::ParamProblem,
       0, 2, 44, true},
      {"option overruns header", v6_packet(60, cat(B({17, 0, 1, 9, 0, 0, 0, 0}), udp8)), O::Drop, 0, 0, 0, true},
      {"routing with segments left", v6_packet(43, cat(B({17, 0, 0, 1, 0, 0, 0, 0}), udp8)), O::ParamProblem, 0, 0, 42,
       true},
      {"routing exhausted", v6_packet(43, cat(B({17, 0, 0, 0, 0, 0, 0, 0}), udp8)), O::Upper, 48, 0, 0, true},
      {"hop-by-hop not first", v6_packet(60, cat(B({0, 0, 1, 4, 0, 0, 0, 0}), B({17, 0, 1, 4, 0, 0, 0, 0}))),
       O::ParamProblem, 0, 1, 40, true},
      {"unknown protocol", v6_packet(253, udp8), O::ParamProblem, 0, 1, 6, true},
      {"unknown after ext header", v6_packet(60, cat(B({253, 0, 1, 4, 0, 0, 0, 0}), udp8)), O::ParamProblem, 0, 1, 40,
       true},
      {"no next header", v6_packet(59, {}), O::NoNextHeader, 0, 0, 0, true},
      {"truncated ext header", v6_packet(60, B({17, 1, 0, 0})), O::Drop, 0, 0, 0, true},
      {"fragment", v6_packet(44, B({17, 0, 0, 1, 0, 0, 0, 9})), O::Fragment, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    Ipv6Walk w = ipv6_walk_headers(c.pkt, only_udp);
    EXPECT_EQ(w.outcome, c.outcome) << c.name;
    // Offset and problem fields are compared only for the outcome they belong to; in other rows
    // their values are fillers.
    if (c.outcome == O::Upper) {
      EXPECT_EQ(w.upper_offset, c.upper_offset) << c.name;
    }
    if (c.outcome == O::ParamProblem) {
      EXPECT_EQ(w.problem_code, c.code) << c.name;
      EXPECT_EQ(w.problem_pointer, c.pointer) << c.name;
      EXPECT_EQ(w.problem_unless_multicast, c.unless_multicast) << c.name;
    }
  }
}

TEST(Ipv6Headers, FixedAndFragmentHeadersRoundTrip) {
  Ipv6Repr h;
  // Traffic class and flow label share a byte: after version 6, 0xAB and 0x12345 are laid out as
  // 6A B1 23 45, so a wrong shift shows up in either value.
  h.traffic_class = 0xAB;
  h.flow_label = 0x12345;
  h.payload_len = 1234;
  h.next_header = 44;
  h.hop_limit = 255;
  h.src[15] = 1;
  h.dst[0] = 0xFD;
  std::vector<std::byte> buf(48);
  ASSERT_TRUE(h.emit(buf));
  Ipv6FragRepr f;
  f.next_header = 17;
  f.frag_offset = 1448;
  f.more_fragments = true;
  f.ident = 0xCAFEF00D;
  ASSERT_TRUE(f.emit(bytes_mut(buf).subspan(40)));
  Ipv6Repr h2;
  ASSERT_EQ(Ipv6Repr::parse(buf, h2), WireError::Ok);
  EXPECT_EQ(h2.traffic_class, 0xAB);
  EXPECT_EQ(h2.flow_label, 0x12345u);
  EXPECT_EQ(h2.dst, h.dst);
  Ipv6FragRepr f2;
  ASSERT_EQ(Ipv6FragRepr::parse(bytes_view(buf).subspan(40), f2), WireError::Ok);
  EXPECT_EQ(f2.frag_offset, 1448);
  EXPECT_TRUE(f2.more_fragments);
  EXPECT_EQ(f2.ident, 0xCAFEF00Du);
  buf[0] = std::byte{0x40};
  EXPECT_EQ(Ipv6Repr::parse(buf, h2), WireError::BadVersion);
  // The version byte is still wrong here, so Truncated also shows that the size is checked before
  // the version.
  EXPECT_EQ(Ipv6Repr::parse(bytes_view(buf).first(39), h2), WireError::Truncated);
}

TEST(UdpHeader, LengthMustCoverHeaderAndFitTheDatagram) {
  auto hdr = B({0x13, 0x88, 0x00, 0x35, 0x00, 0x0A, 0x12, 0x34});
  UdpRepr u;
  // The second argument is the size of the whole datagram, not of hdr. The length field says 10,
  // so 10 bytes suffice and 9 are too few.
  EXPECT_EQ(UdpRepr::parse(hdr, 10, u), WireError::Ok);
  EXPECT_EQ(u.src_port, 5000);
  EXPECT_EQ(u.dst_port, 53);
  EXPECT_EQ(UdpRepr::parse(hdr, 9, u), WireError::Truncated);
  // A UDP length includes its own 8-byte header, so 7 can never be valid, however many bytes
  // arrived.
  hdr[5] = std::byte{7};
  EXPECT_EQ(UdpRepr::parse(hdr, 10, u), WireError::BadLength);
  EXPECT_EQ(UdpRepr::parse(bytes_view(hdr).first(7), 10, u), WireError::Truncated);
}

TEST(IcmpHeader, ParsesAndClassifiesErrors) {
  IcmpRepr r;
  EXPECT_EQ(IcmpRepr::parse(B({8, 0, 0, 0, 0, 1, 0}), r), WireError::Truncated);
  ASSERT_EQ(IcmpRepr::parse(B({3, 2, 0xAB, 0xCD, 0, 0, 0, 0}), r), WireError::Ok);
  EXPECT_TRUE(r.is_icmp4_error());
  EXPECT_EQ(r.checksum, 0xABCD);
  // Only the type changes from here on, because the classification is expected to follow it alone.
  r.type = ICMP_ECHO;
  EXPECT_FALSE(r.is_icmp4_error());
  r.type = ICMP6_PP;
  EXPECT_TRUE(r.is_icmp6_error());
  r.type = ICMP6_ECHO;
  EXPECT_FALSE(r.is_icmp6_error());
}

// The decoders' "no allocation, whatever the input" promise, shown on a table of malformed
// packets (the wire_decode fuzz target checks the same on everything it finds).
std::vector<std::byte> cut(std::vector<std::byte> a, std::size_t n) {
  // An n above the current size would pad with zero bytes instead of cutting.
  a.resize(n);
  return a;
}

// IPv4 header for `proto` with the given header-length nibble and total length.
std::vector<std::byte> v4_packet(int ihl, int total, int proto) {
  // Always yields 20 bytes, whatever ihl and total claim, which is how the mismatched cases arise.
  // ihl must fit in 4 bits or it would disturb the version.
  return B({0x40 | ihl, 0, total >> 8, total & 0xFF, 0, 1, 0, 0, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
}

const auto tcp_syn = B({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0, 0, 0, 0, 0, 0});

TEST(WireDecoders, CounterSeesAnAllocation) {
  const auto before = testkit::AllocationCount();
  auto p = std::make_unique<std::vector<int>>(16);
  // C++ lets a compiler drop an unused allocation; storing the pointer in a volatile object keeps
  // it observable.
  int* volatile keep = p->data();
  (void)keep;
  EXPECT_GT(testkit::AllocationCount(), before) << "without this the checks below prove nothing";
}

TEST(WireDecoders, NeverAllocateOnBadInput) {
  auto tcp_offset_past = tcp_syn;
  // Claims 15 words, 60 bytes, of header in a 20-byte segment.
  tcp_offset_past[12] = std::byte{0xF0};
  auto tcp_options_garbage = tcp_syn;
  // Seven words make 28 bytes, so the 8 option bytes appended next lie inside the header. After a
  // no-op, kind 2 claims a length of 255.
  tcp_options_garbage[12] = std::byte{0x70};
  tcp_options_garbage = cat(tcp_options_garbage, B({1, 2, 255, 1, 2, 0, 3, 1}));
  // Four SACK blocks with MSS and SACK-permitted packed into all 40 option bytes: more than the
  // encoder's aligned layout holds, so the round trip drops the last block.
  auto tcp_options_full = tcp_syn;
  // 60 bytes of header leave 40 for options: 4 for MSS, 2 for SACK-permitted and 2 + 4 * 8 = 34
  // for the SACK blocks.
  tcp_options_full[12] = std::byte{0xF0};
  tcp_options_full = cat(tcp_options_full, B({2, 4, 5, 0xB4, 4, 2, 5, 34}));
  for (int i = 0; i < 32; ++i) tcp_options_full.push_back(std::byte(i + 1));
  struct Case {
    const char* name;
    std::vector<std::byte> in;
  } cases[] = {
      {"empty", {}},
      {"one byte", B({0x45})},
      {"v4 header length beyond the bytes", v4_packet(15, 60, 6)},
      {"v4 header length below five words", v4_packet(4, 20, 6)},
      {"v4 total length below its header", v4_packet(5, 19, 6)},
      {"v4 total length beyond the bytes", cat(v4_packet(5, 1500, 17), B({0, 1, 0, 2, 0, 40, 0, 0}))},
      {"v4 udp length below 8", cat(v4_packet(5, 28, 17), B({0, 1, 0, 2, 0, 3, 0, 0}))},
      {"v4 udp cut short", cat(v4_packet(5, 24, 17), B({0, 1, 0, 2}))},
      {"v4 tcp data offset past the segment", cat(v4_packet(5, 40, 6), tcp_offset_past)},
      {"v4 tcp option list of bad lengths", cat(v4_packet(5, 48, 6), tcp_options_garbage)},
      {"v4 tcp option space full of sack blocks", cat(v4_packet(5, 80, 6), tcp_options_full)},
      {"v4 icmp cut short", cat(v4_packet(5, 23, 1), B({8, 0, 0}))},
      {"v6 header cut short", cut(v6_packet(6, {}), 39)},
      {"v6 hop-by-hop option running past its header", v6_packet(0, B({6, 0, 1, 9, 0, 0, 0, 0}))},
      {"v6 hop-by-hop length past the packet", v6_packet(0, B({6, 200, 1, 4, 0, 0, 0, 0}))},
      {"v6 hop-by-hop after another header", v6_packet(60, B({0, 0, 1, 4, 0, 0, 0, 0, 6, 0, 1, 4, 0, 0, 0, 0}))},
      {"v6 unknown option that asks for an error", v6_packet(60, B({6, 0, 0xC2, 4, 0, 0, 0, 0}))},
      {"v6 routing header with segments left", v6_packet(43, B({6, 0, 0, 3, 0, 0, 0, 0}))},
      {"v6 fragment header cut short", v6_packet(44, B({6, 0, 0, 1}))},
      {"v6 neighbour solicitation without its target", v6_packet(58, B({135, 0, 0, 0, 0, 0, 0, 0}))},
      {"v6 unknown upper protocol", v6_packet(99, B({0, 0, 0, 0}))},
      {"v6 tcp data offset past the segment", v6_packet(6, tcp_offset_past)},
      {"all ones", std::vector<std::byte>(64, std::byte{0xFF})},
  };
  for (const auto& c : cases) {
    // Read afresh for each case, after the whole table is built, so neither building the inputs
    // nor printing an earlier failure counts against the decoders.
    const auto before = testkit::AllocationCount();
    const char* fault = stack::testing::decode_every_format(c.in);
    EXPECT_EQ(testkit::AllocationCount(), before) << c.name;
    EXPECT_EQ(fault, nullptr) << c.name << ": " << (fault ? fault : "");
  }
}

}  // namespace
}  // namespace corvane::stack::wire
