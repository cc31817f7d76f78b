// IPv6 input and output, ICMPv6 and neighbour discovery traced packet by packet.
#include <gtest/gtest.h>

#include "core/stack/ipv6/ip6.h"
#include "core/stack/testing/stack_harness.h"

namespace corvane::stack::testing {
namespace {

class Ip6 : public StackTest {};

const Bytes kHost = v6("fd00::2");

Bytes echo6(const Bytes& src, const Bytes& dst, std::uint8_t type, const Bytes& data) {
  Bytes body{0, 0x42, 0, 7};
  body.insert(body.end(), data.begin(), data.end());
  return icmp6(src, dst, type, 0, body);
}

void expect_icmp6_checksum(const Bytes& r) {
  Bytes src(r.begin() + 8, r.begin() + 24), dst(r.begin() + 24, r.begin() + 40);
  Bytes m(r.begin() + 40, r.end());
  EXPECT_EQ(ref_checksum(m, pseudo_sum(src, dst, 58, m.size())), 0) << "ICMPv6 checksum";
}

TEST_F(Ip6, PingToAnyUnicastAddressIsAnsweredWithHopLimit255) {
  for (const char* t : {"2001:db8::7", "fd99::1234", "::1", "2606:4700::1111"}) {
    out.clear();
    Bytes target = v6(t);
    feed(ipv6(kHost, target, 58, echo6(kHost, target, 128, pattern(100))));
    ASSERT_EQ(out.size(), 1u) << t;
    const Bytes& r = out[0];
    EXPECT_EQ(r[0] >> 4, 6);
    EXPECT_EQ(r[6], 58);
    EXPECT_EQ(r[7], 255) << "hop limit";
    EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 24), target) << "reply from the pinged address";
    EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 40), kHost);
    EXPECT_EQ(Bytes(r.begin() + 40, r.end()), echo6(target, kHost, 129, pattern(100)));
    expect_icmp6_checksum(r);
  }
}

TEST_F(Ip6, AddressAndMulticastRules) {
  struct Case {
    const char* name;
    Bytes src, dst;
    bool answered;
  } cases[] = {
      {"all-nodes link-local: accepted, echo not answered", kHost, v6("ff02::1"), false},
      {"v4-mapped destination", kHost, v6("::ffff:10.0.0.1"), false},
      {"v4-mapped source", v6("::ffff:10.0.0.2"), v6("2001:db8::1"), false},
      {"multicast source", v6("ff02::5"), v6("2001:db8::1"), false},
      {"unspecified source", v6("::"), v6("2001:db8::1"), false},
      {"unicast", kHost, v6("2001:db8::1"), true},
  };
  for (const auto& c : cases) {
    out.clear();
    feed(ipv6(c.src, c.dst, 58, echo6(c.src, c.dst, 128, {})));
    EXPECT_EQ(!out.empty(), c.answered) << c.name;
  }
  // Unknown protocol: parameter problem to unicast destinations only; multicast groups we do
  // not belong to are dropped before that.
  for (const char* dst : {"ff02::1", "ff05::2", "ff02::1:ff00:99"}) {
    out.clear();
    feed(ipv6(kHost, v6(dst), 200, pattern(8)));
    EXPECT_TRUE(out.empty()) << dst;
  }
}

TEST_F(Ip6, UnknownNextHeaderIsAnsweredWithParameterProblem) {
  Bytes dst = v6("2001:db8::9");
  Bytes pkt = ipv6(kHost, dst, 200, pattern(24));
  feed(pkt);
  ASSERT_EQ(out.size(), 1u);
  const Bytes& r = out[0];
  EXPECT_EQ(r[40], 4) << "parameter problem";
  EXPECT_EQ(r[41], 1) << "unrecognized next header";
  EXPECT_EQ(get16(r, 46), 6) << "pointer to the next-header field";
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 24), dst);
  EXPECT_EQ(Bytes(r.begin() + 48, r.end()), pkt) << "quotes the whole (short) packet";
  expect_icmp6_checksum(r);
}

TEST_F(Ip6, NeighbourSolicitationIsAdvertisedAndRouterMessagesIgnored) {
  Bytes target = v6("fd00::1");
  Bytes ns_body(4 + 16, 0);
  std::copy(target.begin(), target.end(), ns_body.begin() + 4);
  Bytes group = v6("ff02::1:ff00:1");  // solicited-node group of ::1 and of fd00::1
  feed(ipv6(kHost, group, 58, icmp6(kHost, group, 135, 0, ns_body), 255));
  ASSERT_EQ(out.size(), 1u);
  const Bytes& r = out[0];
  EXPECT_EQ(r[40], 136) << "neighbour advertisement";
  EXPECT_EQ(r[7], 255);
  EXPECT_EQ(r[44] & 0x60, 0x60) << "solicited and override";
  EXPECT_EQ(Bytes(r.begin() + 48, r.begin() + 64), target);
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 24), target);
  EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 40), kHost);
  expect_icmp6_checksum(r);

  // Duplicate address detection (unspecified source): only our own address is defended.
  out.clear();
  Bytes any = v6("::");
  feed(ipv6(any, group, 58, icmp6(any, group, 135, 0, ns_body), 255));
  EXPECT_TRUE(out.empty()) << "the host's probe for fd00::1 must not look like a duplicate";
  Bytes own_body(4, 0);
  Bytes loop = v6("::1");
  own_body.insert(own_body.end(), loop.begin(), loop.end());
  feed(ipv6(any, group, 58, icmp6(any, group, 135, 0, own_body), 255));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin() + 24, out[0].begin() + 40), v6("ff02::1")) << "answered to all nodes";
  EXPECT_EQ(out[0][44] & 0x40, 0) << "not solicited";

  out.clear();
  feed(ipv6(kHost, group, 58, icmp6(kHost, group, 135, 0, ns_body), 64));
  EXPECT_TRUE(out.empty()) << "ND with a hop limit below 255 came from off-link";
  Bytes all_routers = v6("ff02::2");
  feed(ipv6(kHost, v6("ff02::1"), 58, icmp6(kHost, all_routers, 133, 0, Bytes(4, 0)), 255));  // RS
  feed(ipv6(v6("fe80::1"), v6("ff02::1"), 58, icmp6(v6("fe80::1"), v6("ff02::1"), 134, 0, Bytes(12, 0)), 255));
  feed(ipv6(kHost, v6("ff02::1"), 58, icmp6(kHost, v6("ff02::1"), 135, 0, Bytes(3, 0)), 255));  // short NS
  EXPECT_TRUE(out.empty());
}

Bytes frag6(const Bytes& src, const Bytes& dst, std::uint8_t nh, std::uint16_t off, bool more, std::uint32_t id,
            const Bytes& data) {
  Bytes f{nh, 0, 0, 0, 0, 0, 0, 0};
  put16(f, 2, static_cast<std::uint16_t>(off | (more ? 1 : 0)));
  put16(f, 4, static_cast<std::uint16_t>(id >> 16));
  put16(f, 6, static_cast<std::uint16_t>(id));
  f.insert(f.end(), data.begin(), data.end());
  return ipv6(src, dst, 44, f);
}

TEST_F(Ip6, FragmentsAreReassembledAndTheReplyFragmentedToTheMtu) {
  Bytes dst = v6("2001:db8::77");
  Bytes echo = echo6(kHost, dst, 128, pattern(2992));  // 3000 bytes
  Bytes a(echo.begin(), echo.begin() + 1448), b(echo.begin() + 1448, echo.end());
  feed(frag6(kHost, dst, 58, 1448, false, 77, b));
  EXPECT_TRUE(out.empty());
  feed(frag6(kHost, dst, 58, 0, true, 77, a));
  ASSERT_EQ(out.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Bytes& r = out[i];
    EXPECT_LE(r.size(), 1500u);
    EXPECT_EQ(r[6], 44) << "fragment header follows";
    EXPECT_EQ(r[40], 58);
    EXPECT_EQ(get16(r, 4), r.size() - 40);
    std::uint16_t off = get16(r, 42);
    EXPECT_EQ(off & 0xFFF8, joined.size());
    EXPECT_EQ((off & 1) != 0, i + 1 < out.size());
    joined.insert(joined.end(), r.begin() + 48, r.end());
  }
  EXPECT_EQ(joined, echo6(dst, kHost, 129, pattern(2992)));
  EXPECT_EQ(ip6_reass_pending(stack()), 0u);
}

// Every payload length up to 65,535 is legal: the reassembled datagram is processed and its echo
// answered, however close to the limit (the fixed header then no longer fits one buffer with it).
TEST_F(Ip6, LargestReassembledDatagramsAreAnswered) {
  Bytes dst = v6("2001:db8::79");
  std::uint32_t id = 100;
  // Feeds the message in fragments of 1448 bytes; returns the data of the fragments sent back,
  // joined, or the first packet that was not a fragment.
  auto feed_fragmented = [&](const Bytes& msg) {
    for (std::size_t off = 0; off < msg.size(); off += 1448) {
      const std::size_t n = std::min<std::size_t>(1448, msg.size() - off);
      feed(frag6(kHost, dst, 58, static_cast<std::uint16_t>(off), off + n < msg.size(), id,
                 Bytes(msg.begin() + static_cast<long>(off), msg.begin() + static_cast<long>(off + n))));
    }
    Bytes joined;
    for (const Bytes& r : out) {
      if (r[6] != 44) return r;
      joined.insert(joined.end(), r.begin() + 48, r.end());
    }
    return joined;
  };
  for (std::size_t payload : {std::size_t{65495}, std::size_t{65496}, std::size_t{65535}}) {
    out.clear();
    const Bytes data = pattern(payload - 8);
    ++id;
    const Bytes reply = feed_fragmented(echo6(kHost, dst, 128, data));
    EXPECT_EQ(reply, echo6(dst, kHost, 129, data)) << payload << " bytes of payload";
    EXPECT_EQ(ip6_reass_pending(stack()), 0u);
  }
  // One byte more cannot be described by the payload length: the fragment that would reach past
  // it is refused with a parameter problem pointing at its fragment offset.
  out.clear();
  Bytes last = frag6(kHost, dst, 58, 65528, false, ++id, pattern(8));
  feed(last);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][40], 4);
  EXPECT_EQ(get16(out[0], 46), 42u);
}

TEST_F(Ip6, FragmentRulesOfRfc8200) {
  Bytes dst = v6("2001:db8::78");
  // A non-final fragment that is not a multiple of 8 bytes: parameter problem, pointer 4.
  feed(frag6(kHost, dst, 58, 0, true, 1, pattern(13)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][40], 4);
  EXPECT_EQ(out[0][41], 0);
  EXPECT_EQ(get16(out[0], 46), 4);
  // An atomic fragment is processed on its own.
  out.clear();
  feed(frag6(kHost, dst, 58, 0, false, 2, echo6(kHost, dst, 128, {})));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][40], 129);
  // Overlap discards the datagram; expiry with the first fragment answers time exceeded.
  out.clear();
  Bytes echo = echo6(kHost, dst, 128, pattern(2000));
  feed(frag6(kHost, dst, 58, 0, true, 3, Bytes(echo.begin(), echo.begin() + 1000)));
  feed(frag6(kHost, dst, 58, 992, false, 3, Bytes(echo.begin() + 992, echo.end())));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ip6_reass_pending(stack()), 0u);
  feed(frag6(kHost, dst, 58, 0, true, 4, Bytes(echo.begin(), echo.begin() + 1000)));
  advance(15000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][40], 3) << "time exceeded";
  EXPECT_EQ(out[0][41], 1);
  EXPECT_EQ(ip6_reass_pending(stack()), 0u);
}

TEST_F(Ip6, ExtensionHeadersBeforeTheUpperLayerAreProcessed) {
  Bytes dst = v6("2001:db8::5");
  Bytes echo = echo6(kHost, dst, 128, pattern(8));
  Bytes hbh{60, 0, 1, 4, 0, 0, 0, 0};      // hop-by-hop, PadN
  Bytes dopt{58, 0, 0x1E, 2, 0, 0, 0, 0};  // destination options, skippable unknown option
  Bytes payload = hbh;
  payload.insert(payload.end(), dopt.begin(), dopt.end());
  payload.insert(payload.end(), echo.begin(), echo.end());
  feed(ipv6(kHost, dst, 0, payload));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][40], 129);
  out.clear();
  Bytes bad = payload;
  bad[10] = 0x9E;  // unknown option whose action is "discard and report"
  feed(ipv6(kHost, dst, 0, bad));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][40], 4);
  EXPECT_EQ(out[0][41], 2);
  EXPECT_EQ(get16(out[0], 46), 50);
}

}  // namespace
}  // namespace corvane::stack::testing
