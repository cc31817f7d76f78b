// Scripted-segment harness for TCP tests: a clean stack at fake time with one listening block,
// a peer that sends hand-built segments (checksums computed independently of the stack) and a
// parser for what the stack sent back, plus an application that records every callback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/stack/tcp/tcp.h"
#include "core/stack/testing/stack_harness.h"

namespace corvane::stack::testing {

struct TcpSeg {
  Bytes src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t wnd = 0;
  std::optional<std::uint16_t> mss;
  Bytes payload;
  bool checksum_ok = false;
};

enum : std::uint8_t { F = 0x01, S = 0x02, R = 0x04, P = 0x08, A = 0x10 };

inline std::string flag_text(std::uint8_t f) {
  std::string s;
  if (f & S) s += 'S';
  if (f & F) s += 'F';
  if (f & R) s += 'R';
  if (f & P) s += 'P';
  if (f & A) s += 'A';
  return s;
}

// Builds a TCP segment (header, optional MSS option, payload) with its checksum.
inline Bytes tcp_segment(const Bytes& src, const Bytes& dst, std::uint16_t sport, std::uint16_t dport, std::uint32_t seq,
                         std::uint32_t ack, std::uint8_t flags, std::uint16_t wnd, const Bytes& payload,
                         std::optional<std::uint16_t> mss = std::nullopt) {
  const std::size_t hl = mss ? 24 : 20;
  Bytes t(hl);
  put16(t, 0, sport);
  put16(t, 2, dport);
  put16(t, 4, static_cast<std::uint16_t>(seq >> 16));
  put16(t, 6, static_cast<std::uint16_t>(seq));
  put16(t, 8, static_cast<std::uint16_t>(ack >> 16));
  put16(t, 10, static_cast<std::uint16_t>(ack));
  t[12] = static_cast<std::uint8_t>((hl / 4) << 4);
  t[13] = flags;
  put16(t, 14, wnd);
  if (mss) {
    t[20] = 2;
    t[21] = 4;
    put16(t, 22, *mss);
  }
  t.insert(t.end(), payload.begin(), payload.end());
  put16(t, 16, ref_checksum(t, pseudo_sum(src, dst, 6, t.size())));
  return t;
}

// Parses one captured IPv4 or IPv6 packet holding a TCP segment.
inline std::optional<TcpSeg> parse_tcp(const Bytes& pkt) {
  TcpSeg s;
  std::size_t off;
  if (!pkt.empty() && (pkt[0] >> 4) == 4) {
    if (pkt.size() < 20 || pkt[9] != 6) return std::nullopt;
    off = (pkt[0] & 0x0F) * 4u;
    s.src.assign(pkt.begin() + 12, pkt.begin() + 16);
    s.dst.assign(pkt.begin() + 16, pkt.begin() + 20);
  } else if (!pkt.empty() && (pkt[0] >> 4) == 6) {
    if (pkt.size() < 40 || pkt[6] != 6) return std::nullopt;
    off = 40;
    s.src.assign(pkt.begin() + 8, pkt.begin() + 24);
    s.dst.assign(pkt.begin() + 24, pkt.begin() + 40);
  } else {
    return std::nullopt;
  }
  if (pkt.size() < off + 20) return std::nullopt;
  Bytes t(pkt.begin() + static_cast<long>(off), pkt.end());
  s.sport = get16(t, 0);
  s.dport = get16(t, 2);
  s.seq = (std::uint32_t{get16(t, 4)} << 16) | get16(t, 6);
  s.ack = (std::uint32_t{get16(t, 8)} << 16) | get16(t, 10);
  const std::size_t hl = (t[12] >> 4) * 4u;
  s.flags = t[13];
  s.wnd = get16(t, 14);
  if (hl >= 24 && t[20] == 2 && t[21] == 4) s.mss = get16(t, 22);
  s.payload.assign(t.begin() + static_cast<long>(hl), t.end());
  s.checksum_ok = ref_checksum(t, pseudo_sum(s.src, s.dst, 6, t.size())) == 0;
  return s;
}

// The application on the stack API: records callbacks, optionally refuses data.
struct TcpApp {
  std::vector<std::string> events;
  tcp_pcb* pcb = nullptr;
  std::string received;
  bool refuse = false;           // receive callback answers ERR_CONN
  bool auto_recved = true;       // call tcp_recved for what it takes
  bool close_on_fin = false;
  err_t accept_result = ERR_OK;
  err_t last_err = ERR_OK;
  bool err_called = false;

  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* app = static_cast<TcpApp*>(arg);
    app->events.push_back(pcb ? "accept" : "accept-fail " + std::to_string(err));
    if (!pcb) return err;
    app->pcb = pcb;
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_err);
    return app->accept_result;
  }
  static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* app = static_cast<TcpApp*>(arg);
    if (app->refuse) {
      app->events.push_back(p ? "refused " + std::to_string(p->tot_len) : "refused-fin");
      return ERR_CONN;
    }
    if (!p) {
      app->events.push_back("fin");
      if (app->close_on_fin) tcp_close(pcb);
      return ERR_OK;
    }
    std::string s(p->tot_len, '\0');
    pbuf_copy_partial(p, s.data(), p->tot_len, 0);
    app->received += s;
    app->events.push_back("recv " + std::to_string(p->tot_len));
    if (app->auto_recved) tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  }
  static err_t on_sent(void* arg, tcp_pcb*, std::uint16_t n) {
    static_cast<TcpApp*>(arg)->events.push_back("sent " + std::to_string(n));
    return ERR_OK;
  }
  static void on_err(void* arg, err_t err) {
    auto* app = static_cast<TcpApp*>(arg);
    app->events.push_back("err " + std::to_string(err));
    app->err_called = true;
    app->last_err = err;
    app->pcb = nullptr;
  }
};

class TcpTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    listener = tcp_new(layer());
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(tcp_bind(listener, &IP_ADDR_ANY, 0), ERR_OK);
    listener = tcp_listen_with_backlog(listener, 255);
    ASSERT_NE(listener, nullptr);
    tcp_arg(listener, &app);
    tcp_accept(listener, TcpApp::on_accept);
  }
  void TearDown() override {
    for (const auto& pkt : out) {
      auto s = parse_tcp(pkt);
      if (s) {
        EXPECT_TRUE(s->checksum_ok) << "bad checksum on a sent segment";
      }
    }
    StackTest::TearDown();
  }

  void use_v6() {
    peer_ip = v6("fd00::2");
    srv_ip = v6("2001:db8::7");
  }

  // The peer sends a segment.
  void send(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const Bytes& payload = {},
            std::uint16_t wnd = 65535, std::optional<std::uint16_t> mss = std::nullopt) {
    checked += out.size();
    Bytes t = tcp_segment(peer_ip, srv_ip, peer_port, srv_port, seq, ack, flags, wnd, payload, mss);
    feed(peer_ip.size() == 4 ? ipv4(peer_ip, srv_ip, 6, t) : ipv6(peer_ip, srv_ip, 6, t));
  }
  void send_text(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const std::string& text,
                 std::uint16_t wnd = 65535) {
    send(flags, seq, ack, Bytes(text.begin(), text.end()), wnd);
  }

  // Segments the stack sent since the last call.
  std::vector<TcpSeg> sent() {
    std::vector<TcpSeg> r;
    for (std::size_t i = taken; i < out.size(); ++i) {
      auto s = parse_tcp(out[i]);
      EXPECT_TRUE(s.has_value());
      if (s) {
        EXPECT_TRUE(s->checksum_ok);
        r.push_back(*s);
      }
    }
    taken = out.size();
    return r;
  }
  TcpSeg sent_one() {
    auto v = sent();
    EXPECT_EQ(v.size(), 1u) << describe(v);
    return v.empty() ? TcpSeg{} : v.back();
  }
  static std::string describe(const std::vector<TcpSeg>& v) {
    std::string s;
    for (const auto& x : v) {
      s += flag_text(x.flags) + " seq=" + std::to_string(x.seq) + " ack=" + std::to_string(x.ack) +
           " len=" + std::to_string(x.payload.size()) + " wnd=" + std::to_string(x.wnd) + "; ";
    }
    return s;
  }

  // Runs the handshake; returns the stack's ISS. The peer's ISN is `irs`.
  std::uint32_t handshake(std::uint16_t peer_wnd = 65535, std::optional<std::uint16_t> mss = 1460) {
    send(S, irs, 0, {}, peer_wnd, mss);
    const TcpSeg synack = sent_one();
    EXPECT_EQ(synack.flags, S | A);
    EXPECT_EQ(synack.ack, irs + 1);
    iss = synack.seq;
    send(A, irs + 1, iss + 1, {}, peer_wnd);
    EXPECT_NE(app.pcb, nullptr);
    return iss;
  }

  // Handshake, then the application closes first and the peer's FIN|ACK ends in TIME-WAIT.
  void enter_time_wait() {
    handshake();
    tcp_close(app.pcb);
    sent_one();
    send(A | F, irs + 1, iss + 2);
    sent();
    ASSERT_EQ(tcp_get_stats(layer()).time_wait, 1u);
  }

  std::string write(const std::string& text) {
    EXPECT_EQ(tcp_write(app.pcb, text.data(), static_cast<std::uint16_t>(text.size()), TCP_WRITE_FLAG_COPY), ERR_OK);
    EXPECT_EQ(tcp_output(app.pcb), ERR_OK);
    return text;
  }

  // A peer that reads like a kernel socket: it takes in-order data while its window has room,
  // answers every segment with its next expected sequence number and its window (probes beyond
  // a closed window included), and keeps what it took in `got`. Returns the segments it saw.
  struct Receiver {
    std::uint32_t rcv_nxt = 0;
    std::uint32_t room = 0;  // window the peer announces
    std::string got;
  };
  std::vector<TcpSeg> answer(Receiver& r) {
    auto v = sent();
    for (const auto& s : v) {
      if (s.flags & R) continue;
      if (!s.payload.empty()) {
        if (s.seq == r.rcv_nxt) {
          const auto n = std::min<std::size_t>(s.payload.size(), r.room);
          r.got.append(s.payload.begin(), s.payload.begin() + static_cast<long>(n));
          r.rcv_nxt += static_cast<std::uint32_t>(n);
          r.room -= static_cast<std::uint32_t>(n);
        }
        if ((s.flags & F) && s.seq + s.payload.size() == r.rcv_nxt) ++r.rcv_nxt;
        send(A, irs + 1, r.rcv_nxt, {}, static_cast<std::uint16_t>(r.room));
      }
    }
    return v;
  }

  // Advances fake time in 250 ms ticks.
  void wait(std::uint32_t ms) { advance(ms); }

  Bytes peer_ip = v4(10, 0, 0, 2);
  Bytes srv_ip = v4(203, 0, 113, 7);
  std::uint16_t peer_port = 40000;
  std::uint16_t srv_port = 9;
  std::uint32_t irs = 1000;
  std::uint32_t iss = 0;
  tcp_pcb* listener = nullptr;
  TcpApp app;
  std::size_t taken = 0;
  std::size_t checked = 0;
};

inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace corvane::stack::testing
