// The UDP half of the bridge and the stack handle, driven through the real stack with scripted
// datagrams: flows per source socket, the early queue, connect failure, replies, input checks.
#include "core/bridge_errors.h"
#include "core/bridge_test_peer.h"
#include "core/buffer_pool.h"
#include "core/handler.h"
#include "core/output.h"
#include "core/udp_bridge.h"
#include "core/udp_conn.h"
#include "core/stack/pbuf.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::core {
namespace {

using namespace corvane::core::testing;
namespace asio = boost::asio;

// One datagram as ReceiveTo saw it. The text is an owned copy, while `where` is kept only for
// address comparison and must not be read through later.
struct Received {
  UDPAddr from;
  UDPAddr dest;
  std::string data;
  const std::byte* where;  // the handler's view of the bytes, to tell copies from views
};

// Records what the bridge hands over. Connect waits while `hold` is set, fails while `failConnect`
// is set; `echo` answers every datagram from its destination, synchronously inside ReceiveTo.
class recordingHandler final : public UDPConnHandler {
 public:
  // Records the call before it waits or fails, so a test can see connectCount() rise while the
  // flow is still unconnected. The lock's scope ends before the first co_await, so the mutex is
  // not held across a suspension.
  asio::awaitable<Result<void>> Connect(std::shared_ptr<UDPConn> conn, UDPAddr target) override {
    {
      std::lock_guard lock(mu);
      connects.push_back({conn->LocalAddr(), target});
      conns.push_back(conn);
    }
    // Waiting on a timer suspends this coroutine between the 1 ms polls instead of blocking the
    // executor's thread, which other handler coroutines share.
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (hold.load()) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (failConnect.load()) co_return Fail("no route");
    co_return Ok();
  }

  // The datagram is recorded before any echo, and the lock is released before WriteFrom, so the
  // handler's mutex is not held while the call goes back into the bridge.
  Result<void> ReceiveTo(const std::shared_ptr<UDPConn>& conn, std::span<const std::byte> data,
                         const UDPAddr& dest) override {
    {
      std::lock_guard lock(mu);
      received.push_back({conn->LocalAddr(), dest, Text(data), data.data()});
    }
    if (echo.load()) {
      auto r = conn->WriteFrom(data, dest);
      if (!r) return Fail(r.error());
    }
    return Ok();
  }

  std::size_t receivedCount() {
    std::lock_guard lock(mu);
    return received.size();
  }
  std::size_t connectCount() {
    std::lock_guard lock(mu);
    return connects.size();
  }

  // Guards the three vectors below. The flags are atomic instead, because Connect and ReceiveTo
  // read them without this lock.
  std::mutex mu;
  std::vector<std::pair<UDPAddr, UDPAddr>> connects;
  std::vector<std::shared_ptr<UDPConn>> conns;
  std::vector<Received> received;
  std::atomic<bool> hold{false}, failConnect{false}, echo{false};
};

class UDPBridge : public ::testing::Test {
 protected:
  // The stack outlives each test, so a fresh handler with empty records and cleared flags is
  // registered before each one.
  void SetUp() override {
    handler = std::make_shared<recordingHandler>();
    RegisterUDPConnHandler(handler, net.executor());
  }
  void TearDown() override {
    // Lets a Connect that is still polling finish; a test that stopped early may have left `hold`
    // set.
    handler->hold = false;
    (void)net.stack().Close();
    // Flows hold their handler and this handler holds its flows: break the cycle.
    std::lock_guard lock(handler->mu);
    handler->conns.clear();
  }

  void send(const Endpoint4& src, const Endpoint4& dst, std::string_view payload) {
    net.Feed(BuildUDP(src, dst, ToBytes(payload)));
  }

  TestStack& net = TestStack::Get();
  std::shared_ptr<recordingHandler> handler;
};

// Both applications share one IP address and differ only in port, so telling their flows apart
// depends on the port.
const Endpoint4 app1{{10, 0, 0, 2}, 5000};
const Endpoint4 app2{{10, 0, 0, 2}, 5001};
const Endpoint4 dns{{192, 0, 2, 53}, 53};
const Endpoint4 other{{198, 51, 100, 9}, 4444};

UDPAddr addr(const Endpoint4& e) { return UDPAddr(asio::ip::address_v4(e.ip), e.port); }

TEST_F(UDPBridge, OneFlowPerSourceSocketWhateverTheDestination) {
  send(app1, dns, "a");
  send(app2, dns, "b");
  send(app1, other, "c");
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 3; }));
  std::lock_guard lock(handler->mu);
  ASSERT_EQ(handler->connects.size(), 2u);
  // The two connect coroutines may run in either order.
  std::sort(handler->connects.begin(), handler->connects.end(),
            [](auto& a, auto& b) { return a.first.port() < b.first.port(); });
  EXPECT_EQ(handler->connects[0].first, addr(app1));
  EXPECT_EQ(handler->connects[0].second, addr(dns));
  EXPECT_EQ(handler->connects[1].first, addr(app2));
  // Arrival order between the two flows is not fixed, so the datagrams are looked up by payload
  // rather than by position.
  std::map<std::string, Received> byData;
  for (auto& r : handler->received) byData[r.data] = r;
  EXPECT_EQ(byData["c"].from, addr(app1));
  EXPECT_EQ(byData["c"].dest, addr(other));
  EXPECT_EQ(byData["b"].from, addr(app2));
  // Three datagrams leave two flows: "c" went to another destination but reused the flow that "a"
  // opened from app1.
  EXPECT_EQ(udpConns().Size(), 2u);
}

TEST_F(UDPBridge, EarlyQueueKeepsFourDatagramsInOrder) {
  handler->hold = true;
  // Odd numbers go to dns and even ones to other, so d1 to d6 alternate destinations within one
  // flow. Connect is held, so four of them wait in the queue and d5 and d6 are lost.
  for (int i = 1; i <= 6; ++i) send(app1, i % 2 ? dns : other, "d" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return handler->connectCount() == 1; }));
  EXPECT_EQ(handler->receivedCount(), 0u);
  handler->hold = false;
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 4; }));
  // The wait above ends as soon as the count reaches four; this pause gives a wrongly kept fifth
  // datagram time to show up before the exact check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(handler->mu);
  ASSERT_EQ(handler->received.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(handler->received[i].data, "d" + std::to_string(i + 1));
    // The index starts at 0 while the payload numbers start at 1, so the parity is reversed: i = 0
    // is d1, sent to dns, and i = 1 is d2, sent to other.
    EXPECT_EQ(handler->received[i].dest, addr(i % 2 ? other : dns));
  }
}

TEST_F(UDPBridge, ConnectFailureClosesTheFlowAndTheNextDatagramRetries) {
  handler->failConnect = true;
  send(app1, dns, "first");
  // Both conditions are needed. Connect counts itself before it fails, so the count alone could be
  // seen while the flow is still in the table.
  ASSERT_TRUE(Eventually([&] { return handler->connectCount() == 1 && udpConns().Size() == 0; }));
  {
    std::lock_guard lock(handler->mu);
    // The handler's own reference keeps the closed connection object alive, which allows a write
    // through a handle that outlived its flow.
    auto w = handler->conns[0]->WriteFrom(ToBytes("late"), addr(dns));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "connection closed");
  }
  handler->failConnect = false;
  send(app1, dns, "second");
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 1; }));
  // A second Connect shows that the failed flow was not reused: the same source socket got a new
  // one.
  EXPECT_EQ(handler->connectCount(), 2u);
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(handler->received[0].data, "second");
}

TEST_F(UDPBridge, ReplyComesFromTheAskedAddressWithAValidChecksum) {
  handler->echo = true;
  // Inboxes are kept per port for the life of the process, so packets left by an earlier test must
  // go before the next one is taken as the reply.
  net.Drain(app1.port);
  send(app1, dns, "query");
  auto out = net.Next(app1.port);
  ASSERT_TRUE(out);
  auto d = ParseUDP(*out);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->src.ip, dns.ip);
  EXPECT_EQ(d->src.port, dns.port);
  EXPECT_EQ(d->dst.ip, app1.ip);
  EXPECT_EQ(d->dst.port, app1.port);
  EXPECT_EQ(Text(d->payload), "query");
  auto seg = std::span<const std::byte>(*out).subspan(20);
  // The segment still contains its checksum field, and a one's complement sum over data that
  // includes a correct checksum finishes as 0.
  EXPECT_EQ(TransportChecksum(dns, app1, 17, seg), 0);
}

TEST_F(UDPBridge, WriteFromChecksStateAndLength) {
  handler->hold = true;
  send(app1, dns, "x");
  ASSERT_TRUE(Eventually([&] { return handler->connectCount() == 1; }));
  std::shared_ptr<UDPConn> conn;
  {
    std::lock_guard lock(handler->mu);
    // Copies the pointer out so that the writes below run without the handler's lock, which
    // ReceiveTo also takes.
    conn = handler->conns[0];
  }
  // Connect is still held, so the flow exists but must refuse to send.
  auto early = conn->WriteFrom(ToBytes("x"), addr(dns));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "not connected");
  handler->hold = false;
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 1; }));

  net.Drain(app1.port);
  // Over IPv4 the 20-byte header counts against the 65535 of the total length as well.
  for (std::size_t n : {std::size_t{65528}, std::size_t{65508}}) {
    // With the 8-byte UDP header, 65528 makes 65536 and overflows the UDP length field. 65508
    // makes 65516, which fits there, but the IP header brings the packet to 65536, one over the
    // limit.
    std::vector<std::byte> big(n, std::byte{7});
    auto tooLong = conn->WriteFrom(big, addr(dns));
    ASSERT_FALSE(tooLong) << n;
    EXPECT_EQ(tooLong.error().text(), "datagram too long");
  }
  // A refused write must put nothing on the wire, not even a first fragment.
  EXPECT_FALSE(net.Next(app1.port, std::chrono::milliseconds(50)));
  // The largest payload that fits: 65507 + 8 + 20 = 65535.
  std::vector<std::byte> largest(65507, std::byte{7});
  auto fits = conn->WriteFrom(largest, addr(dns));
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, 65507u);
  std::size_t largestBytes = 0;
  while (auto p = net.Next(app1.port, std::chrono::milliseconds(100))) largestBytes += p->size() - 20;
  // Each fragment's 20-byte IP header was subtracted, so what remains is the payload plus the
  // single UDP header carried by the first fragment.
  EXPECT_EQ(largestBytes, 65507u + 8u);
  // A source the flow's family cannot carry is refused, not reported as sent.
  auto v6 = conn->WriteFrom(ToBytes("x"), UDPAddr(asio::ip::make_address("2001:db8::53"), 53));
  ASSERT_FALSE(v6);
  EXPECT_NE(v6.error().text().find("udp_sendto failed"), std::string::npos) << v6.error().text();
  EXPECT_FALSE(net.Next(app1.port, std::chrono::milliseconds(50)));

  // Above one packet's room: IP fragments of at most 1500 bytes.
  std::vector<std::byte> mid(3000, std::byte{1});
  auto sent = conn->WriteFrom(mid, addr(dns));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 3000u);
  std::size_t fragments = 0, bytes = 0;
  while (auto p = net.Next(app1.port, std::chrono::milliseconds(100))) {
    EXPECT_LE(p->size(), 1500u);
    ++fragments;
    bytes += p->size() - 20;
  }
  // The UDP datagram is 3008 bytes and a 1500-byte packet carries at most 1480 of them, so it
  // takes at least three: 1480 + 1480 + 48.
  EXPECT_GE(fragments, 3u);
  EXPECT_EQ(bytes, 3008u);

  // A datagram without payload is valid UDP and must still leave as a packet instead of being
  // skipped.
  auto empty = conn->WriteFrom({}, addr(dns));
  ASSERT_TRUE(empty);
  auto e = net.Next(app1.port);
  ASSERT_TRUE(e);
  EXPECT_TRUE(ParseUDP(*e)->payload.empty());

  ASSERT_TRUE(conn->Close());
  auto closed = conn->WriteFrom(ToBytes("x"), addr(dns));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "connection closed");
  // Close takes the flow out of the table before it returns, so no waiting is needed here.
  EXPECT_EQ(udpConns().Size(), 0u);
}

// An unfragmented IPv4 datagram reaches the handler as a view of the pump's own bytes; one that
// came in fragments is copied (the stack reassembled it).
TEST_F(UDPBridge, UnfragmentedDatagramsAreNotCopied) {
  send(app1, dns, "opens the flow");  // queued during Connect, so copied
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 1; }));
  Packet whole = BuildUDP(app1, dns, ToBytes("in place"));
  net.Feed(whole);
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 2; }));
  {
    std::lock_guard lock(handler->mu);
    // The payload starts after 20 bytes of IP header and 8 of UDP header. Equal addresses show
    // that the handler saw the bytes of `whole` itself.
    EXPECT_EQ(handler->received[1].where, whole.data() + 28);
  }

  // The same kind of datagram in two fragments.
  Packet full = BuildUDP(app1, dns, ToBytes(std::string(40, 'f')));
  std::vector<std::byte> udp(full.begin() + 20, full.end());
  // The UDP segment is 8 + 40 = 48 bytes, split in half. 0x2000 is the more-fragments flag at
  // offset 0; the second piece has offset 3, counted in units of 8 bytes, so it starts at byte 24.
  Packet first = BuildIPv4(app1, dns, 17, std::span(udp).first(24), 0x2000);
  Packet second = BuildIPv4(app1, dns, 17, std::span(udp).subspan(24), 3);
  // Both fragments need the same identification to be joined. Writing it makes the header checksum
  // from BuildIPv4 stale, so it is filled in again.
  stack::wire::put16(first, 4, 77);
  stack::wire::ipv4_fill_checksum(first, 20);
  stack::wire::put16(second, 4, 77);
  stack::wire::ipv4_fill_checksum(second, 20);
  net.Feed(first);
  net.Feed(second);
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 3; }));
  std::lock_guard lock(handler->mu);
  EXPECT_EQ(handler->received[2].data, std::string(40, 'f'));
  const std::byte* w = handler->received[2].where;
  EXPECT_FALSE(w >= second.data() && w < second.data() + second.size());
  EXPECT_FALSE(w >= first.data() && w < first.data() + first.size());
}

TEST_F(UDPBridge, StackCloseClosesEveryFlowAndStaysUsable) {
  send(app1, dns, "a");
  send(app2, dns, "b");
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 2; }));
  ASSERT_TRUE(net.stack().Close());
  EXPECT_EQ(udpConns().Size(), 0u);
  send(app1, dns, "c");
  ASSERT_TRUE(Eventually([&] { return handler->receivedCount() == 3; }));
  // One connect each for "a" and "b", then a third because Close removed app1's flow and "c" had
  // to open a new one.
  EXPECT_EQ(handler->connectCount(), 3u);
}

// One raw input and the outcome expected from it. The upper half of the first byte is the IP
// version, which selects the check a short packet runs into.
struct inputCase {
  const char* name;
  std::vector<std::uint8_t> packet;
  const char* error;  // nullptr: (0, no error)
};

TEST(StackInput, RejectsWhatIsNotAnIPPacket) {
  auto& net = TestStack::Get();
  const std::vector<inputCase> cases = {
      {"empty", {}, nullptr},
      {"version 5", {0x50, 0, 0, 20, 0, 0, 0, 0, 64, 17}, "unknown IP version"},
      {"9-byte IPv4", {0x45, 0, 0, 9, 0, 0, 0, 0, 64}, "short IPv4 packet"},
      {"6-byte IPv6", {0x60, 0, 0, 0, 0, 0}, "short IPv6 packet"},
  };
  for (const auto& c : cases) {
    // Calls Write directly because Feed asserts success, and most of these inputs must fail.
    auto r = net.stack().Write(std::as_bytes(std::span(c.packet)));
    if (!c.error) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, 0u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// Records what output hands to the TUN side, with the engine's 4096-byte pool in place.
class poolSpy final : public BufferPool {
 public:
  std::size_t BufferSize() const override { return 4096; }
  Bytes Get() override { return Bytes(4096); }
  // Notes only the length; the buffer itself is freed when `b` goes out of scope.
  void Put(Bytes b) override { kept.push_back(b.size()); }
  std::vector<std::size_t> kept;
};

TEST(StackOutput, ChainsLeaveAsOneSequenceAndSingleBuffersWithoutACopy) {
  // Creating the fixture registers its own output function, so it has to exist before this test
  // registers another, or it would replace the spy.
  auto& net = TestStack::Get();
  (void)net;
  auto spy = std::make_shared<poolSpy>();
  SetBufferPool(spy);
  std::vector<std::size_t> seen;
  const std::byte* seenData = nullptr;
  RegisterOutputFn([&](std::span<const std::byte> pkt) -> Result<std::size_t> {
    seen.push_back(pkt.size());
    seenData = pkt.data();
    return pkt.size();
  });
  {
    LwipLock l;
    // Both lengths exceed kPooledBytesLimit, so NewBytes allocates exactly that many bytes without
    // asking the pool. The spy's 4096 matters only when the buffer is given back.
    for (std::uint16_t len : {3000, 5000}) {
      stack::pbuf* p = stack::pbuf_alloc(stack::PBUF_RAW, len, stack::PBUF_POOL);
      ASSERT_NE(p, nullptr);
      ASSERT_NE(p->next, nullptr);  // a chain
      EXPECT_EQ(output(p), stack::ERR_OK);
      stack::pbuf_free(p);
    }
    stack::pbuf* single = stack::pbuf_alloc(stack::PBUF_RAW, 1200, stack::PBUF_RAM);
    EXPECT_EQ(output(single), stack::ERR_OK);
    // The same address as the pbuf's payload shows that a single buffer is passed on in place.
    EXPECT_EQ(seenData, static_cast<const std::byte*>(single->payload));
    stack::pbuf_free(single);
  }
  // One entry per packet, not per chain link, shows that each chain was joined before it was
  // handed over.
  EXPECT_EQ(seen, (std::vector<std::size_t>{3000, 5000, 1200}));
  // The fresh 3000-byte buffer is shorter than the pool's and is dropped; the 5000-byte one is kept.
  EXPECT_EQ(spy->kept, (std::vector<std::size_t>{5000}));
  // The pool slot is process-wide, so the default is put back for whatever runs next.
  SetBufferPool(NewBufferPool(kPooledBytesLimit));
}

TEST(StackOutput, UnregisteredOutputFails) {
  resetOutputFn();
  LwipLock l;
  stack::pbuf* p = stack::pbuf_alloc(stack::PBUF_RAW, 20, stack::PBUF_RAM);
  // The failing initial function loses the packet silently; output still reports success.
  EXPECT_EQ(output(p), stack::ERR_OK);
  // output leaves the caller's reference alone, so the test still has to release the pbuf.
  stack::pbuf_free(p);
}

}  // namespace
}  // namespace corvane::core
