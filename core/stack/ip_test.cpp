// The contracts other protocols build on: the transport input table, ip_output, lwip_init's
// interface and timers, and address text conversion.
#include "core/stack/ip.h"

#include <gtest/gtest.h>

#include "core/stack/testing/stack_harness.h"

namespace corvane::stack::testing {
namespace {

class Ip : public StackTest {};

// What the fake transport saw in one call. The header bytes are copied because info.ip_header is a
// view that ends with the call.
struct Seen {
  ip_input_info info;
  Bytes header;
  Bytes transport;
  bool header_reachable = false;
};
// Global because a transport input function is a plain function pointer and has no context
// argument; a test that uses it clears it first.
std::vector<Seen> seen;

// Stands in for a transport: it records the packet, then frees p, since the input function owns
// the buffer it receives.
void fake_transport(pbuf* p, const ip_input_info& info) {
  Seen s;
  s.info = info;
  s.header.assign(reinterpret_cast<const std::uint8_t*>(info.ip_header.data()),
                  reinterpret_cast<const std::uint8_t*>(info.ip_header.data()) + info.ip_header.size());
  s.transport.resize(p->tot_len);
  pbuf_copy_partial(p, s.transport.data(), p->tot_len, 0);
  // The IP header is in front of the payload, in the same buffer.
  if (pbuf_add_header(p, info.ip_header_len) == 0) {
    // After pbuf_add_header the payload points at the IP header again, so these bytes must equal
    // the copy taken from the view.
    s.header_reachable = std::memcmp(p->payload, s.header.data(), s.header.size()) == 0;
  }
  seen.push_back(std::move(s));
  pbuf_free(p);
}

TEST_F(Ip, TransportInputGetsThePacketAtItsHeaderWithItsDescription) {
  seen.clear();
  ip_set_transport_input(stack(), IP_PROTO_TCP, fake_transport);
  // IPv4 with 4 bytes of options, padded beyond total length.
  Bytes seg = pattern(24);
  Bytes p4 = ipv4(v4(10, 0, 0, 2), v4(203, 0, 113, 7), 6, seg);
  // 0x46 means version 4 with six 32-bit words of header, 24 bytes, which makes room for the four
  // option bytes inserted next.
  p4[0] = 0x46;
  p4.insert(p4.begin() + 20, {1, 1, 1, 0});
  // The total length becomes 24 + 24 = 48 before the extra byte is added, so the 49th byte lies
  // outside the datagram and must be trimmed. The header checksum goes stale here, but input does
  // not verify it.
  put16(p4, 2, static_cast<std::uint16_t>(p4.size()));
  p4.push_back(0xEE);
  feed(p4);
  // IPv6 with a destination options header.
  Bytes ext{6, 0, 1, 4, 0, 0, 0, 0};
  ext.insert(ext.end(), seg.begin(), seg.end());
  feed(ipv6(v6("fd00::2"), v6("2001:db8::7"), 60, ext, 17));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].info.version, 4);
  EXPECT_EQ(seen[0].info.ip_header_len, 24);
  EXPECT_EQ(seen[0].info.src, ip_addr::v4(10, 0, 0, 2));
  EXPECT_EQ(seen[0].info.dst, ip_addr::v4(203, 0, 113, 7));
  EXPECT_EQ(seen[0].info.proto, 6);
  EXPECT_EQ(seen[0].transport, seg) << "trimmed to the datagram";
  EXPECT_TRUE(seen[0].header_reachable);
  EXPECT_EQ(seen[1].info.version, 6);
  // 40 bytes of fixed IPv6 header plus the 8-byte extension header, whose first byte, 6, names TCP
  // as the upper protocol.
  EXPECT_EQ(seen[1].info.ip_header_len, 48);
  EXPECT_EQ(seen[1].info.ttl, 17);
  EXPECT_TRUE(seen[1].info.dst.is_v6());
  EXPECT_EQ(seen[1].transport, seg);
  EXPECT_TRUE(seen[1].header_reachable);
  EXPECT_TRUE(out.empty());

  ip_set_transport_input(stack(), IP_PROTO_TCP, nullptr);
  feed(p4);
  ASSERT_EQ(out.size(), 1u) << "an unregistered protocol is unreachable";
  // Byte 20 is the ICMP type and byte 21 its code; code 2 is protocol unreachable.
  EXPECT_EQ(out[0][21], 2);
}

TEST_F(Ip, OutputPrependsTheHeaderAndLeavesTheCallersBufferAlone) {
  ip_addr src = ip_addr::v4(198, 51, 100, 1), dst = ip_addr::v4(10, 0, 0, 2);
  Bytes seg = pattern(40);
  // The cases cover where the IP header can go: into p's own head-room, or into a buffer chained
  // in front when p has none or only refers to foreign memory.
  struct Case {
    const char* name;
    pbuf* p;
  } cases[] = {
      {"with head-room", pbuf_alloc(PBUF_TRANSPORT, 40, PBUF_RAM)},
      {"without head-room", pbuf_alloc(PBUF_RAW, 40, PBUF_RAM)},
      {"reference memory", pbuf_alloc_reference(seg.data(), 40, PBUF_REF)},
  };
  for (auto& c : cases) {
    out.clear();
    // The reference buffer already points at seg's bytes, so only the other two need filling.
    if (c.p->type_internal != PBUF_REF) pbuf_take(c.p, seg.data(), 40);
    void* payload = c.p->payload;
    ASSERT_EQ(ip_output(net(), c.p, src, dst, 33, 0x10, IP_PROTO_TCP), ERR_OK) << c.name;
    // The payload must be back at the transport header and the reference count still 1, so that a
    // caller could send the same segment again.
    EXPECT_EQ(c.p->payload, payload) << c.name;
    EXPECT_EQ(c.p->tot_len, 40) << c.name;
    EXPECT_EQ(c.p->ref, 1) << c.name;
    pbuf_free(c.p);
    ASSERT_EQ(out.size(), 1u) << c.name;
    const Bytes& r = out[0];
    EXPECT_EQ(r.size(), 60u);
    EXPECT_EQ(r[1], 0x10);
    EXPECT_EQ(r[8], 33);
    EXPECT_EQ(r[9], 6);
    // Summing a header together with its own checksum field gives 0 when the checksum is right.
    EXPECT_EQ(ref_checksum(Bytes(r.begin(), r.begin() + 20)), 0);
    EXPECT_EQ(Bytes(r.begin() + 20, r.end()), seg) << c.name;
  }
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 4, PBUF_RAM);
  EXPECT_EQ(ip_output(net(), p, ip_addr::v4(1, 1, 1, 1), IP6_ADDR_ANY, 64, 0, 6), ERR_VAL) << "mixed families";
  // The any type belongs to neither family, so a destination of that type cannot select an IP
  // version.
  EXPECT_EQ(ip_output(net(), p, IP_ADDR_ANY, IP_ADDR_ANY, 64, 0, 6), ERR_VAL) << "no family to send";
  out.clear();
  ASSERT_EQ(ip_output(net(), p, IP_ADDR_ANY, dst, 64, 0, 6), ERR_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].begin() + 12, out[0].begin() + 16), v4(127, 0, 0, 1)) << "any source: the interface's";
  pbuf_free(p);
}

TEST_F(Ip, InitCreatesTheOneInterfaceAndTheReassemblyTimers) {
  netif* n = net();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->next, nullptr);
  // Reads exactly two characters, so the check does not depend on a terminator in name.
  EXPECT_EQ(std::string(n->name, 2), "lo");
  EXPECT_EQ(n->ip4, ip_addr::v4(127, 0, 0, 1));
  EXPECT_EQ(n->netmask, ip_addr::v4(255, 0, 0, 0));
  EXPECT_EQ(n->gw, ip_addr::v4(127, 0, 0, 1));
  EXPECT_TRUE(n->ip6_valid[0]);
  EXPECT_TRUE(n->ip6[0].is_loopback());
  EXPECT_TRUE(n->is_up());
  EXPECT_EQ(n->input, ip_input);
  EXPECT_EQ(ip_route(stack(), ip_addr::v4(8, 8, 8, 8)), n);
  EXPECT_EQ(ip6_route(stack(), IP6_ADDR_ANY), n);
  EXPECT_EQ(n->input(nullptr, n), ERR_VAL);
  // No time has passed, so the next timer is due after one full IP_TMR_INTERVAL.
  EXPECT_EQ(sys_timeouts_sleeptime(stack().timers), 1000u) << "first reassembly run one second after start";
}

TEST(IpAddr, TextConversionBothWays) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"10.255.0.2", true, "10.255.0.2"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1"},
      {"FD00::2", true, "fd00::2"},
      {"::ffff:10.0.0.1", true, "::ffff:10.0.0.1"},
      {"10.255.0.300", false, ""},
      {"1.2.3", false, ""},
      {"", false, ""},
      {"::g", false, ""},
  };
  for (const auto& c : cases) {
    // A sentinel that none of the inputs spells, so a failed parse that wrote to the output would
    // be noticed.
    ip_addr a = ip_addr::v4(9, 9, 9, 9);
    EXPECT_EQ(ipaddr_aton(c.in, &a), c.ok ? 1 : 0) << c.in;
    if (c.ok) {
      EXPECT_STREQ(ipaddr_ntoa(&a), c.out);
    } else {
      EXPECT_EQ(a, ip_addr::v4(9, 9, 9, 9)) << "untouched on failure";
    }
  }
  EXPECT_EQ(ipaddr_aton(nullptr, nullptr), 0);
  char small[4];
  ip_addr a = ip_addr::v4(10, 0, 0, 1);
  EXPECT_EQ(ipaddr_ntoa_r(&a, small, sizeof small), nullptr);
  EXPECT_TRUE(ip_addr::v6({0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 1}).is_solicited_node());
  EXPECT_TRUE(IP_ADDR_ANY.is_any());
  // Each hash step is an XOR and a multiplication by an odd number, both reversible modulo 2^64,
  // so two addresses that differ in a single byte cannot share a 64-bit hash.
  EXPECT_NE(std::hash<ip_addr>{}(ip_addr::v4(1, 2, 3, 4)), std::hash<ip_addr>{}(ip_addr::v4(1, 2, 3, 5)));
}

}  // namespace
}  // namespace corvane::stack::testing
