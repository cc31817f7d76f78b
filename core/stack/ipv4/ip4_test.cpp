// IPv4 input and output traced packet by packet: built packets in, expected packets out.
#include <gtest/gtest.h>

#include "core/stack/ipv4/ip4.h"
#include "core/stack/testing/stack_harness.h"
#include "core/stack/udp.h"

namespace corvane::stack::testing {
namespace {

// The tests hand packets in with feed() and read what the stack sent from out, which they clear
// between steps.
class Ip4 : public StackTest {};

// Checks the IPv4 header of an output packet independently of the stack's own code.
void expect_valid_ipv4(const Bytes& p, std::uint8_t proto) {
  // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
  ASSERT_GE(p.size(), 20u);
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(get16(p, 2), p.size());
  EXPECT_EQ(p[9], proto);
  EXPECT_EQ(ref_checksum(Bytes(p.begin(), p.begin() + 20)), 0) << "IPv4 header checksum";
}

TEST_F(Ip4, PingToAnyUnicastAddressIsAnsweredFromThatAddress) {
  for (const Bytes& target : {v4(203, 0, 113, 7), v4(8, 8, 8, 8), v4(10, 255, 0, 1), v4(127, 0, 0, 1)}) {
    out.clear();
    Bytes req = icmp4_echo(0x77, 3, pattern(56));
    feed(ipv4(v4(10, 0, 0, 2), target, 1, req, {.ttl = 9}));
    ASSERT_EQ(out.size(), 1u);
    const Bytes& r = out[0];
    expect_valid_ipv4(r, 1);
    // The request came with TTL 9, so 64 proves the reply uses the default and does not echo the
    // received value.
    EXPECT_EQ(r[8], 64) << "reply TTL";
    EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), target) << "reply comes from the pinged address";
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 20), v4(10, 0, 0, 2));
    Bytes icmp(r.begin() + 20, r.end());
    EXPECT_EQ(icmp, icmp4_echo(0x77, 3, pattern(56), 0)) << "echo reply carries id, sequence and data";
  }
}

TEST_F(Ip4, HeaderAndAddressChecksDropSilently) {
  // A 28-byte packet, 20 of IP header and 8 of ICMP, from which the damaged cases are derived.
  Bytes good = ipv4(v4(10, 0, 0, 2), v4(1, 2, 3, 4), 1, icmp4_echo(1, 1, {}));
  struct Case {
    const char* name;
    Bytes pkt;
  };
  // Changes one byte and leaves the header checksum stale. Input ignores that checksum, so a drop
  // is due to the changed field itself.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // With 28 bytes in the packet, 0x4F claims a 60-byte header, a total length of 200 runs past the
  // end and 10 is shorter than the header. The last four cases pass ip4_input's address checks,
  // since broadcast is accepted and the interface is up with an address; there the silence has to
  // come from the layers above.
  std::vector<Case> cases = {
      {"version 5", with(0, 0x55)},
      {"header length 16", with(0, 0x44)},
      {"header longer than packet", with(0, 0x4F)},
      {"total length beyond packet", with(3, 200)},
      {"total length below header", with(3, 10)},
      {"truncated", Bytes(good.begin(), good.begin() + 19)},
      {"source any", ipv4(v4(0, 0, 0, 0), v4(1, 2, 3, 4), 1, icmp4_echo(1, 1, {}))},
      {"source broadcast", ipv4(v4(255, 255, 255, 255), v4(1, 2, 3, 4), 1, icmp4_echo(1, 1, {}))},
      {"source multicast", ipv4(v4(224, 0, 0, 9), v4(1, 2, 3, 4), 1, icmp4_echo(1, 1, {}))},
      {"destination any", ipv4(v4(10, 0, 0, 2), v4(0, 0, 0, 0), 1, icmp4_echo(1, 1, {}))},
      {"UDP to destination any", ipv4(v4(10, 0, 0, 2), v4(0, 0, 0, 0), 17, pattern(12))},
      {"ping to broadcast", ipv4(v4(10, 0, 0, 2), v4(255, 255, 255, 255), 1, icmp4_echo(1, 1, {}))},
      {"ping to multicast", ipv4(v4(10, 0, 0, 2), v4(224, 0, 0, 1), 1, icmp4_echo(1, 1, {}))},
      {"unknown protocol to multicast", ipv4(v4(10, 0, 0, 2), v4(239, 1, 1, 1), 200, pattern(8))},
      {"unknown protocol to broadcast", ipv4(v4(10, 0, 0, 2), v4(255, 255, 255, 255), 200, pattern(8))},
  };
  for (const auto& c : cases) {
    out.clear();
    feed(c.pkt);
    EXPECT_TRUE(out.empty()) << c.name;
  }
  out.clear();
  // The control case: without it, a stack that dropped every packet would pass the loop above.
  feed(good);
  EXPECT_EQ(out.size(), 1u) << "the unmodified packet is answered";
  Bytes padded = good;
  padded.resize(good.size() + 30, 0xEE);  // bytes beyond total length are trimmed off
  out.clear();
  feed(padded);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), good.size());
}

TEST_F(Ip4, BadChecksumsOnInputAreNotVerified) {
  Bytes pkt = ipv4(v4(10, 0, 0, 2), v4(1, 2, 3, 4), 1, icmp4_echo(1, 1, pattern(4)));
  // XOR with 0xFF changes the byte whatever its value, so the checksum is certain to be wrong.
  pkt[10] ^= 0xFF;  // header checksum
  pkt[22] ^= 0xFF;  // ICMP checksum
  feed(pkt);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(Ip4, UnsupportedProtocolIsAnsweredWithProtocolUnreachable) {
  // Protocol 200 has no entry in the transport table, which is what triggers the error.
  Bytes pkt = ipv4(v4(10, 0, 0, 2), v4(192, 0, 2, 9), 200, pattern(40));
  feed(pkt);
  ASSERT_EQ(out.size(), 1u);
  const Bytes& r = out[0];
  expect_valid_ipv4(r, 1);
  EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), v4(192, 0, 2, 9));
  EXPECT_EQ(r[20], 3);
  EXPECT_EQ(r[21], 2);
  Bytes icmp(r.begin() + 20, r.end());
  EXPECT_EQ(ref_checksum(icmp), 0);
  // The ICMP error has its own 8-byte header, then quotes the 20-byte IP header and the first 8
  // payload bytes, 28 in all.
  EXPECT_EQ(Bytes(icmp.begin() + 8, icmp.end()), Bytes(pkt.begin(), pkt.begin() + 28)) << "quotes header + 8 bytes";
}

TEST_F(Ip4, ErrorsAreRateLimited) {
  Bytes pkt = ipv4(v4(10, 0, 0, 2), v4(192, 0, 2, 9), 200, pattern(8));
  // The clock stands still during the loop, so nothing is refilled and 150 of the 250 errors are
  // suppressed.
  for (int i = 0; i < 250; ++i) feed(pkt);
  EXPECT_EQ(out.size(), 100u) << "a burst of 100";
  // 100 ms at 100 per second allows 10 more errors, hence 110 in total.
  fake_now += 100;
  for (int i = 0; i < 50; ++i) feed(pkt);
  EXPECT_EQ(out.size(), 110u) << "then 100 per second";
  // Five seconds would earn 500, but the allowance is capped at 100, hence 110 + 100 = 210.
  fake_now += 5000;
  for (int i = 0; i < 150; ++i) feed(pkt);
  EXPECT_EQ(out.size(), 210u) << "the burst never exceeds 100";
}

// One slice of the payload, in bytes. The header counts offsets in units of 8 bytes, so offset
// must be a multiple of 8, as 1480, 2960 and 1000 are.
struct Frag {
  std::uint16_t offset;
  std::uint16_t len;
  bool more;
};

// Splits an ICMP echo of `size` bytes into the given fragments.
std::vector<Bytes> fragments(const Bytes& payload, const std::vector<Frag>& parts, std::uint16_t id = 0x4242) {
  std::vector<Bytes> v;
  for (const auto& f : parts) {
    Bytes piece(payload.begin() + f.offset, payload.begin() + f.offset + f.len);
    // All pieces share addresses, protocol and id, which together form the reassembly key.
    v.push_back(
        ipv4(v4(10, 0, 0, 2), v4(198, 18, 0, 1), 1, piece, {.id = id, .frag_offset = f.offset, .more = f.more}));
  }
  return v;
}

TEST_F(Ip4, FragmentsAreReassembledInAnyOrderAndRepliesFragmentedToTheMtu) {
  Bytes echo = icmp4_echo(9, 9, pattern(2992));  // 3000 bytes of ICMP
  struct Case {
    const char* name;
    std::vector<int> order;
  } cases[] = {{"in order", {0, 1, 2}}, {"reversed", {2, 1, 0}}, {"last first", {2, 0, 1}}};
  for (const auto& c : cases) {
    out.clear();
    // 1480 + 1480 + 40 = 3000 bytes; 1480 is what a 1500-byte packet holds after a 20-byte IP
    // header.
    auto frags = fragments(echo, {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}});
    for (int i : c.order) feed(frags[i]);
    ASSERT_EQ(out.size(), 3u) << c.name << ": 3000-byte reply leaves in 1500-byte packets";
    Bytes joined;
    std::uint16_t expect_off = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Bytes& r = out[i];
      expect_valid_ipv4(r, 1);
      EXPECT_LE(r.size(), 1500u);
      std::uint16_t fo = get16(r, 6);
      // The low 13 bits hold the offset in 8-byte units, so the second packet carries 185 for byte
      // 1480. Bit 0x2000 is the more-fragments flag, set on all but the last packet.
      EXPECT_EQ((fo & 0x1FFF) * 8, expect_off) << c.name;
      EXPECT_EQ((fo & 0x2000) != 0, i + 1 < out.size()) << c.name << ": more-fragments flag";
      EXPECT_EQ(get16(r, 4), get16(out[0], 4)) << "one identification for all fragments";
      joined.insert(joined.end(), r.begin() + 20, r.end());
      expect_off = static_cast<std::uint16_t>(expect_off + r.size() - 20);
    }
    EXPECT_EQ(joined, icmp4_echo(9, 9, pattern(2992), 0)) << c.name;
    // A completed datagram must leave the queue, or the next order, which reuses the same key,
    // would meet leftovers.
    EXPECT_EQ(ip4_reass_pending(stack()), 0u);
  }
}

TEST_F(Ip4, OverlappingFragmentDiscardsTheDatagramAndDuplicatesAreHarmless) {
  Bytes echo = icmp4_echo(1, 1, pattern(2000 - 8));
  // The third piece covers bytes 1000 to 1999 and so collides with bytes 1000 to 1479 of the
  // first, yet it is not an exact duplicate of either.
  auto frags = fragments(echo, {{0, 1480, true}, {1480, 520, false}, {1000, 1000, false}});
  feed(frags[0]);
  feed(frags[0]);  // duplicate
  feed(frags[2]);  // overlaps the first
  // The overlap has thrown away everything stored under this key, so this piece finds no first
  // half and waits alone.
  feed(frags[1]);  // would have completed it
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ip4_reass_pending(stack()), 1u) << "the late fragment starts a new, incomplete datagram";
  out.clear();
  feed(frags[0]);
  // The 2000-byte reply itself exceeds the MTU and leaves as 1480 + 520.
  ASSERT_EQ(out.size(), 2u) << "a retransmitted first fragment completes it";
}

TEST_F(Ip4, IncompleteDatagramExpiresWithTimeExceeded) {
  Bytes echo = icmp4_echo(1, 1, pattern(2000 - 8));
  auto frags = fragments(echo, {{0, 1480, true}, {1480, 520, false}});
  feed(frags[0]);
  // One second short of IP_REASS_MAXAGE, which is 15, so the datagram must still be waiting; the
  // next second expires it.
  advance(14000);
  EXPECT_EQ(ip4_reass_pending(stack()), 1u);
  EXPECT_TRUE(out.empty());
  advance(1000);
  EXPECT_EQ(ip4_reass_pending(stack()), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][20], 11) << "time exceeded";
  EXPECT_EQ(out[0][21], 1) << "fragment reassembly time exceeded";
  // The quoted IP header starts after 20 bytes of outer IP header and 8 of ICMP, and must be that
  // of the first fragment.
  EXPECT_EQ(Bytes(out[0].begin() + 28, out[0].begin() + 48), Bytes(frags[0].begin(), frags[0].begin() + 20));
  out.clear();
  feed(frags[1]);  // the rest alone never completes anything
  // Runs past the 15-second limit, so the silence is not merely a datagram still waiting.
  advance(16000);
  EXPECT_TRUE(out.empty()) << "no time exceeded without the first fragment";
}

// The 2000 first fragments carry 2,960,000 payload bytes, well over the 1 MiB of
// IP_REASS_MAX_BYTES, so some must be evicted.
TEST_F(Ip4, ReassemblyMemoryIsBounded) {
  // Many distinct half datagrams: the oldest are dropped, memory never exceeds the bound.
  for (std::uint16_t id = 0; id < 2000; ++id) {
    auto frags = fragments(icmp4_echo(1, 1, pattern(1992)), {{0, 1480, true}}, id);
    feed(frags[0]);
  }
  EXPECT_LT(ip4_reass_pending(stack()), 2000u);
  // The lower limit catches a queue that empties itself on overflow when it should drop only as
  // much as needed.
  EXPECT_GT(ip4_reass_pending(stack()), 100u);
}

}  // namespace
}  // namespace corvane::stack::testing
