// Large segments across an interface that cuts them itself (TUN offload): what TCP sends there
// and how it takes a large segment that arrives.
#include <gtest/gtest.h>

#include "core/stack/tcp/tcp.h"
#include "core/stack/testing/tcp_harness.h"

namespace corvane::stack::testing {
namespace {

class TcpOffload : public TcpTest {
 public:
  // Every packet the stack sent with its segment size; a large one must carry the pseudo-header
  // sum in its checksum field, which is completed here so that the harness's checks apply.
  static inline std::vector<std::uint16_t>* sizes = nullptr;
  static inline int bad_partial = 0;

  static err_t capture_large(netif* n, pbuf* p, const ip_addr* dst) {
    sizes->push_back(p->gso_size);
    if (p->gso_size == 0) return capture(n, p, dst);
    Bytes b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    const bool v6 = (b[0] >> 4) == 6;
    const std::size_t ip = v6 ? 40 : (b[0] & 0x0F) * 4u;
    const Bytes src(b.begin() + (v6 ? 8 : 12), b.begin() + (v6 ? 24 : 16));
    const Bytes dst_ip(b.begin() + (v6 ? 24 : 16), b.begin() + (v6 ? 40 : 20));
    const std::uint32_t pseudo = pseudo_sum(src, dst_ip, 6, b.size() - ip);
    if (get16(b, ip + 16) != static_cast<std::uint16_t>(~ref_checksum(Bytes{}, pseudo))) ++bad_partial;
    Bytes t(b.begin() + static_cast<long>(ip), b.end());
    put16(t, 16, 0);
    put16(b, ip + 16, ref_checksum(t, pseudo));
    static_cast<std::vector<Bytes>*>(n->state)->push_back(std::move(b));
    return ERR_OK;
  }

 protected:
  void SetUp() override {
    TcpTest::SetUp();
    offload_interface();
    sizes = &gso;
    bad_partial = 0;
  }
  void TearDown() override {
    EXPECT_EQ(bad_partial, 0) << "a large segment without the pseudo-header sum in its checksum field";
    sizes = nullptr;
    TcpTest::TearDown();
  }

  void offload_interface() {
    net()->gso_max = 0xFFFF;
    net()->output = capture_large;
    net()->output_ip6 = capture_large;
  }

  // Feeds a TCP packet that stands for segments of `segment_size` payload bytes, as the bridge
  // feeds a large segment from the device: one buffer, marked.
  void send_large(std::uint32_t seq, const Bytes& payload, std::uint16_t segment_size) {
    checked += out.size();
    Bytes t = tcp_segment(peer_ip, srv_ip, peer_port, srv_port, seq, iss + 1, A, 65535, payload);
    const Bytes pkt = peer_ip.size() == 4 ? ipv4(peer_ip, srv_ip, 6, t) : ipv6(peer_ip, srv_ip, 6, t);
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(pkt.size()), PBUF_RAM);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pbuf_take(p, pkt.data(), static_cast<std::uint16_t>(pkt.size())), ERR_OK);
    p->gso_size = segment_size;
    ASSERT_EQ(net()->input(p, net()), ERR_OK);
  }

  // The segment size of each packet sent since the last call of sent() (call before it).
  std::vector<std::uint16_t> sizes_since_taken() const {
    return std::vector<std::uint16_t>(gso.begin() + static_cast<long>(taken), gso.end());
  }

  std::vector<std::uint16_t> gso;
};

// A bulk write leaves as large segments marked with the connection's MSS, each within the window
// and made of whole segments, the data intact, on both families.
TEST_F(TcpOffload, BulkDataLeavesAsLargeSegmentsOfTheMss) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    if (v6) {
      reset_stack();
      offload_interface();
      listener = tcp_new(layer());
      ASSERT_EQ(tcp_bind(listener, &IP_ADDR_ANY, 0), ERR_OK);
      listener = tcp_listen_with_backlog(listener, 255);
      tcp_arg(listener, &app);
      tcp_accept(listener, TcpApp::on_accept);
      app = TcpApp{};
      use_v6();
    }
    handshake(65535, 1460);
    const std::uint16_t mss = tcp_mss(app.pcb);
    EXPECT_EQ(mss, v6 ? 1440 : 1460);
    tcp_nagle_disable(app.pcb);
    Receiver r{iss + 1, 65535, {}};
    std::string want;
    int large = 0;
    for (int round = 0; round < 40 && r.got.size() < 200000; ++round) {
      const auto room = std::min<std::uint16_t>(tcp_sndbuf(app.pcb), 16000);
      if (room > 0 && want.size() < 200000) {
        const Bytes chunk = pattern(room, static_cast<std::uint8_t>(round));
        want += write(text_of(chunk));
      }
      const auto marks = sizes_since_taken();
      const auto segs = answer(r);
      ASSERT_EQ(marks.size(), segs.size());
      for (std::size_t i = 0; i < segs.size(); ++i) {
        const std::size_t len = segs[i].payload.size();
        if (len > mss) {
          ++large;
          EXPECT_EQ(marks[i], mss) << "a large segment is cut at the MSS";
          EXPECT_LE(len, 65535u - 60);
        } else {
          EXPECT_EQ(marks[i], 0) << "a segment of one MSS or less is sent as it is";
        }
      }
      r.room = 65535;
    }
    EXPECT_EQ(r.got, want);
    EXPECT_GT(large, 5) << "the bulk left one MSS at a time";
    tcp_abort(app.pcb);
    sent();
  }
}

// Retransmissions stay one MSS: after a time-out and after three duplicate ACKs the stack
// resends the first unacknowledged segment alone, unmarked.
TEST_F(TcpOffload, RetransmissionsStayOneMss) {
  handshake(65535, 1460);
  tcp_nagle_disable(app.pcb);
  write(std::string(4380, 'a'));
  auto first = sent();
  ASSERT_EQ(first.size(), 1u) << describe(first);
  EXPECT_EQ(first[0].payload.size(), 4380u) << "the initial window leaves as one large segment";
  EXPECT_EQ(gso.back(), 1460);
  wait(1000);
  const auto marks = sizes_since_taken();
  auto resent = sent();
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent[0].seq, iss + 1);
  EXPECT_EQ(resent[0].payload.size(), 1460u);
  EXPECT_EQ(marks[0], 0);

  // Recover, grow the window, then lose the head of a large segment.
  send(A, irs + 1, iss + 1 + 4380);
  sent();
  write(std::string(8 * 1460, 'b'));
  auto flight = sent();
  ASSERT_FALSE(flight.empty());
  const std::uint32_t lost = flight[0].seq;
  for (int i = 0; i < 3; ++i) send(A, irs + 1, lost);
  const auto fast_marks = sizes_since_taken();
  auto fast = sent();
  ASSERT_FALSE(fast.empty());
  EXPECT_EQ(fast[0].seq, lost);
  EXPECT_EQ(fast[0].payload.size(), 1460u);
  EXPECT_EQ(fast_marks[0], 0);
}

// A large segment arriving is taken as its segments: in-order data delivered whole and
// acknowledged at once (two or more segments do not wait for the delayed ACK), one that reaches
// past the window trimmed to it, and one standing for a single segment acknowledged as before.
TEST_F(TcpOffload, LargeSegmentInIsAcknowledgedAtOnce) {
  app.auto_recved = false;
  handshake();
  const Bytes three = pattern(3 * 1448, 1);
  send_large(irs + 1, three, 1448);
  EXPECT_EQ(app.received, text_of(three));
  auto acks = sent();
  ASSERT_EQ(acks.size(), 1u) << describe(acks);
  EXPECT_EQ(acks[0].ack, irs + 1 + 3 * 1448);
  EXPECT_EQ(acks[0].wnd, TCP_WND - 3 * 1448);

  // One segment's worth, marked: the delayed ACK as for any single segment.
  send_large(irs + 1 + 3 * 1448, pattern(1000, 2), 1448);
  EXPECT_TRUE(sent().empty());

  // Past the window: what fits is taken and acknowledged, the rest left to the sender.
  const std::uint32_t at = irs + 1 + 3 * 1448 + 1000;
  const std::uint32_t room = TCP_WND - 3 * 1448 - 1000;
  send_large(at, pattern(40000, 3), 1448);
  acks = sent();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack, at + room);
  EXPECT_EQ(acks.back().wnd, 0);
  EXPECT_EQ(app.received.size(), TCP_WND);
}

// With window scaling the send window is the peer's field shifted: the bulk grows past 64 KiB in
// flight while every large segment stays within one buffer of 64 KiB, and a small scaled window
// still bounds what leaves (read unscaled it would let nothing out).
TEST_F(TcpOffload, ScaledWindowBoundsLargeSegments) {
  handshake(65535, 1460, 7);
  tcp_nagle_disable(app.pcb);
  Receiver r{iss + 1, 1u << 20, {}, 7};
  std::string want;
  std::size_t widest = 0;
  // Each ACK of a large segment grows the congestion window by two MSS at most: some rounds.
  for (int round = 0; round < 60 && widest <= 65535; ++round) {
    for (int i = 0; i < 4 && tcp_sndbuf(app.pcb) >= 60000; ++i) {
      want += write(text_of(pattern(60000, static_cast<std::uint8_t>(round))));
    }
    std::size_t flight = 0;
    for (const auto& s : answer(r)) {
      EXPECT_LE(s.payload.size(), 65535u - 60) << "a large segment fits one buffer";
      flight += s.payload.size();
    }
    widest = std::max(widest, flight);
    r.room = 1u << 20;
  }
  EXPECT_GT(widest, 65535u) << "the scaled window was not used";
  while (!answer(r).empty()) r.room = 1u << 20;
  EXPECT_EQ(r.got, want);

  // A window of 234 << 7 bytes, then a bulk write: only whole segments within it leave.
  const std::uint32_t window = 234u << 7;
  send(A, irs + 1, r.rcv_nxt, {}, 234);
  sent();
  write(text_of(pattern(60000, 99)));
  std::uint32_t sent_bytes = 0;
  int large = 0;
  for (const auto& s : sent()) {
    EXPECT_LE(s.seq + s.payload.size() - r.rcv_nxt, window) << "past the scaled window";
    if (s.payload.size() > 1460) ++large;
    sent_bytes += static_cast<std::uint32_t>(s.payload.size());
  }
  EXPECT_GT(large, 0);
  EXPECT_GE(sent_bytes, window - 1460);
  EXPECT_LE(sent_bytes, window);
}

// SACK blocks ride on ACKs and on segments they fit beside: a large segment's header goes into
// every piece of a full MSS, so it carries none, while the ACKs keep reporting the gap.
TEST_F(TcpOffload, LargeSegmentsCarryNoSackBlocks) {
  handshake(65535, 1460, std::nullopt, sack_permitted_option());
  tcp_nagle_disable(app.pcb);
  send(A, irs + 1 + 1000, iss + 1, pattern(500, 1));
  const TcpSeg ack = sent_one();
  ASSERT_EQ(ack.sack.size(), 1u);
  EXPECT_EQ(ack.sack[0], std::make_pair(irs + 1 + 1000, irs + 1 + 1500));
  write(std::string(4380, 'a'));
  const auto marks = sizes_since_taken();
  const auto out = sent();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].payload.size(), 4380u);
  EXPECT_EQ(marks[0], 1460);
  EXPECT_TRUE(out[0].sack.empty()) << "a piece of a full MSS with SACK blocks would exceed the MSS";

  // The gap is still reported by the next ACK.
  send(A, irs + 1 + 1600, iss + 1 + 4380, pattern(100, 2));
  const TcpSeg dup = sent_one();
  EXPECT_EQ(dup.ack, irs + 1);
  EXPECT_FALSE(dup.sack.empty());
}

}  // namespace
}  // namespace corvane::stack::testing
