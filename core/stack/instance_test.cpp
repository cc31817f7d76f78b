// Two stack instances in one process: each keeps its own connections, listeners, reassembly
// queues and timers, and sends only through its own interface.
#include "core/stack/instance.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/stack/ipv4/ip4.h"
#include "core/stack/testing/tcp_harness.h"

namespace corvane::stack::testing {
namespace {

// One instance with its captured output and a listening block whose application records events.
struct Side {
  Side() {
    capture_output(stack.interface(), &out);
    listener = tcp_listen(tcp_new(stack.tcp()));
    tcp_arg(listener, &app);
    tcp_accept(listener, TcpApp::on_accept);
  }
  void feed(const Bytes& pkt) { feed_to(stack.interface(), pkt); }
  // Segments sent since the last call.
  std::vector<TcpSeg> sent() {
    std::vector<TcpSeg> r;
    for (; taken < out.size(); ++taken) {
      if (auto s = parse_tcp(out[taken])) r.push_back(*s);
    }
    return r;
  }

  Stack stack;
  std::vector<Bytes> out;
  std::size_t taken = 0;
  tcp_pcb* listener = nullptr;
  TcpApp app;
};

class TwoStacks : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 0;
    sys_set_now(fake_clock);
    baseline = pbuf_live_count();
    a = std::make_unique<Side>();
    b = std::make_unique<Side>();
  }
  void TearDown() override {
    a.reset();
    b.reset();
    EXPECT_EQ(pbuf_live_count(), baseline) << "packet buffers leaked";
    sys_set_now(nullptr);
  }
  Bytes segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const std::string& text = {}) {
    const Bytes payload(text.begin(), text.end());
    return ipv4(peer, srv, 6, tcp_segment(peer, srv, 40000, 80, seq, ack, flags, 65535, payload, std::nullopt));
  }

  Bytes peer = v4(10, 0, 0, 2);
  Bytes srv = v4(198, 51, 100, 9);
  std::unique_ptr<Side> a, b;
  std::size_t baseline = 0;
};

TEST_F(TwoStacks, AConnectionToOneIsUnknownToTheOther) {
  a->feed(segment(S, 1000, 0));
  const auto synack = a->sent();
  ASSERT_EQ(synack.size(), 1u);
  ASSERT_EQ(synack[0].flags, S | A);
  const std::uint32_t iss = synack[0].seq;
  a->feed(segment(A, 1001, iss + 1));
  a->feed(segment(A | P, 1001, iss + 1, "hello"));
  EXPECT_EQ(a->app.events, (std::vector<std::string>{"accept", "recv 5"}));
  EXPECT_EQ(a->app.received, "hello");
  EXPECT_EQ(a->sent().size(), 1u) << "the acknowledgement of the pushed data";
  EXPECT_EQ(tcp_get_stats(a->stack.tcp()).active, 1u);
  EXPECT_TRUE(b->out.empty()) << "the other stack sent nothing for it";

  // The same connection's next segment arrives at the other stack: it has no such connection,
  // and its listening block answers an acknowledgement with a reset (RFC 9293 3.10.7.2).
  b->feed(segment(A | P, 1006, iss + 1, "world"));
  const auto reply = b->sent();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].flags, R);
  EXPECT_EQ(reply[0].seq, iss + 1);
  EXPECT_TRUE(b->app.events.empty());
  EXPECT_EQ(tcp_get_stats(b->stack.tcp()).active, 0u);
  EXPECT_EQ(tcp_get_stats(b->stack.tcp()).listen, 1u);

  // The first stack is untouched: still one connection, nothing new received or sent.
  EXPECT_EQ(tcp_get_stats(a->stack.tcp()).active, 1u);
  EXPECT_EQ(a->app.received, "hello");
  EXPECT_TRUE(a->sent().empty());
}

TEST_F(TwoStacks, EachCountsOnlyItsOwnHalfOpenConnections) {
  for (std::uint16_t i = 0; i < 5; ++i) {
    const Bytes t = tcp_segment(peer, srv, static_cast<std::uint16_t>(41000 + i), 80, 7000, 0, S, 65535, {}, 1460);
    a->feed(ipv4(peer, srv, 6, t));
  }
  b->feed(segment(S, 1000, 0));
  EXPECT_EQ(tcp_get_stats(a->stack.tcp()).half_open, 5u);
  EXPECT_EQ(tcp_get_stats(b->stack.tcp()).half_open, 1u);
  EXPECT_EQ(a->sent().size(), 5u);
  EXPECT_EQ(b->sent().size(), 1u);
}

TEST_F(TwoStacks, ReassemblyAndTimersArePerInstance) {
  // A first fragment waits in the first stack's queue only.
  const Bytes first = ipv4(peer, srv, 17, pattern(16), Ip4Opts{.id = 77, .frag_offset = 0, .more = true});
  a->feed(first);
  EXPECT_EQ(ip4_reass_pending(a->stack), 1u);
  EXPECT_EQ(ip4_reass_pending(b->stack), 0u);

  // A connection in the first stack arms its TCP timer there; the other stack keeps only its
  // two reassembly timers.
  a->feed(segment(S, 1000, 0));
  EXPECT_EQ(sys_timeouts_pending(a->stack.timers), 3u);
  EXPECT_EQ(sys_timeouts_pending(b->stack.timers), 2u);

  // Running the second stack's timers past the reassembly limit leaves the first one's alone.
  for (int i = 0; i < 20; ++i) {
    fake_now += 1000;
    sys_check_timeouts(b->stack);
  }
  EXPECT_EQ(ip4_reass_pending(a->stack), 1u);
  EXPECT_EQ(tcp_get_stats(a->stack.tcp()).half_open, 1u);
  EXPECT_TRUE(b->out.empty());
  a->sent();
  const std::size_t before = a->out.size();
  for (int i = 0; i < IP_REASS_MAXAGE + 1; ++i) {
    fake_now += 1000;
    sys_check_timeouts(a->stack);
  }
  EXPECT_EQ(ip4_reass_pending(a->stack), 0u) << "expired when its own timers ran";
  ASSERT_GT(a->out.size(), before);
  const bool time_exceeded = std::any_of(a->out.begin() + static_cast<long>(before), a->out.end(),
                                         [](const Bytes& pkt) { return pkt[9] == 1 && pkt[20] == 11; });
  EXPECT_TRUE(time_exceeded) << "the first stack reports the expiry through its own interface";
  EXPECT_TRUE(b->out.empty());
}

// Each instance on a thread of its own, at the same time (as one stack per TUN queue would run):
// nothing is shared between them, which the thread sanitizer checks in its build.
TEST_F(TwoStacks, RunAtTheSameTimeOnTheirOwnThreads) {
  constexpr std::uint16_t kFlows = 200;
  auto drive = [this](Side& side, std::uint16_t first_port) {
    for (std::uint16_t i = 0; i < kFlows; ++i) {
      const auto port = static_cast<std::uint16_t>(first_port + i);
      auto seg = [&](std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const std::string& text) {
        const Bytes payload(text.begin(), text.end());
        return ipv4(peer, srv, 6, tcp_segment(peer, srv, port, 80, seq, ack, flags, 65535, payload, std::nullopt));
      };
      side.feed(seg(S, 5000, 0, {}));
      const auto synack = side.sent();
      if (synack.size() != 1) return;
      side.feed(seg(A, 5001, synack[0].seq + 1, {}));
      side.feed(seg(A | P, 5001, synack[0].seq + 1, "ping"));
      side.sent();
    }
  };
  std::thread ta([&] { drive(*a, 20000); });
  std::thread tb([&] { drive(*b, 30000); });
  ta.join();
  tb.join();
  std::string all;
  for (int i = 0; i < kFlows; ++i) all += "ping";
  for (Side* side : {a.get(), b.get()}) {
    EXPECT_EQ(tcp_get_stats(side->stack.tcp()).active, kFlows);
    EXPECT_EQ(side->app.received, all);
  }
}

}  // namespace
}  // namespace corvane::stack::testing
