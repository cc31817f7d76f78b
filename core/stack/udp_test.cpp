// UDP delivery to the one block with both endpoints, and sending from a caller-given source.
#include "core/stack/udp.h"

#include <gtest/gtest.h>

#include "core/stack/testing/stack_harness.h"

namespace corvane::stack::testing {
namespace {

struct Received {
  Bytes data;
  ip_addr src, dst;
  std::uint16_t sport = 0, dport = 0;
  bool chained_ok = true;
};
// Global because the receive callback is a plain function pointer; SetUp empties it so that no
// test sees another's datagrams.
std::vector<Received> received;

// Owns the buffer it is given: it copies the data out, across chained buffers if need be, and
// frees it. The addresses are copied too, as the pointers refer to the caller's storage.
void on_recv(void*, udp_pcb*, pbuf* p, const ip_addr* addr, std::uint16_t port, const ip_addr* dst,
             std::uint16_t dport) {
  Received r;
  r.data.resize(p->tot_len);
  pbuf_copy_partial(p, r.data.data(), p->tot_len, 0);
  r.src = *addr;
  r.dst = *dst;
  r.sport = port;
  r.dport = dport;
  received.push_back(std::move(r));
  pbuf_free(p);
}

class Udp : public StackTest {
 protected:
  // The base fixture goes first because udp_new needs its stack. Binding is what puts the block on
  // the list where udp_input looks; a block that is only created would receive nothing.
  void SetUp() override {
    StackTest::SetUp();
    received.clear();
    pcb = udp_new(stack());
    ASSERT_EQ(udp_bind(pcb, &IP_ADDR_ANY, 0), ERR_OK);
    udp_recv(pcb, on_recv, nullptr);
  }
  udp_pcb* pcb = nullptr;

  // The returned buffer belongs to the test, which frees it after udp_sendto. The default layer
  // asks for head room for the lower headers.
  pbuf* payload(const Bytes& data, pbuf_layer layer = PBUF_TRANSPORT, pbuf_type type = PBUF_RAM) {
    pbuf* p = pbuf_alloc(layer, static_cast<std::uint16_t>(data.size()), type);
    pbuf_take(p, data.data(), static_cast<std::uint16_t>(data.size()));
    return p;
  }
};

// None of the destination ports is the block's own, which lies at 49152 or above, and the
// destinations include broadcast and multicast: delivery must depend on neither address nor port.
TEST_F(Udp, EveryDatagramReachesTheBlockWithBothEndpoints) {
  struct Case {
    Bytes src, dst;
    std::uint16_t sport, dport;
  } cases[] = {
      {v4(10, 0, 0, 2), v4(203, 0, 113, 7), 40000, 9},   {v4(10, 0, 0, 2), v4(8, 8, 8, 8), 5353, 53},
      {v4(10, 0, 0, 2), v4(255, 255, 255, 255), 68, 67}, {v4(10, 0, 0, 2), v4(239, 1, 2, 3), 1000, 2000},
      {v6("fd00::2"), v6("2001:db8::53"), 12345, 53},
  };
  for (const auto& c : cases) {
    Bytes data = pattern(33);
    Bytes u = udp(c.src, c.dst, c.sport, c.dport, data);
    feed(c.src.size() == 4 ? ipv4(c.src, c.dst, 17, u) : ipv6(c.src, c.dst, 17, u));
  }
  ASSERT_EQ(received.size(), std::size(cases));
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto& c = cases[i];
    // The address array can be longer than an IPv4 address, so only the first 4 or 16 bytes are
    // compared.
    EXPECT_EQ(Bytes(received[i].src.addr.begin(), received[i].src.addr.begin() + c.src.size()), c.src);
    EXPECT_EQ(Bytes(received[i].dst.addr.begin(), received[i].dst.addr.begin() + c.dst.size()), c.dst);
    EXPECT_EQ(received[i].src.is_v6(), c.src.size() == 16);
    EXPECT_EQ(received[i].sport, c.sport);
    EXPECT_EQ(received[i].dport, c.dport);
    EXPECT_EQ(received[i].data, pattern(33));
  }
  // A delivered datagram must not cause an ICMP answer as well.
  EXPECT_TRUE(out.empty());
}

TEST_F(Udp, MalformedDatagramsAreDroppedAndChecksumsNotVerified) {
  Bytes src = v4(10, 0, 0, 2), dst = v4(1, 1, 1, 1);
  Bytes u = udp(src, dst, 1, 2, pattern(10));
  Bytes bad_sum = u;
  // Byte 6 is the high half of the UDP checksum; the damaged datagram still has to arrive.
  bad_sum[6] ^= 0x55;
  feed(ipv4(src, dst, 17, bad_sum));
  EXPECT_EQ(received.size(), 1u);
  Bytes long_len = u;
  // The datagram is 18 bytes long (8 of header, 10 of data), so a length of 19 claims more than is
  // there.
  put16(long_len, 4, 19);
  feed(ipv4(src, dst, 17, long_len));
  Bytes short_len = u;
  // A length of 7 is below the 8-byte header, and the next datagram really ends after 7 bytes;
  // both are dropped.
  put16(short_len, 4, 7);
  feed(ipv4(src, dst, 17, short_len));
  feed(ipv4(src, dst, 17, Bytes(u.begin(), u.begin() + 7)));
  EXPECT_EQ(received.size(), 1u);
  Bytes trimmed = u;
  put16(trimmed, 4, 12);  // shorter than the IP payload: data is cut to 4 bytes
  feed(ipv4(src, dst, 17, trimmed));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].data.size(), 4u);
}

TEST_F(Udp, SendtoUsesTheCallerGivenSource) {
  // From 198.51.100.1:53 to 10.0.0.2:5000, "hello": the exact packet, checksums included.
  const Bytes expected = {0x45, 0x00, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x46,
                          0x95, 0xc6, 0x33, 0x64, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x00, 0x35,
                          0x13, 0x88, 0x00, 0x0d, 0x74, 0x0e, 0x68, 0x65, 0x6c, 0x6c, 0x6f};
  ip_addr src = ip_addr::v4(198, 51, 100, 1), dst = ip_addr::v4(10, 0, 0, 2);
  for (pbuf_type type : {PBUF_RAM, PBUF_POOL}) {
    out.clear();
    pbuf* p = payload({'h', 'e', 'l', 'l', 'o'}, PBUF_TRANSPORT, type);
    // Kept to show that a header pushed into the buffer's head room is taken off again before
    // udp_sendto returns.
    void* data = p->payload;
    ASSERT_EQ(udp_sendto(pcb, p, &dst, 5000, &src, 53), ERR_OK);
    EXPECT_EQ(p->payload, data) << "the caller's buffer is left as it was";
    EXPECT_EQ(p->tot_len, 5);
    pbuf_free(p);
    ASSERT_EQ(out.size(), 1u);
    Bytes got = out[0];
    put16(got, 4, 1);  // identification differs between rounds
    // The IPv4 header checksum covers the identification just overwritten, so it is taken from the
    // expected packet too; the UDP checksum is still compared.
    put16(got, 10, get16(expected, 10));
    EXPECT_EQ(got, expected);
    reset_stack();  // restart identification at 1 for the second round
    // This block is left unbound, so in the second round udp_sendto has to bind it by itself.
    pcb = udp_new(stack());
  }
  udp_remove(pcb);
}

TEST_F(Udp, SendtoWithoutHeadRoomOrFromReferenceMemoryStillWorks) {
  ip_addr src = ip_addr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});
  ip_addr dst;
  ASSERT_EQ(ipaddr_aton("fd00::2", &dst), 1);
  Bytes data = pattern(20);
  // The buffer refers to the bytes of data itself, so data must outlive it and the UDP header has
  // to go into a separate buffer.
  pbuf* p = pbuf_alloc_reference(data.data(), 20, PBUF_ROM);
  ASSERT_EQ(udp_sendto(pcb, p, &dst, 40000, &src, 53), ERR_OK);
  pbuf_free(p);
  ASSERT_EQ(out.size(), 1u);
  const Bytes& r = out[0];
  // In IPv6 byte 6 is the next-header field, and the UDP header starts after the fixed 40 bytes.
  EXPECT_EQ(r[6], 17);
  EXPECT_EQ(get16(r, 40), 53);
  EXPECT_EQ(get16(r, 42), 40000);
  Bytes u(r.begin() + 40, r.end());
  // Summing a segment together with its correct checksum and pseudo-header gives 0.
  EXPECT_EQ(ref_checksum(u, pseudo_sum(v6("2001:db8::53"), v6("fd00::2"), 17, u.size())), 0);
  EXPECT_EQ(Bytes(u.begin() + 8, u.end()), data);
  ip_addr v4src = ip_addr::v4(1, 2, 3, 4);
  pbuf* q = payload(data);
  EXPECT_EQ(udp_sendto(pcb, q, &dst, 1, &v4src, 2), ERR_VAL) << "families must match";
  pbuf_free(q);
}

TEST_F(Udp, LargeReplyIsFragmentedTo1500BytePacketsAndReassemblesToTheOriginal) {
  ip_addr src = ip_addr::v4(198, 18, 0, 9), dst = ip_addr::v4(10, 0, 0, 2);
  // With its header the datagram is 3000 bytes. A 1500-byte packet carries 1480 after the IPv4
  // header, so the split is 1480 + 1480 + 40, three fragments.
  Bytes data = pattern(3000 - 8);
  pbuf* p = payload(data, PBUF_TRANSPORT, PBUF_POOL);
  ASSERT_EQ(udp_sendto(pcb, p, &dst, 7, &src, 7777), ERR_OK);
  pbuf_free(p);
  ASSERT_EQ(out.size(), 3u);
  for (const auto& f : out) EXPECT_LE(f.size(), 1500u);
  // Feed our own fragments back in, last first: the block receives the datagram intact.
  std::vector<Bytes> frags = out;
  // Walks a copy, so that output caused by feed cannot disturb the iteration.
  for (auto it = frags.rbegin(); it != frags.rend(); ++it) feed(*it);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data, data);
  EXPECT_EQ(received[0].sport, 7777);
  EXPECT_EQ(received[0].dport, 7);
}

TEST_F(Udp, WithoutAnyBlockOnlyOwnAddressesGetPortUnreachable) {
  udp_remove(pcb);
  Bytes src = v4(10, 0, 0, 2);
  feed(ipv4(src, v4(198, 18, 0, 1), 17, udp(src, v4(198, 18, 0, 1), 1, 2, {})));
  EXPECT_TRUE(out.empty());
  feed(ipv4(src, v4(127, 0, 0, 1), 17, udp(src, v4(127, 0, 0, 1), 1, 2, {})));
  ASSERT_EQ(out.size(), 1u);
  // After the 20-byte IPv4 header come ICMP type 3 (destination unreachable) and code 3 (port).
  EXPECT_EQ(out[0][20], 3);
  EXPECT_EQ(out[0][21], 3);
}

TEST_F(Udp, BindRefusesTakenPortsAndPicksEphemeralOnes) {
  EXPECT_GE(pcb->local_port, 49152);
  udp_pcb* other = udp_new(stack());
  // Both blocks use the wildcard address, so the same port clashes. The refused bind changes
  // nothing in the block, which can then be bound to another port.
  EXPECT_EQ(udp_bind(other, &IP_ADDR_ANY, pcb->local_port), ERR_USE);
  EXPECT_EQ(udp_bind(other, &IP_ADDR_ANY, 5353), ERR_OK);
  udp_remove(other);
}

}  // namespace
}  // namespace corvane::stack::testing
