// Scripted segment tests: segments in at fixed fake times, the segments and callbacks out.
// The system's TCP header comes first: none of its macros may break the stack's names.
#include <netinet/tcp.h>

#include "core/stack/tcp/tcp.h"

#include <gtest/gtest.h>

#include "core/stack/tcp/tcp_priv.h"
#include "core/stack/testing/tcp_harness.h"

namespace corvane::stack::testing {
namespace {

using TcpHandshake = TcpTest;

TEST_F(TcpHandshake, SynToAnyDestinationIsAnsweredFromThatAddressAndPort) {
  send(S, irs, 0, {}, 65535, 1460);
  const TcpSeg synack = sent_one();
  EXPECT_EQ(synack.src, v4(203, 0, 113, 7));
  EXPECT_EQ(synack.dst, v4(10, 0, 0, 2));
  EXPECT_EQ(synack.sport, 9);
  EXPECT_EQ(synack.dport, 40000);
  EXPECT_EQ(synack.flags, S | A);
  EXPECT_EQ(synack.ack, irs + 1);
  EXPECT_EQ(synack.wnd, TCP_WND);
  EXPECT_EQ(synack.mss, 1460);
  EXPECT_TRUE(app.events.empty()) << "accept must wait for the final ACK";
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u);

  send(A, irs + 1, synack.seq + 1);
  ASSERT_EQ(app.events, (std::vector<std::string>{"accept"}));
  ASSERT_NE(app.pcb, nullptr);
  EXPECT_EQ(tcp_get_state(app.pcb), ESTABLISHED);
  EXPECT_EQ(app.pcb->local_ip, ip_addr::v4(203, 0, 113, 7));
  EXPECT_EQ(app.pcb->local_port, 9);
  EXPECT_EQ(app.pcb->remote_ip, ip_addr::v4(10, 0, 0, 2));
  EXPECT_EQ(app.pcb->remote_port, 40000);
  EXPECT_EQ(app.pcb->snd_buf, TCP_SND_BUF);
  EXPECT_TRUE(sent().empty());
}

TEST_F(TcpHandshake, Ipv6SynIsAnsweredFromItsDestination) {
  use_v6();
  send(S, irs, 0, {}, 65535, 1460);
  const TcpSeg synack = sent_one();
  EXPECT_EQ(synack.src, v6("2001:db8::7"));
  EXPECT_EQ(synack.mss, 1440);
  send(A, irs + 1, synack.seq + 1);
  ASSERT_NE(app.pcb, nullptr);
  EXPECT_TRUE(app.pcb->local_ip.is_v6());
  EXPECT_EQ(tcp_mss(app.pcb), 1440);
}

TEST_F(TcpHandshake, DistinctConnectionsGetUnrelatedInitialSequenceNumbers) {
  send(S, irs, 0, {}, 65535, 1460);
  const uint32_t a = sent_one().seq;
  peer_port = 40001;
  send(S, irs, 0, {}, 65535, 1460);
  const uint32_t b = sent_one().seq;
  EXPECT_NE(a, b);
  EXPECT_GT(std::max(a - b, b - a), 1000u) << "ISNs of neighbouring tuples must not be a counter apart";
}

TEST_F(TcpHandshake, MssNegotiation) {
  struct Case {
    bool v6;
    std::uint16_t mtu;
    std::optional<std::uint16_t> announced;
    std::uint16_t want;
  };
  const Case cases[] = {
      {false, 1500, std::nullopt, 536}, {false, 1500, 1460, 1460}, {false, 1500, 0, 1460},
      {false, 1500, 9000, 1460},        {false, 1500, 1000, 1000}, {true, 1500, 1460, 1440},
      {true, 1500, std::nullopt, 536},  {false, 1280, 1460, 1240}, {true, 1280, 0, 1220},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "v6=" << c.v6 << " mtu=" << c.mtu
                                      << " mss=" << (c.announced ? *c.announced : -1));
    net()->mtu = c.mtu;
    if (c.v6) {
      use_v6();
    } else {
      peer_ip = v4(10, 0, 0, 2);
      srv_ip = v4(203, 0, 113, 7);
    }
    ++peer_port;
    handshake(65535, c.announced);
    ASSERT_NE(app.pcb, nullptr);
    EXPECT_EQ(tcp_mss(app.pcb), c.want);
    // A write of three segments' worth is cut at the MSS.
    tcp_nagle_disable(app.pcb);
    write(std::string(3 * c.want, 'x'));
    for (const auto& s : sent()) EXPECT_LE(s.payload.size(), c.want);
    tcp_abort(app.pcb);
    sent();
  }
}

TEST_F(TcpHandshake, FinalAckWithDataDeliversItAfterAccept) {
  send(S, irs, 0, {}, 65535, 1460);
  iss = sent_one().seq;
  send_text(A, irs + 1, iss + 1, "hello");
  EXPECT_EQ(app.events, (std::vector<std::string>{"accept", "recv 5"}));
  EXPECT_EQ(app.received, "hello");
  // The ACK is delayed to the fast timer.
  EXPECT_TRUE(sent().empty());
  wait(250);
  const TcpSeg ack = sent_one();
  EXPECT_EQ(ack.flags, A);
  EXPECT_EQ(ack.ack, irs + 6);
}

TEST_F(TcpHandshake, ShortPushedSegmentIsAcknowledgedAtOnce) {
  handshake();
  // The end of the peer's write: its Nagle may wait for this ACK before sending more.
  send_text(A | P, irs + 1, iss + 1, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(sent_one().ack, irs + 17);
  // A full-sized pushed segment waits for the second one as usual.
  send(A | P, irs + 17, iss + 1, Bytes(1460, 'f'));
  EXPECT_TRUE(sent().empty());
}

TEST_F(TcpHandshake, SynWithoutMemoryReportsMinusOneAndMakesNoBlock) {
  layer().fail_allocs = 1;
  send(S, irs, 0, {}, 65535, 1460);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app.events, (std::vector<std::string>{"accept-fail -1"}));
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
  // The peer's retransmitted SYN gets through once memory is back.
  send(S, irs, 0, {}, 65535, 1460);
  EXPECT_EQ(sent_one().flags, S | A);
}

TEST_F(TcpHandshake, AcceptErrorResetsTheConnection) {
  app.accept_result = ERR_MEM;
  send(S, irs, 0, {}, 65535, 1460);
  iss = sent_one().seq;
  send(A, irs + 1, iss + 1);
  const TcpSeg rst = sent_one();
  EXPECT_TRUE(rst.flags & R);
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
}

TEST_F(TcpHandshake, SynFloodHoldsAtMostTheHalfOpenCapAndHandshakesStillComplete) {
  constexpr std::uint32_t kFlood = 3 * TCP_SYN_BACKLOG_MAX;
  for (std::uint32_t i = 0; i < kFlood; ++i) {
    const Bytes src = v4(10, 100 + static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                         static_cast<std::uint8_t>(i));
    Bytes t = tcp_segment(src, srv_ip, 1024, 80, i * 7919, 0, S, 65535, {}, 1460);
    feed(ipv4(src, srv_ip, 6, t));
  }
  sent();
  auto st = tcp_get_stats(layer());
  EXPECT_EQ(st.half_open, TCP_SYN_BACKLOG_MAX);
  EXPECT_EQ(st.active, TCP_SYN_BACKLOG_MAX);
  EXPECT_EQ(st.half_open_dropped, kFlood - TCP_SYN_BACKLOG_MAX);
  EXPECT_LT(TCP_SYN_BACKLOG_MAX * tcp_pcb_size(), 8u << 20) << "the bound the cap buys";
  // A real client in the middle of the flood still gets its connection.
  handshake();
  EXPECT_EQ(app.events, (std::vector<std::string>{"accept"}));
  EXPECT_EQ(tcp_get_stats(layer()).half_open, TCP_SYN_BACKLOG_MAX - 1);
  // Under that pressure a half-open block lives seconds, not the usual 20, until no more than
  // half the cap is left.
  wait(3500);
  EXPECT_EQ(tcp_get_stats(layer()).half_open, TCP_SYN_BACKLOG_MAX / 2);
  wait(20000);
  st = tcp_get_stats(layer());
  EXPECT_EQ(st.half_open, 0u);
  EXPECT_EQ(st.active, 1u) << "the established connection stays";
}

TEST_F(TcpHandshake, SynAckIsRetransmittedUntilTheSynReceivedTimeout) {
  send(S, irs, 0, {}, 65535, 1460);
  sent_one();
  std::vector<uint32_t> times;
  for (uint32_t t = 0; t < 25000; t += 250) {
    wait(250);
    for (const auto& s : sent()) {
      EXPECT_EQ(s.flags, S | A);
      times.push_back(fake_now);
    }
  }
  EXPECT_EQ(times, (std::vector<uint32_t>{1000, 3000, 7000, 15000}));
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u) << "SYN-RECEIVED times out after 20 s";
  EXPECT_TRUE(app.events.empty());
}

TEST_F(TcpHandshake, RetransmittedSynGetsTheSameSynAck) {
  send(S, irs, 0, {}, 65535, 1460);
  const TcpSeg first = sent_one();
  send(S, irs, 0, {}, 65535, 1460);
  const TcpSeg again = sent_one();
  EXPECT_EQ(again.flags, S | A);
  EXPECT_EQ(again.seq, first.seq);
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u);
}

// ---- resets for segments that match no connection ----

struct UnmatchedCase {
  const char* name;
  bool listener;
  std::uint8_t flags;
  std::uint32_t seq, ack;
  std::size_t len;
  bool want_rst;
  std::uint8_t rst_flags;
  std::uint32_t rst_seq, rst_ack;
};

class TcpUnmatched : public TcpTest, public ::testing::WithParamInterface<UnmatchedCase> {};

TEST_P(TcpUnmatched, Answer) {
  const auto& c = GetParam();
  if (!c.listener) tcp_close(listener);
  send(c.flags, c.seq, c.ack, Bytes(c.len, 'x'));
  auto v = sent();
  if (!c.want_rst) {
    EXPECT_TRUE(v.empty()) << describe(v);
    return;
  }
  ASSERT_EQ(v.size(), 1u) << describe(v);
  EXPECT_EQ(v[0].flags, c.rst_flags);
  EXPECT_EQ(v[0].seq, c.rst_seq);
  if (c.rst_flags & A) {
    EXPECT_EQ(v[0].ack, c.rst_ack);
  }
  EXPECT_EQ(v[0].sport, 9);
  EXPECT_EQ(v[0].src, v4(203, 0, 113, 7));
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rules, TcpUnmatched,
                         ::testing::Values(UnmatchedCase{"AckIsReset", true, A, 5, 777, 0, true, R, 777, 0},
                                           UnmatchedCase{"AckWithDataIsReset", true, A | P, 5, 777, 10, true, R, 777,
                                                         0},
                                           UnmatchedCase{"RstIsDropped", true, R, 5, 0, 0, false, 0, 0, 0},
                                           UnmatchedCase{"RstAckIsDropped", true, R | A, 5, 9, 0, false, 0, 0, 0},
                                           UnmatchedCase{"BareFinIsDropped", true, F, 5, 0, 0, false, 0, 0, 0},
                                           UnmatchedCase{"NoListenerSyn", false, S, 5, 0, 0, true, R | A, 0, 6},
                                           UnmatchedCase{"NoListenerData", false, P, 5, 0, 10, true, R | A, 0, 15},
                                           UnmatchedCase{"NoListenerAck", false, A, 5, 42, 0, true, R, 42, 0},
                                           UnmatchedCase{"NoListenerRst", false, R, 5, 0, 0, false, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- data ----

using TcpData = TcpTest;

TEST_F(TcpData, RefusedDataIsOfferedAgainInOrder) {
  app.refuse = true;
  send(S, irs, 0, {}, 65535, 1460);
  iss = sent_one().seq;
  send_text(A, irs + 1, iss + 1, "one ");
  send_text(A, irs + 5, iss + 1, "two ");
  EXPECT_EQ(app.events, (std::vector<std::string>{"accept", "refused 4"}));
  // The refused bytes are acknowledged but occupy the window.
  wait(250);
  auto v = sent();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().ack, irs + 9);
  EXPECT_EQ(v.back().wnd, TCP_WND - 8);
  EXPECT_EQ(app.events.back(), "refused 8") << "the fast timer offers everything again";
  send_text(A, irs + 9, iss + 1, "three");
  send(A | F, irs + 14, iss + 1);
  app.refuse = false;
  EXPECT_EQ(tcp_process_refused_data(app.pcb), ERR_OK);
  EXPECT_EQ(app.received, "one two three");
  EXPECT_EQ(app.events.back(), "fin") << "the FIN waited behind the refused data";
}

// One-byte segments each arrive in an input buffer of 1514 bytes: queued as they came, the
// window's worth would hold about 1500 times its size.
TEST_F(TcpData, TinySegmentsHoldMemoryNearTheirSizeWhileRefusedAndOutOfOrder) {
  handshake();
  app.refuse = true;
  const std::size_t before = pbuf_live_bytes();
  constexpr std::uint32_t kSegments = 32000;
  std::string want;
  for (std::uint32_t i = 0; i < kSegments; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    want += c;
    send(A, irs + 1 + i, iss + 1, Bytes{static_cast<std::uint8_t>(c)});
  }
  sent();
  EXPECT_LE(pbuf_live_bytes() - before, 4u * TCP_WND) << "refused data held at " << pbuf_live_bytes() - before;
  // Out-of-order tiny segments too: every other byte beyond a gap.
  for (std::uint32_t i = 0; i < 200; ++i) send(A, irs + 1 + kSegments + 1 + 2 * i, iss + 1, Bytes{'z'});
  sent();
  EXPECT_LE(pbuf_live_bytes() - before, 4u * TCP_WND) << "with out-of-order data " << pbuf_live_bytes() - before;
  app.refuse = false;
  EXPECT_EQ(tcp_process_refused_data(app.pcb), ERR_OK);
  EXPECT_EQ(app.received, want) << "all of it, in order";
}

TEST_F(TcpData, RefusedDataIsDeliveredByTheFastTimer) {
  handshake();
  app.refuse = true;
  send_text(A, irs + 1, iss + 1, "abc");
  app.refuse = false;
  wait(250);
  EXPECT_EQ(app.received, "abc");
}

TEST_F(TcpData, OutOfOrderSegmentsAreQueuedAndDelivered) {
  handshake();
  send_text(A, irs + 1 + 5, iss + 1, "world");
  // Out of order: an immediate duplicate ACK for the hole.
  TcpSeg dup = sent_one();
  EXPECT_EQ(dup.ack, irs + 1);
  EXPECT_EQ(app.received, "");
  send_text(A, irs + 1 + 10, iss + 1, "!!");
  EXPECT_EQ(sent_one().ack, irs + 1);
  send_text(A, irs + 1, iss + 1, "hello");
  EXPECT_EQ(app.received,
            "hello"
            "world"
            "!!");
  // Filling the gap is acknowledged at once.
  EXPECT_EQ(sent_one().ack, irs + 13);
}

TEST_F(TcpData, OverlappingRetransmissionIsTrimmed) {
  handshake();
  send_text(A, irs + 1, iss + 1, "abcdef");
  send_text(A, irs + 4, iss + 1, "defghi");
  EXPECT_EQ(app.received, "abcdefghi");
  send_text(A, irs + 1, iss + 1, "abc");  // old duplicate
  EXPECT_EQ(app.received, "abcdefghi");
  auto v = sent();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().ack, irs + 10);
}

TEST_F(TcpData, EverySecondSegmentIsAcknowledgedAtOnce) {
  handshake();
  send(A, irs + 1, iss + 1, Bytes(1000, 'a'));
  EXPECT_TRUE(sent().empty());
  send(A, irs + 1001, iss + 1, Bytes(1000, 'b'));
  EXPECT_EQ(sent_one().ack, irs + 2001);
}

TEST_F(TcpData, WindowClosesAndReopensWithAPromptUpdate) {
  app.auto_recved = false;
  handshake();
  uint32_t seq = irs + 1;
  for (int i = 0; i < 32768 / 1024; ++i) {
    send(A, seq, iss + 1, Bytes(1024, 'z'));
    seq += 1024;
  }
  wait(250);
  auto v = sent();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().wnd, 0);
  // Data beyond the closed window is not taken, but answered.
  send(A, seq, iss + 1, Bytes(10, 'q'));
  TcpSeg probe_ack = sent_one();
  EXPECT_EQ(probe_ack.ack, seq);
  EXPECT_EQ(probe_ack.wnd, 0);
  // Reading a little reopens the window at once (the peer would be stuck in persist).
  tcp_recved(app.pcb, 2000);
  TcpSeg upd = sent_one();
  EXPECT_EQ(upd.wnd, 2000);
  // Below the threshold no further update.
  tcp_recved(app.pcb, 2000);
  EXPECT_TRUE(sent().empty());
  tcp_recved(app.pcb, 4000);
  EXPECT_EQ(sent_one().wnd, 8000);
}

TEST_F(TcpData, WriteRespectsSendBufferAndAcksFreeIt) {
  handshake();
  tcp_nagle_disable(app.pcb);
  std::string big(TCP_SND_BUF + 1, 'x');
  EXPECT_EQ(tcp_write(app.pcb, big.data(), static_cast<std::uint16_t>(big.size()), TCP_WRITE_FLAG_COPY), ERR_MEM);
  EXPECT_EQ(app.pcb->snd_buf, TCP_SND_BUF);
  write(std::string(3000, 'y'));
  EXPECT_EQ(app.pcb->snd_buf, TCP_SND_BUF - 3000);
  auto v = sent();
  ASSERT_EQ(v.size(), 3u) << describe(v);  // initial window: three segments
  EXPECT_EQ(v[0].payload.size(), 1460u);
  EXPECT_EQ(v[2].payload.size(), 80u);
  EXPECT_TRUE(v[2].flags & P);
  send(A, irs + 1, iss + 1 + 3000);
  EXPECT_EQ(app.events.back(), "sent 3000");
  EXPECT_EQ(app.pcb->snd_buf, TCP_SND_BUF);
}

TEST_F(TcpData, SendBufferReportsWhatTheSegmentLimitLeavesWithASmallMss) {
  handshake(65535, 88);
  const std::uint16_t room = tcp_sndbuf(app.pcb);
  EXPECT_EQ(room, TCP_SND_QUEUELEN * 88u) << "90 segments of 88 bytes, not the 32 KiB buffer";
  const std::string big(room, 'm');
  EXPECT_EQ(tcp_write(app.pcb, big.data(), room, TCP_WRITE_FLAG_COPY), ERR_OK);
  EXPECT_EQ(tcp_sndbuf(app.pcb), 0u);
  EXPECT_EQ(tcp_write(app.pcb, "x", 1, TCP_WRITE_FLAG_COPY), ERR_MEM);
  // A half-filled last segment takes bytes even with every slot used.
  tcp_pcb* pcb = app.pcb;
  tcp_output(pcb);
  send(A, irs + 1, iss + 1 + 88 + 44, {}, 65535);  // the peer acknowledges one and a half segments
  EXPECT_EQ(tcp_sndbuf(pcb), 88u + 0u) << "one slot freed; the partly acknowledged one stays";
}

TEST_F(TcpData, SmallWritesCoalesceUnderNagle) {
  handshake();
  write("a");
  EXPECT_EQ(sent_one().payload, Bytes{'a'});
  write("b");
  write("c");
  EXPECT_TRUE(sent().empty()) << "small data waits while data is unacknowledged";
  send(A, irs + 1, iss + 2);
  const TcpSeg s = sent_one();
  EXPECT_EQ(text_of(s.payload), "bc");
}

TEST_F(TcpData, EchoFromTheReceiveCallbackPiggybacksTheAck) {
  struct Echo {
    static err_t recv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
      if (!p) return ERR_OK;
      std::string s(p->tot_len, '\0');
      pbuf_copy_partial(p, s.data(), p->tot_len, 0);
      tcp_write(pcb, s.data(), static_cast<std::uint16_t>(s.size()), TCP_WRITE_FLAG_COPY);
      tcp_output(pcb);
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
      return ERR_OK;
    }
  };
  handshake();
  tcp_recv(app.pcb, Echo::recv);
  send_text(A | P, irs + 1, iss + 1, "ping");
  const TcpSeg s = sent_one();
  EXPECT_EQ(text_of(s.payload), "ping");
  EXPECT_EQ(s.ack, irs + 5);
}

// ---- closing ----

using TcpClose = TcpTest;

TEST_F(TcpClose, PeerClosesFirst) {
  app.close_on_fin = true;
  handshake();
  send(A | F, irs + 1, iss + 1);
  EXPECT_EQ(app.events.back(), "fin");
  // The application closed inside its FIN callback: ACK and FIN leave together.
  const TcpSeg fin = sent_one();
  EXPECT_EQ(fin.flags, F | A);
  EXPECT_EQ(fin.ack, irs + 2);
  send(A, irs + 2, iss + 2);
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, 0u);
  EXPECT_FALSE(app.err_called) << "a closed block gets no error callback";
}

TEST_F(TcpClose, PeerClosesFirstApplicationLater) {
  handshake();
  send(A | F, irs + 1, iss + 1);
  EXPECT_EQ(sent_one().flags, A);
  EXPECT_EQ(tcp_get_state(app.pcb), CLOSE_WAIT);
  write("bye");  // still allowed in CLOSE-WAIT
  EXPECT_EQ(text_of(sent_one().payload), "bye");
  EXPECT_EQ(tcp_close(app.pcb), ERR_OK);
  const TcpSeg fin = sent_one();
  EXPECT_EQ(fin.flags, F | A);
  EXPECT_EQ(fin.seq, iss + 4);
  send(A, irs + 2, iss + 5);
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
}

TEST_F(TcpClose, ApplicationClosesFirstThenTimeWait) {
  handshake();
  tcp_pcb* pcb = app.pcb;
  EXPECT_EQ(tcp_close(pcb), ERR_OK);
  const TcpSeg fin = sent_one();
  EXPECT_EQ(fin.flags, F | A);
  send(A, irs + 1, iss + 2);
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u);  // FIN-WAIT-2
  send(A | F, irs + 1, iss + 2);
  EXPECT_EQ(sent_one().ack, irs + 2);
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, 1u);
  // A retransmitted FIN in TIME-WAIT is acknowledged again.
  send(A | F, irs + 1, iss + 2);
  const TcpSeg again = sent_one();
  EXPECT_EQ(again.flags, A);
  EXPECT_EQ(again.ack, irs + 2);
  wait(2 * 60000 + 1000);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, 0u);
  EXPECT_FALSE(app.err_called);
  // With no block left the TCP timer has stopped; only the IP timers remain.
  EXPECT_EQ(sys_timeouts_pending(stack().timers), 2u);
}

TEST_F(TcpClose, SimultaneousClose) {
  handshake();
  tcp_close(app.pcb);
  const TcpSeg ours = sent_one();
  EXPECT_EQ(ours.flags, F | A);
  // The peer's FIN crosses ours: it does not acknowledge our FIN yet.
  send(A | F, irs + 1, iss + 1);
  EXPECT_EQ(sent_one().ack, irs + 2);
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u);  // CLOSING
  send(A, irs + 2, iss + 2);
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, 1u);
}

TEST_F(TcpClose, FinAndAckOfOurFinInOneSegment) {
  handshake();
  tcp_close(app.pcb);
  sent_one();
  send(A | F, irs + 1, iss + 2);
  EXPECT_EQ(sent_one().flags, A);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, 1u);
}

TEST_F(TcpClose, ShutdownSendingThenPeerFinEndsWithErrorCallback) {
  handshake();
  EXPECT_EQ(tcp_shutdown(app.pcb, 0, 1), ERR_OK);
  EXPECT_EQ(sent_one().flags, F | A);
  send_text(A, irs + 1, iss + 2, "late data");  // the peer may still send
  EXPECT_EQ(app.received, "late data");
  send(A | F, irs + 10, iss + 2);
  // The application has not closed: it hears that the stack freed the block.
  EXPECT_EQ(app.events.back(), "err -15");
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, 1u);
}

TEST_F(TcpClose, AbortSendsResetAndReportsIt) {
  handshake();
  write("unsent data");
  sent();
  tcp_abort(app.pcb);
  const TcpSeg rst = sent_one();
  EXPECT_EQ(rst.flags, R | A);
  EXPECT_EQ(app.events.back(), "err -13");
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
}

TEST_F(TcpClose, AbortFromInsideTheReceiveCallback) {
  struct Aborter {
    static err_t recv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
      if (p) pbuf_free(p);
      tcp_abort(pcb);
      return ERR_ABRT;
    }
  };
  handshake();
  tcp_recv(app.pcb, Aborter::recv);
  send_text(A, irs + 1, iss + 1, "x");
  EXPECT_EQ(sent_one().flags & R, R);
  EXPECT_EQ(app.events.back(), "err -13");
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
}

TEST_F(TcpClose, CloseWithUnreadDataResets) {
  app.auto_recved = false;
  handshake();
  send_text(A, irs + 1, iss + 1, "unread");
  tcp_close(app.pcb);
  auto v = sent();
  ASSERT_FALSE(v.empty());
  EXPECT_TRUE(v.back().flags & R);
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
  EXPECT_FALSE(app.err_called);
}

TEST_F(TcpClose, DataAfterCloseIsReset) {
  handshake();
  tcp_close(app.pcb);
  sent_one();
  send(A, irs + 1, iss + 2);  // FIN-WAIT-2
  send_text(A, irs + 1, iss + 2, "more");
  EXPECT_TRUE(sent_one().flags & R);
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
}

TEST_F(TcpClose, FinWait2TimesOutOnceClosed) {
  handshake();
  tcp_close(app.pcb);
  sent_one();
  send(A, irs + 1, iss + 2);
  wait(19000);
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u);
  wait(2000);
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
}

struct RstCase {
  const char* name;
  std::int32_t seq_offset;  // from RCV.NXT
  bool resets;
  bool challenge_ack;
};
class TcpRst : public TcpTest, public ::testing::WithParamInterface<RstCase> {};

TEST_P(TcpRst, Rules) {
  const auto& c = GetParam();
  handshake();
  send(R, static_cast<std::uint32_t>(irs + 1 + c.seq_offset), 0);
  auto v = sent();
  if (c.resets) {
    EXPECT_EQ(app.events.back(), "err -14");
    EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
  } else {
    EXPECT_FALSE(app.err_called);
    EXPECT_EQ(tcp_get_stats(layer()).active, 1u);
  }
  EXPECT_EQ(v.size(), c.challenge_ack ? 1u : 0u) << describe(v);
  if (c.challenge_ack && !v.empty()) {
    EXPECT_EQ(v[0].flags, A);
  }
}

const auto kRstCases = ::testing::Values(RstCase{"Exact", 0, true, false}, RstCase{"InWindow", 100, false, true},
                                         RstCase{"Beyond", 40000, false, false}, RstCase{"Before", -5, false, false});
INSTANTIATE_TEST_SUITE_P(Window, TcpRst, kRstCases, [](const auto& info) { return std::string(info.param.name); });

// RFC 5961: a SYN in a synchronized state and an ACK outside SND.UNA - MAX.SND.WND .. SND.MAX
// are answered with a challenge ACK and change nothing; the text they carry is not taken.
struct ChallengeCase {
  const char* name;
  std::uint8_t flags;
  std::int32_t ack_offset;  // from SND.UNA (the stack's ISS + 1)
  bool with_text;
};
class TcpChallenge : public TcpTest, public ::testing::WithParamInterface<ChallengeCase> {};

TEST_P(TcpChallenge, AnsweredWithAnAckAndIgnored) {
  const auto& c = GetParam();
  handshake(1000);
  send(c.flags, irs + 1, static_cast<std::uint32_t>(iss + 1 + c.ack_offset), c.with_text ? Bytes{'x', 'y'} : Bytes{},
       1000);
  auto v = sent();
  ASSERT_EQ(v.size(), 1u) << describe(v);
  EXPECT_EQ(v[0].flags, A);
  EXPECT_EQ(v[0].seq, iss + 1);
  EXPECT_EQ(v[0].ack, irs + 1) << "nothing of the segment was taken";
  EXPECT_EQ(app.received, "");
  EXPECT_FALSE(app.err_called);
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u);
}

INSTANTIATE_TEST_SUITE_P(Rfc5961, TcpChallenge,
                         ::testing::Values(ChallengeCase{"SynInEstablished", S, 0, false},
                                           ChallengeCase{"SynAckInEstablished", S | A, 0, false},
                                           ChallengeCase{"AckBeyondWhatWasSent", A, 5, true},
                                           ChallengeCase{"AckOlderThanTheLargestWindow", A, -1001, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, ChallengeAcksAreThrottledPerConnection) {
  handshake();
  for (int i = 0; i < 50; ++i) send(R, irs + 1 + 100 + static_cast<std::uint32_t>(i), 0);
  EXPECT_EQ(sent().size(), TCP_CHALLENGE_ACKS_PER_SEC);
  wait(1000);
  send(S, irs + 5, 0);
  EXPECT_EQ(sent().size(), 1u) << "a new second, a new budget";
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u);
}

// The same cases against a TIME-WAIT record (offsets from its RCV.NXT; "resets" ends the wait).
class TcpTimeWaitRst : public TcpTest, public ::testing::WithParamInterface<RstCase> {};

TEST_P(TcpTimeWaitRst, OnlyTheExactSequenceNumberEndsTheWait) {
  const auto& c = GetParam();
  enter_time_wait();
  send(R, static_cast<std::uint32_t>(irs + 2 + c.seq_offset), 0);
  auto v = sent();
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, c.resets ? 0u : 1u);
  EXPECT_EQ(v.size(), c.challenge_ack ? 1u : 0u) << describe(v);
  if (!v.empty()) {
    EXPECT_EQ(v[0].flags, A);
  }
}

INSTANTIATE_TEST_SUITE_P(Window, TcpTimeWaitRst, kRstCases,
                         [](const auto& info) { return std::string(info.param.name); });

// ---- window scaling (RFC 7323) ----

using TcpWindowScale = TcpTest;

TEST_F(TcpWindowScale, OfferedOnlyInReplyToAnOffer) {
  send(S, irs, 0, {}, 65535, 1460);
  const TcpSeg plain = sent_one();
  EXPECT_FALSE(plain.wscale.has_value());
  EXPECT_EQ(plain.wnd, TCP_WND) << "no option, no scaling: the 32 KiB window";
  ++peer_port;
  send(S, irs, 0, {}, 65535, 1460, 7);
  const TcpSeg scaled = sent_one();
  ASSERT_TRUE(scaled.wscale.has_value());
  EXPECT_EQ(*scaled.wscale, 7) << "the smallest shift that describes the 4 MiB default";
  EXPECT_EQ(scaled.wnd, 65535) << "a SYN's window is never scaled";
  send(A, irs + 1, scaled.seq + 1, {}, 100);
  ASSERT_NE(app.pcb, nullptr);
  EXPECT_EQ(app.pcb->snd_wnd, 100u << 7) << "the peer's windows are scaled from its first ACK on";
  send_text(A | P, irs + 1, scaled.seq + 1, "hello", 100);
  EXPECT_EQ(sent_one().wnd, TCP_RCV_BUF_DEFAULT >> 7);
}

// The receive buffer is configurable: the shift follows it, and a buffer the unscaled field
// can describe is announced without the option.
TEST_F(TcpWindowScale, TheReceiveBufferSetsTheShift) {
  struct Case {
    std::uint32_t buffer;
    std::optional<std::uint8_t> shift;
    std::uint16_t first_wnd;
  };
  const Case cases[] = {
      {1u << 20, 5, (1u << 20) >> 5},
      {TCP_RCV_BUF_MAX, 14, 0xFFFF},
      // Unscaled windows count bytes: the five not yet taken by the application show.
      {0xFFFF, std::nullopt, 0xFFFF - 5},
      {1000, std::nullopt, TCP_WND - 5},  // clamped up to the unscaled window
  };
  for (const Case& c : cases) {
    tcp_set_recv_buffer(layer(), c.buffer);
    ++peer_port;
    send(S, irs, 0, {}, 65535, 1460, 7);
    const TcpSeg synack = sent_one();
    EXPECT_EQ(synack.wscale, c.shift) << c.buffer;
    send(A, irs + 1, synack.seq + 1, {}, 100);
    send_text(A | P, irs + 1, synack.seq + 1, "hello", 100);
    EXPECT_EQ(sent_one().wnd, c.first_wnd) << c.buffer;
  }
  tcp_set_recv_buffer(layer(), TCP_RCV_BUF_DEFAULT);
}

TEST_F(TcpWindowScale, AWindowBeyond64KiBIsFilledBothWays) {
  handshake(65535, 1460, 7);
  tcp_nagle_disable(app.pcb);
  // Receiving: 200 KiB that the application does not read yet are all taken.
  app.auto_recved = false;
  const std::string chunk(1460, 'r');
  for (std::uint32_t off = 0; off < 200 * 1024; off += 1460) send_text(A, irs + 1 + off, iss + 1, chunk);
  wait(250);  // the last delayed ACK
  auto acks = sent();
  ASSERT_FALSE(acks.empty());
  const std::uint32_t taken = ((200 * 1024 + 1459) / 1460) * 1460;
  EXPECT_EQ(acks.back().ack, irs + 1 + taken);
  // The room left, in units of 128 bytes: never more than the buffer holds (70 ACKs that each
  // rounded the last promise up would have pushed the edge 5 segments past it), and within a
  // segment and a unit of it.
  for (const TcpSeg& a : acks) {
    EXPECT_LE(std::uint32_t{a.wnd} << 7, TCP_RCV_BUF_DEFAULT - (a.ack - (irs + 1))) << a.ack;
  }
  EXPECT_GT((std::uint32_t{acks.back().wnd} << 7) + 1460 + 128, TCP_RCV_BUF_DEFAULT - taken);
  tcp_recved(app.pcb, taken);
  const std::uint32_t peer_next = irs + 1 + taken;
  // Sending: 512 KiB with more than 64 KiB in flight once the congestion window has grown.
  std::string data;
  for (int i = 0; data.size() < 512 * 1024; ++i) data += std::to_string(i) + ';';
  data.resize(512 * 1024);
  std::size_t queued = 0;
  Receiver peer{iss + 1, 1u << 22, {}, 7};
  std::uint32_t most_in_flight = 0;
  for (int round = 0; round < 2000 && peer.got.size() < data.size(); ++round) {
    while (queued < data.size() && tcp_sndbuf(app.pcb) > 0) {
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(tcp_sndbuf(app.pcb), data.size() - queued));
      ASSERT_EQ(tcp_write(app.pcb, data.data() + queued, n, TCP_WRITE_FLAG_COPY), ERR_OK);
      queued += n;
    }
    tcp_output(app.pcb);
    most_in_flight = std::max<std::uint32_t>(most_in_flight, app.pcb->snd_max - app.pcb->snd_una);
    irs = peer_next - 1;  // the peer's own sequence number in its ACKs
    answer(peer);
  }
  EXPECT_EQ(peer.got, data);
  EXPECT_GT(most_in_flight, 65535u);
}

// ---- selective acknowledgement (RFC 2018), receiving side ----

using TcpSack = TcpTest;

TEST_F(TcpSack, PermittedOnlyInReplyToAnOfferAndOnlyThenReported) {
  struct Case {
    const char* name;
    Bytes syn_options;
    std::optional<std::uint8_t> wscale;
    bool sack;
  };
  const Case cases[] = {
      {"no offer", {}, std::nullopt, false},
      {"offer", sack_permitted_option(), std::nullopt, true},
      {"offer with window scaling", sack_permitted_option(), 7, true},
  };
  for (const Case& c : cases) {
    ++peer_port;
    handshake(65535, 1460, c.wscale, c.syn_options);
    // The SYN-ACK was checked by handshake(); look at it again through the block's flags and
    // at what an out-of-order segment's ACK reports.
    send_text(A, irs + 1 + 100, iss + 1, "later");
    const TcpSeg ack = sent_one();
    EXPECT_EQ(ack.ack, irs + 1) << c.name;
    if (c.sack) {
      EXPECT_EQ(ack.sack, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{irs + 101, irs + 106}})) << c.name;
    } else {
      EXPECT_TRUE(ack.sack.empty()) << c.name;
    }
  }
}

TEST_F(TcpSack, SynAckCarriesThePermission) {
  send(S, irs, 0, {}, 65535, 1460, std::nullopt, sack_permitted_option());
  EXPECT_TRUE(sent_one().sack_permitted);
  ++peer_port;
  send(S, irs, 0, {}, 65535, 1460);
  EXPECT_FALSE(sent_one().sack_permitted);
}

// Every segment beyond a gap is answered at once, and the ACK lists the queued blocks: first the
// one the segment landed in, then the others by how recently they grew (at most four).
TEST_F(TcpSack, EveryAckBeyondAGapReportsTheQueueMostRecentFirst) {
  handshake(65535, 1460, std::nullopt, sack_permitted_option());
  using Blocks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Step {
    std::uint32_t from, to, ack;
    Blocks blocks;
  };
  const Step steps[] = {
      {200, 300, 0, {{200, 300}}},
      {300, 400, 0, {{200, 400}}},
      {600, 700, 0, {{600, 700}, {200, 400}}},
      {900, 1000, 0, {{900, 1000}, {600, 700}, {200, 400}}},
      {250, 350, 0, {{200, 400}, {900, 1000}, {600, 700}}},  // a duplicate names its block first
      {1200, 1300, 0, {{1200, 1300}, {200, 400}, {900, 1000}, {600, 700}}},
      {1500, 1600, 0, {{1500, 1600}, {1200, 1300}, {200, 400}, {900, 1000}}},  // five blocks, four fit
      {0, 200, 400, {{1500, 1600}, {1200, 1300}, {900, 1000}, {600, 700}}},    // the first gap filled
      {400, 600, 700, {{1500, 1600}, {1200, 1300}, {900, 1000}}},
      {650, 950, 1000, {{1500, 1600}, {1200, 1300}}},  // overlaps both neighbours
      {1300, 1500, 1000, {{1200, 1600}}},              // two blocks become one
      {1000, 1200, 1600, {}},                          // nothing left beyond a gap
  };
  for (const Step& st : steps) {
    send(A, irs + 1 + st.from, iss + 1, Bytes(st.to - st.from, 'x'));
    const TcpSeg ack = sent_one();
    EXPECT_EQ(ack.ack, irs + 1 + st.ack) << st.from << "-" << st.to;
    Blocks want;
    for (const auto& [l, r] : st.blocks) want.emplace_back(irs + 1 + l, irs + 1 + r);
    EXPECT_EQ(ack.sack, want) << st.from << "-" << st.to;
  }
  EXPECT_EQ(app.received.size(), 1600u);
}

// ---- retransmission ----

using TcpRetransmit = TcpTest;

TEST_F(TcpRetransmit, BacksOffAndGivesUpAfterTheLimit) {
  handshake();
  write("data");
  sent_one();
  std::vector<uint32_t> times;
  for (int i = 0; i < 4000 && app.pcb; ++i) {
    wait(250);
    for (const auto& s : sent()) {
      if (s.flags & R) {
        times.push_back(0);
      } else {
        EXPECT_EQ(text_of(s.payload), "data");
        times.push_back(fake_now);
      }
    }
  }
  // RTO 1 s shifted by 1, 2, 3, ... 7, 7: first retransmission at 1 s, then 2, 4, ... 128 s.
  ASSERT_EQ(times.size(), 13u);
  const std::vector<uint32_t> want_first = {1000, 3000, 7000, 15000, 31000, 63000};
  EXPECT_EQ(std::vector<uint32_t>(times.begin(), times.begin() + 6), want_first);
  EXPECT_EQ(times[11] - times[10], 120000u);
  EXPECT_EQ(times.back(), 0u) << "the last segment is the reset";
  EXPECT_EQ(app.events.back(), "err -13");
}

TEST_F(TcpRetransmit, TimeoutResendsFromTheFirstUnacknowledgedByte) {
  handshake();
  tcp_nagle_disable(app.pcb);
  write(std::string(3000, 'r'));
  EXPECT_EQ(sent().size(), 3u);
  send(A, irs + 1, iss + 1 + 1460);  // first segment arrives, RTT sample ~0: RTO at its 250 ms floor
  sent();
  wait(250);
  auto v = sent();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].seq, iss + 1 + 1460);
  EXPECT_EQ(v.size(), 1u) << "after a time-out the window is one segment: " << describe(v);
}

TEST_F(TcpRetransmit, ThreeDuplicateAcksTriggerFastRetransmit) {
  handshake(65535);
  tcp_nagle_disable(app.pcb);
  // Grow the window first.
  write(std::string(4380, 'a'));
  sent();
  send(A, irs + 1, iss + 1 + 4380);
  write(std::string(6 * 1460, 'b'));
  auto v = sent();
  ASSERT_GE(v.size(), 5u) << describe(v);
  const uint32_t lost = v[0].seq;
  for (int i = 0; i < 3; ++i) send(A, irs + 1, lost);
  auto r = sent();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].seq, lost);
  EXPECT_EQ(r[0].payload.size(), 1460u);
}

// With SACK the peer's duplicate ACKs are counted by the segments they newly report, whatever
// their window: a Linux receiver grows its window with every ACK and answers a burst of
// out-of-order segments with one ACK.
TEST_F(TcpRetransmit, SackedSegmentsCountAsDuplicatesWhateverTheWindow) {
  struct Ack {
    std::uint32_t sacked_segments;
    std::uint16_t wnd;
  };
  struct Case {
    const char* name;
    std::vector<Ack> acks;
    bool retransmits;
  };
  const Case cases[] = {
      {"one ACK reporting three segments, window grown", {{3, 60000}}, true},
      {"three ACKs reporting one more each, windows growing", {{1, 60000}, {2, 60100}, {3, 60200}}, true},
      {"one ACK reporting two segments", {{2, 60000}}, false},
      {"the same report three times, windows growing", {{1, 60000}, {1, 60100}, {1, 60200}}, false},
  };
  for (const Case& c : cases) {
    ++peer_port;
    handshake(50000, 1460, std::nullopt, sack_permitted_option());
    tcp_nagle_disable(app.pcb);
    write(std::string(4380, 'a'));
    sent();
    send(A, irs + 1, iss + 1 + 4380, {}, 50000);
    write(std::string(6 * 1460, 'b'));
    auto v = sent();
    ASSERT_GE(v.size(), 5u) << c.name << ": " << describe(v);
    const std::uint32_t lost = v[0].seq;
    for (const Ack& a : c.acks) {
      send(A, irs + 1, lost, {}, a.wnd, std::nullopt, std::nullopt,
           sack_option({{lost + 1460, lost + 1460 * (1 + a.sacked_segments)}}));
    }
    const auto r = sent();
    const bool retransmitted = !r.empty() && r[0].seq == lost;
    EXPECT_EQ(retransmitted, c.retransmits) << c.name << ": " << describe(r);
    tcp_abort(app.pcb);
    sent();
  }
}

TEST_F(TcpRetransmit, ZeroWindowIsProbedWithBackOff) {
  handshake(0);
  write("waiting");
  EXPECT_TRUE(sent().empty()) << "nothing fits a zero window";
  std::vector<uint32_t> probes;
  for (int i = 0; i < 100; ++i) {
    wait(250);
    for (const auto& s : sent()) {
      EXPECT_EQ(s.payload.size(), 1u);
      EXPECT_EQ(s.seq, iss + 1);
      probes.push_back(fake_now);
      send(A, irs + 1, iss + 1, {}, 0);  // still closed
      sent();
    }
  }
  // 3, 6, 12 slow ticks of 500 ms... (timer phase rounds to the tick)
  ASSERT_GE(probes.size(), 3u);
  EXPECT_NEAR(probes[0], 1500, 500);
  EXPECT_NEAR(probes[1] - probes[0], 3000, 500);
  EXPECT_NEAR(probes[2] - probes[1], 6000, 500);
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u) << "persisting never gives up while the peer answers";
  // The window opens: the data goes out.
  send(A, irs + 1, iss + 1, {}, 1000);
  const TcpSeg s = sent_one();
  EXPECT_EQ(text_of(s.payload), "waiting");
}

TEST_F(TcpRetransmit, ClosedWindowAnsweredForHalfAnHourThenTheTransferFinishes) {
  // A reader that pauses: the peer's 4 KiB buffer fills and stays full for 30 minutes while it
  // answers every probe, then the application reads and the transfer completes.
  handshake(4096);
  tcp_nagle_disable(app.pcb);
  std::string data;
  for (int i = 0; data.size() < 30000; ++i) data += std::to_string(i) + ',';
  data.resize(30000);
  write(data);
  Receiver peer{iss + 1, 4096, {}};
  std::size_t probes = 0;
  for (std::uint32_t t = 0; t < 30 * 60 * 1000; t += 250) {
    for (const auto& s : answer(peer)) {
      ASSERT_FALSE(s.flags & R) << "reset at " << fake_now << " ms";
      if (peer.room == 0 && s.payload.size() == 1) ++probes;
    }
    wait(250);
  }
  EXPECT_EQ(peer.got, data.substr(0, 4096));
  EXPECT_FALSE(app.err_called);
  EXPECT_EQ(tcp_get_stats(layer()).active, 1u);
  EXPECT_GE(probes, 25u) << "one probe a minute at the longest";
  EXPECT_EQ(tcp_get_stats(layer()).fast_retransmits, 0u) << "an answered probe is no duplicate ACK";
  // The application reads: the window opens and everything arrives in order.
  peer.room = 65535;
  send(A, irs + 1, peer.rcv_nxt, {}, 65535);
  for (int i = 0; i < 400 && peer.got.size() < data.size(); ++i) {
    answer(peer);
    peer.room = 65535;
    wait(250);
  }
  EXPECT_EQ(peer.got, data);
  EXPECT_FALSE(app.err_called);
}

TEST_F(TcpRetransmit, ClosedWindowWithASilentReceiverIsGivenUp) {
  handshake(0);
  write("waiting");
  for (int i = 0; i < 4 * 3600 && app.pcb; ++i) wait(250);
  EXPECT_TRUE(app.err_called) << "twelve unanswered probes end the connection";
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
}

TEST_F(TcpRetransmit, OutOfOrderQueueIsDroppedAfterSixRto) {
  handshake();
  send_text(A, irs + 100, iss + 1, "far ahead");
  sent();
  wait(5 * 1000);
  EXPECT_EQ(app.pcb->ooseq.size(), 1u);
  wait(2 * 1000);
  EXPECT_TRUE(app.pcb->ooseq.empty());
}

TEST_F(TcpRetransmit, SmallWindowIsFilledAfterTheOverrideTimeout) {
  handshake(65535);
  tcp_nagle_disable(app.pcb);
  send(A, irs + 1, iss + 1, {}, 100);  // the peer shrinks its window to 100 bytes
  write(std::string(1000, 'w'));
  EXPECT_TRUE(sent().empty()) << "100 bytes are less than half the largest window offered";
  wait(2000);
  auto v = sent();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].payload.size(), 100u);
}

TEST_F(TcpClose, NewSynReusesATimeWaitTuple) {
  enter_time_wait();
  // An old duplicate SYN is only acknowledged.
  send(S, irs, 0, {}, 65535, 1460);
  EXPECT_EQ(sent_one().flags, A);
  // A SYN beyond the old connection's sequence space opens a new one.
  app.events.clear();
  send(S, irs + 100000, 0, {}, 65535, 1460);
  const TcpSeg synack = sent_one();
  EXPECT_EQ(synack.flags, S | A);
  EXPECT_EQ(synack.ack, irs + 100001);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, 0u);
  send(A, irs + 100001, synack.seq + 1);
  EXPECT_EQ(app.events, (std::vector<std::string>{"accept"}));
}

TEST_F(TcpClose, TimeWaitSynWithoutListenerIsOnlyAcknowledged) {
  enter_time_wait();
  tcp_close(listener);
  send(S, irs + 100000, 0, {}, 65535, 1460);
  EXPECT_EQ(sent_one().flags, A);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, 1u);
}

// ---- ending a block from inside its own callbacks ----

// Where the application ends its block. Each case reaches a point where the stack has already
// changed the block's state (LAST-ACK to CLOSED, FIN-WAIT-2 to TIME-WAIT, killed by a reset)
// and still has the segment or the timer walk to finish when the callback returns.
enum class EndAt { SentOnLastAckClosed, FinInEstablished, FinInFinWait2, Poll, ErrAfterReset };
enum class EndHow { Close, Abort };

struct Ender {
  EndAt at;
  EndHow how;
  tcp_pcb* pcb = nullptr;
  std::vector<std::string> events;

  err_t end() {
    if (how == EndHow::Close) {
      EXPECT_EQ(tcp_close(pcb), ERR_OK);
      return ERR_OK;
    }
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  static Ender& of(void* arg) { return *static_cast<Ender*>(arg); }
  static err_t sent(void* arg, tcp_pcb*, std::uint16_t n) {
    of(arg).events.push_back("sent " + std::to_string(n));
    return of(arg).at == EndAt::SentOnLastAckClosed ? of(arg).end() : err_t{ERR_OK};
  }
  static err_t recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    if (p) {
      of(arg).events.push_back("recv " + std::to_string(p->tot_len));
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
      return ERR_OK;
    }
    of(arg).events.push_back("fin");
    const bool here = of(arg).at == EndAt::FinInEstablished || of(arg).at == EndAt::FinInFinWait2;
    return here ? of(arg).end() : err_t{ERR_OK};
  }
  static err_t poll(void* arg, tcp_pcb*) {
    of(arg).events.push_back("poll");
    return of(arg).at == EndAt::Poll ? of(arg).end() : err_t{ERR_OK};
  }
  static void err(void* arg, err_t e) {
    of(arg).events.push_back("err " + std::to_string(e));
    if (of(arg).at == EndAt::ErrAfterReset) of(arg).end();  // the block is dead: a no-op
  }
};

struct EndCase {
  const char* name;
  EndAt at;
  EndHow how;
  std::vector<std::string> events;  // the ending block's callbacks, in order
  std::string segments;             // flags of what the stack sent after the trigger
  std::uint32_t active;             // the block's own share of the live blocks afterwards
  std::uint32_t time_wait;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TcpEndInCallback : public TcpTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TcpEndInCallback, BlockOutlivesTheCallbackAndOthersAreUntouched) {
  const EndCase& c = GetParam();
  // A bystander connection shares the lists with the block that ends.
  peer_port = 40001;
  const std::uint32_t bystander_iss = handshake();
  peer_port = 40000;
  handshake();
  Ender ender{c.at, c.how, app.pcb, {}};
  tcp_arg(app.pcb, &ender);
  tcp_recv(app.pcb, Ender::recv);
  tcp_sent(app.pcb, Ender::sent);
  tcp_err(app.pcb, Ender::err);

  switch (c.at) {
    case EndAt::SentOnLastAckClosed:
      send(A | F, irs + 1, iss + 1);
      write("bye");
      ASSERT_EQ(tcp_shutdown(app.pcb, 0, 1), ERR_OK);
      ASSERT_EQ(tcp_get_state(app.pcb), LAST_ACK);
      sent();
      send(A, irs + 2, iss + 5);  // acknowledges the data and the FIN at once
      break;
    case EndAt::FinInEstablished: send(A | F, irs + 1, iss + 1); break;
    case EndAt::FinInFinWait2:
      ASSERT_EQ(tcp_shutdown(app.pcb, 0, 1), ERR_OK);
      send(A, irs + 1, iss + 2);
      ASSERT_EQ(tcp_get_state(app.pcb), FIN_WAIT_2);
      sent();
      send(A | F, irs + 1, iss + 2);
      break;
    case EndAt::Poll:
      tcp_poll(app.pcb, Ender::poll, 1);
      sent();
      wait(500);
      break;
    case EndAt::ErrAfterReset:
      sent();
      send(R, irs + 1, 0);
      break;
  }
  std::string flags;
  for (const TcpSeg& s : sent()) {
    EXPECT_EQ(s.dport, 40000);
    flags += (flags.empty() ? "" : " ") + flag_text(s.flags);
  }
  EXPECT_EQ(flags, c.segments);
  EXPECT_EQ(ender.events, c.events);
  EXPECT_EQ(tcp_get_stats(layer()).active, c.active + 1);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, c.time_wait);

  // The timer walk and the bystander still work: the lists were not damaged.
  wait(1000);
  sent();  // retransmissions of the ending block's FIN, if any
  peer_port = 40001;
  send_text(A | P, irs + 1, bystander_iss + 1, "still here");
  const TcpSeg ack = sent_one();
  EXPECT_EQ(ack.dport, 40001);
  EXPECT_EQ(ack.ack, irs + 11);
  EXPECT_EQ(app.received, "still here");
  EXPECT_EQ(ender.events, c.events) << "a callback ran after the block was ended";
}

INSTANTIATE_TEST_SUITE_P(
    Tcp, TcpEndInCallback,
    ::testing::Values(
        // The peer is in TIME-WAIT already: a reset would only disturb it.
        EndCase{"CloseFromSentOnLastAckClosed", EndAt::SentOnLastAckClosed, EndHow::Close, {"fin", "sent 3"}, "", 0, 0},
        EndCase{"AbortFromSentOnLastAckClosed",
                EndAt::SentOnLastAckClosed,
                EndHow::Abort,
                {"fin", "sent 3", "err -13"},
                "",
                0,
                0},
        EndCase{"CloseFromFinInEstablished", EndAt::FinInEstablished, EndHow::Close, {"fin"}, "FA", 1, 0},
        EndCase{"AbortFromFinInEstablished", EndAt::FinInEstablished, EndHow::Abort, {"fin", "err -13"}, "RA", 0, 0},
        EndCase{"CloseFromFinInFinWait2", EndAt::FinInFinWait2, EndHow::Close, {"fin"}, "A", 0, 1},
        EndCase{"AbortFromFinInFinWait2", EndAt::FinInFinWait2, EndHow::Abort, {"fin", "err -13"}, "RA", 0, 0},
        EndCase{"CloseFromPoll", EndAt::Poll, EndHow::Close, {"poll"}, "FA", 1, 0},
        EndCase{"AbortFromPoll", EndAt::Poll, EndHow::Abort, {"poll", "err -13"}, "RA", 0, 0},
        EndCase{"CloseFromErrAfterReset", EndAt::ErrAfterReset, EndHow::Close, {"err -14"}, "", 0, 0},
        EndCase{"AbortFromErrAfterReset", EndAt::ErrAfterReset, EndHow::Abort, {"err -14"}, "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- timers, polls, memory ----

using TcpTimers = TcpTest;

TEST_F(TcpTimers, PollRunsEveryIntervalOfHalfSeconds) {
  handshake();
  static int polls = 0;
  polls = 0;
  tcp_poll(
      app.pcb,
      [](void*, tcp_pcb*) -> err_t {
        ++polls;
        return ERR_OK;
      },
      8);
  wait(8000);
  EXPECT_EQ(polls, 2);
}

TEST_F(TcpTimers, TimeWaitRecordsAreCapped) {
  for (std::uint32_t i = 0; i < TCP_TIME_WAIT_MAX + 10; ++i) {
    peer_port = static_cast<std::uint16_t>(1024 + i % 60000);
    peer_ip = v4(10, 1, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8));
    peer_ip[3] = static_cast<std::uint8_t>(i);
    send(S, irs, 0, {}, 65535, 1460);
    iss = sent_one().seq;
    send(A, irs + 1, iss + 1);
    tcp_close(app.pcb);
    send(A | F, irs + 1, iss + 2);
    out.clear();
    taken = 0;
  }
  EXPECT_EQ(tcp_get_stats(layer()).active, 0u);
  EXPECT_EQ(tcp_get_stats(layer()).time_wait, TCP_TIME_WAIT_MAX);
  EXPECT_LE(tcp_time_wait_size(), 96u);
  EXPECT_LE(tcp_pcb_size(), 512u);
}

// With the short-delay hook: the ACK of a request or of the peer's FIN waits for what the
// application sends next, and leaves by itself when nothing comes in time.
class TcpShortDelayAck : public TcpTest {
 protected:
  void SetUp() override {
    TcpTest::SetUp();
    tcp_set_ack_timer(layer(), request, this);
  }
  void TearDown() override {
    tcp_set_ack_timer(layer(), nullptr, nullptr);
    TcpTest::TearDown();
  }
  static void request(void* arg, std::uint32_t ms) {
    auto* t = static_cast<TcpShortDelayAck*>(arg);
    t->asked.push_back(ms);
    t->expires = fake_now + ms;
  }
  // The timer last asked for expires: the clock moves to that moment and the owed ACKs due go.
  void expire() {
    ASSERT_FALSE(asked.empty()) << "no timer was asked for";
    asked.clear();
    fake_now = expires;
    tcp_send_owed_acks(layer());
  }
  std::uint32_t expires = 0;
  std::vector<std::uint32_t> asked;
};

TEST_F(TcpShortDelayAck, ReplyCarriesTheAckOfTheRequest) {
  handshake();
  send_text(A | P, irs + 1, iss + 1, "ping");
  EXPECT_TRUE(sent().empty()) << "the ACK waits for the reply";
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{TCP_ACK_SOON_MS}));
  write("pong");
  const TcpSeg reply = sent_one();
  EXPECT_EQ(reply.flags, A | P);
  EXPECT_EQ(reply.ack, irs + 5);
  EXPECT_EQ(text_of(reply.payload), "pong");
  // Nothing is owed any more: the timer sends nothing.
  expire();
  EXPECT_TRUE(sent().empty());
}

TEST_F(TcpShortDelayAck, ReplyCarriesTheScaledWindowTheHandshakeCouldNotAnnounce) {
  handshake(65535, 1460, 7);
  ASSERT_GT(app.pcb->rcv_buf, 65535u);
  // The application reads the request at once: the window it opens rides on the reply too.
  send_text(A | P, irs + 1, iss + 1, "ping");
  EXPECT_TRUE(sent().empty());
  write("pong");
  const TcpSeg reply = sent_one();
  EXPECT_EQ(reply.ack, irs + 5);
  EXPECT_GT(std::uint64_t{reply.wnd} << app.pcb->rcv_scale, 65535u);
}

TEST_F(TcpShortDelayAck, WindowThatHeldThePeerIsAnnouncedAtOnce) {
  handshake();
  app.auto_recved = false;
  // Unread data fills the window but a short write's worth, which then leaves less than a
  // segment: the ACK of that write is owed, and the window the reading opens cannot wait for it.
  send(A, irs + 1, iss + 1, Bytes(TCP_WND - 1000, 'w'));
  wait(250);
  EXPECT_EQ(sent_one().ack, irs + 1 + TCP_WND - 1000);
  send(A | P, irs + 1 + TCP_WND - 1000, iss + 1, Bytes(500, 'w'));
  EXPECT_TRUE(sent().empty());
  ASSERT_LT(app.pcb->rcv_ann_right_edge - app.pcb->rcv_nxt, static_cast<std::int32_t>(app.pcb->mss));
  tcp_recved(app.pcb, TCP_WND - 500);
  const TcpSeg update = sent_one();
  EXPECT_EQ(update.flags, A);
  EXPECT_EQ(update.wnd, TCP_WND);
}

TEST_F(TcpShortDelayAck, AckLeavesAloneAfterTheDelayWithoutAReply) {
  handshake();
  send_text(A | P, irs + 1, iss + 1, "ping");
  EXPECT_TRUE(sent().empty());
  expire();
  const TcpSeg ack = sent_one();
  EXPECT_EQ(ack.flags, A);
  EXPECT_EQ(ack.ack, irs + 5);
  EXPECT_TRUE(asked.empty()) << "nothing else is owed";
}

TEST_F(TcpShortDelayAck, SecondSegmentIsAcknowledgedAtOnce) {
  handshake();
  send_text(A | P, irs + 1, iss + 1, "one");
  EXPECT_TRUE(sent().empty());
  send_text(A | P, irs + 4, iss + 1, "two");
  EXPECT_EQ(sent_one().ack, irs + 7);
  expire();
  EXPECT_TRUE(sent().empty()) << "the timer finds the ACK gone";
}

TEST_F(TcpShortDelayAck, OurFinCarriesTheAckOfThePeersFin) {
  handshake();
  app.close_on_fin = true;
  send(A | F, irs + 1, iss + 1);
  const TcpSeg fin = sent_one();
  EXPECT_EQ(fin.flags, A | F);
  EXPECT_EQ(fin.ack, irs + 2);
  EXPECT_EQ(tcp_get_state(app.pcb), LAST_ACK);
}

TEST_F(TcpShortDelayAck, LaterFinAndLastDataCarryTheAckTogether) {
  handshake();
  send(A | F, irs + 1, iss + 1);
  EXPECT_TRUE(sent().empty()) << "the ACK of the FIN waits for the application's answer";
  ASSERT_EQ(tcp_get_state(app.pcb), CLOSE_WAIT);
  ASSERT_EQ(tcp_write(app.pcb, "last", 4, TCP_WRITE_FLAG_COPY), ERR_OK);
  ASSERT_EQ(tcp_close(app.pcb), ERR_OK);
  const TcpSeg seg = sent_one();
  EXPECT_EQ(seg.flags, A | P | F);
  EXPECT_EQ(seg.ack, irs + 2);
  EXPECT_EQ(text_of(seg.payload), "last");
  expire();
  EXPECT_TRUE(sent().empty());
}

TEST_F(TcpShortDelayAck, PeersFinInTheFinStatesIsAcknowledgedAtOnce) {
  handshake();
  ASSERT_EQ(tcp_shutdown(app.pcb, 0, 1), ERR_OK);
  EXPECT_EQ(sent_one().flags, A | F);
  send(A, irs + 1, iss + 2);
  ASSERT_EQ(tcp_get_state(app.pcb), FIN_WAIT_2);
  send(A | F, irs + 1, iss + 2);
  const TcpSeg ack = sent_one();
  EXPECT_EQ(ack.flags, A);
  EXPECT_EQ(ack.ack, irs + 2);
  EXPECT_TRUE(asked.empty());
}

TEST_F(TcpShortDelayAck, EachAckKeepsItsOwnDeadline) {
  // An ACK owed later than the one the timer was asked for is not sent early with it.
  peer_port = 40001;
  handshake();
  send_text(A | P, irs + 1, iss + 1, "a");
  ASSERT_EQ(asked, (std::vector<std::uint32_t>{TCP_ACK_SOON_MS}));
  fake_now += 1;
  peer_port = 40000;
  const std::uint32_t second_iss = handshake();
  send_text(A | P, irs + 1, second_iss + 1, "b");
  EXPECT_EQ(asked.size(), 1u) << "the timer asked for already covers the list";
  expire();
  const TcpSeg ack = sent_one();
  EXPECT_EQ(ack.dport, 40001);
  EXPECT_EQ(ack.ack, irs + 2);
  ASSERT_EQ(asked, (std::vector<std::uint32_t>{1u})) << "the second ACK's own deadline";
  expire();
  const TcpSeg later = sent_one();
  EXPECT_EQ(later.dport, 40000);
  EXPECT_EQ(later.ack, irs + 2);
  EXPECT_TRUE(asked.empty());
}

TEST_F(TcpShortDelayAck, BlockThatDiesWhileOwingLeavesTheList) {
  handshake();
  send_text(A | P, irs + 1, iss + 1, "x");
  EXPECT_TRUE(sent().empty());
  tcp_abort(app.pcb);
  EXPECT_EQ(sent_one().flags, R | A);
  expire();
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace corvane::stack::testing
