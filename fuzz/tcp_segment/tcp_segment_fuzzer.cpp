// Drives the stack's TCP with fuzzed segments inside valid IPv4/IPv6 framing, against blocks
// in every state.
//
// The harness plays four peers (two IPv4, two IPv6 tuples). It remembers each connection's
// sequence numbers from the stack's own SYN-ACKs and data, so fuzzed sequence and acknowledgment
// numbers are offsets from plausible values: the handshake, data, windows, retransmissions and
// every closing path are reachable, not only the listener. An application on the API writes,
// reads, refuses, shuts down, closes and aborts at fuzzed moments; the clock moves in 250 ms
// steps. Every segment the stack sends must carry a valid TCP checksum, and at the end (after
// a reset of the stack) no packet buffer may be left alive.
//
// Input: records of [op][connection][bytes...]:
//   op % 8 == 0..3 segment: flags, seq offset (i16), ack offset (i16), window (u16),
//                  option length (<= 40) and options, payload length (u16, <= 1400)
//   op % 8 == 4    application: write n bytes / recved / shutdown / close / abort / refuse
//   op % 8 == 5    advance the clock by (1 + byte % 16) ticks of 250 ms
//   op % 8 == 6..7 segment with a raw (not relative) sequence and acknowledgment
// Run (fuzz preset):
//   cmake --preset fuzz && cmake --build --preset fuzz --target tcp_segment_fuzzer
//   build/fuzz/fuzz/tcp_segment/tcp_segment_fuzzer -max_total_time=600 -max_len=4096 /tmp/tcp_corpus
//   fuzz/tcp_segment/corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/stack/instance.h"
#include "core/stack/netif.h"
#include "core/stack/pbuf.h"
#include "core/stack/tcp/tcp.h"
#include "core/stack/timeouts.h"
#include "core/stack/wire/checksum.h"

using namespace corvane::stack;

namespace {

// The one stack instance this program drives.
Stack& stk() {
  static auto* s = new Stack;
  return *s;
}

std::uint32_t now_ms = 0;
std::uint32_t fake_now() { return now_ms; }

struct Peer {
  std::uint8_t src[16], dst[16];
  bool v6;
  std::uint16_t sport, dport;
  std::uint32_t seq;        // next sequence number the peer sends
  std::uint32_t stack_seq;  // the stack's last sequence number seen + length
  tcp_pcb* pcb;
  bool refuse;
};
Peer peers[4];

std::uint8_t scratch[65536];

Peer* peer_for(const std::uint8_t* dst_addr, bool v6, std::uint16_t dport) {
  for (auto& p : peers) {
    if (p.v6 == v6 && p.dport == dport && std::memcmp(p.dst, dst_addr, v6 ? 16 : 4) == 0) return &p;
  }
  return nullptr;
}

err_t output(netif*, pbuf* p, const ip_addr*) {
  const std::uint16_t n = p->tot_len;
  if (pbuf_copy_partial(p, scratch, n, 0) != n) std::abort();
  const bool v6 = (scratch[0] >> 4) == 6;
  const std::size_t ihl = v6 ? 40 : (scratch[0] & 0x0F) * 4u;
  if (n < ihl + 20) std::abort();
  const std::uint8_t proto = v6 ? scratch[6] : scratch[9];
  if (proto != 6) return ERR_OK;
  const std::uint8_t* src = scratch + (v6 ? 8 : 12);
  const std::uint8_t* dst = scratch + (v6 ? 24 : 16);
  wire::Checksum c;
  wire::add_pseudo_header(c, wire::bytes_view(reinterpret_cast<const std::byte*>(src), v6 ? 16 : 4),
                          wire::bytes_view(reinterpret_cast<const std::byte*>(dst), v6 ? 16 : 4), 6,
                          static_cast<std::uint32_t>(n - ihl));
  c.add(wire::bytes_view(reinterpret_cast<const std::byte*>(scratch + ihl), n - ihl));
  if (c.finish() != 0) std::abort();  // every segment we send is checksummed
  const std::uint8_t* t = scratch + ihl;
  const std::uint16_t dport = static_cast<std::uint16_t>((t[2] << 8) | t[3]);
  if (Peer* peer = peer_for(dst, v6, dport)) {
    const std::uint32_t seq = (std::uint32_t{t[4]} << 24) | (t[5] << 16) | (t[6] << 8) | t[7];
    const std::size_t hl = (t[12] >> 4) * 4u;
    const std::uint32_t len = static_cast<std::uint32_t>(n - ihl - hl) + ((t[13] & 0x03) ? 1 : 0);
    peer->stack_seq = seq + len;
  }
  return ERR_OK;
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* peer = static_cast<Peer*>(arg);
  if (peer && peer->refuse) return ERR_CONN;
  if (p) {
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
  }
  return ERR_OK;
}
void on_err(void* arg, err_t) {
  if (auto* peer = static_cast<Peer*>(arg)) peer->pcb = nullptr;
}
err_t on_sent(void*, tcp_pcb*, std::uint16_t) { return ERR_OK; }
err_t on_accept(void*, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return err;
  for (auto& p : peers) {
    if (p.dport == pcb->remote_port && p.sport == pcb->local_port && !p.pcb) {
      p.pcb = pcb;
      tcp_arg(pcb, &p);
      tcp_recv(pcb, on_recv);
      tcp_err(pcb, on_err);
      tcp_sent(pcb, on_sent);
      return ERR_OK;
    }
  }
  return ERR_OK;
}

void feed(const Peer& peer, const std::uint8_t* tcp, std::size_t tlen) {
  std::vector<std::uint8_t> pkt(peer.v6 ? 40 : 20);
  if (peer.v6) {
    pkt[0] = 0x60;
    pkt[4] = static_cast<std::uint8_t>(tlen >> 8);
    pkt[5] = static_cast<std::uint8_t>(tlen);
    pkt[6] = 6;
    pkt[7] = 64;
    std::memcpy(&pkt[8], peer.dst, 16);
    std::memcpy(&pkt[24], peer.src, 16);
  } else {
    pkt[0] = 0x45;
    const std::size_t tot = 20 + tlen;
    pkt[2] = static_cast<std::uint8_t>(tot >> 8);
    pkt[3] = static_cast<std::uint8_t>(tot);
    pkt[8] = 64;
    pkt[9] = 6;
    std::memcpy(&pkt[12], peer.dst, 4);
    std::memcpy(&pkt[16], peer.src, 4);
    const std::uint16_t sum =
        wire::internet_checksum(wire::bytes_view(reinterpret_cast<const std::byte*>(pkt.data()), 20));
    pkt[10] = static_cast<std::uint8_t>(sum >> 8);
    pkt[11] = static_cast<std::uint8_t>(sum);
  }
  pkt.insert(pkt.end(), tcp, tcp + tlen);
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(pkt.size()), PBUF_POOL);
  if (!p) return;
  pbuf_take(p, pkt.data(), static_cast<std::uint16_t>(pkt.size()));
  if (stk().interface()->input(p, stk().interface()) != ERR_OK) pbuf_free(p);
}

struct Reader {
  const std::uint8_t* d;
  std::size_t n, i = 0;
  bool more() const { return i < n; }
  std::uint8_t u8() { return i < n ? d[i++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
};

void setup_peers() {
  for (int k = 0; k < 4; ++k) {
    Peer& p = peers[k];
    p = Peer{};
    p.v6 = k >= 2;
    if (p.v6) {
      const std::uint8_t a[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(2 + k)};
      const std::uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
      std::memcpy(p.dst, a, 16);  // the peer's own address
      std::memcpy(p.src, b, 16);  // where it connects to (the stack answers from here)
    } else {
      const std::uint8_t a[4] = {10, 0, 0, static_cast<std::uint8_t>(2 + k)};
      const std::uint8_t b[4] = {203, 0, 113, 7};
      std::memcpy(p.dst, a, 4);
      std::memcpy(p.src, b, 4);
    }
    p.sport = static_cast<std::uint16_t>(9 + k);      // stack side port
    p.dport = static_cast<std::uint16_t>(40000 + k);  // peer port
    p.seq = 1000u * (k + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  now_ms = 0;
  sys_set_now(fake_now);
  lwip_init(stk());
  stk().interface()->output = output;
  stk().interface()->output_ip6 = output;
  const std::size_t live = pbuf_live_count();
  setup_peers();
  tcp_pcb* l = tcp_new(stk().tcp());
  tcp_bind(l, &IP_ADDR_ANY, 0);
  l = tcp_listen_with_backlog(l, 255);
  tcp_accept(l, on_accept);

  Reader r{data, size};
  std::uint8_t buf[60 + 1400];
  static const std::uint8_t payload_src[1400] = {};
  while (r.more()) {
    const std::uint8_t op = r.u8();
    Peer& peer = peers[r.u8() % 4];
    const int kind = op % 8;
    if (kind <= 3 || kind >= 6) {
      const std::uint8_t flags = r.u8();
      const auto dseq = static_cast<std::int16_t>(r.u16());
      const auto dack = static_cast<std::int16_t>(r.u16());
      const std::uint16_t wnd = r.u16();
      const std::size_t optlen = std::min<std::size_t>(r.u8() % 41, 40) & ~std::size_t{3};
      const std::size_t hl = 20 + optlen;
      std::memset(buf, 0, sizeof buf);
      buf[0] = static_cast<std::uint8_t>(peer.dport >> 8);
      buf[1] = static_cast<std::uint8_t>(peer.dport);
      buf[2] = static_cast<std::uint8_t>(peer.sport >> 8);
      buf[3] = static_cast<std::uint8_t>(peer.sport);
      const std::uint32_t seq = kind >= 6 ? (std::uint32_t{r.u16()} << 16 | r.u16()) : peer.seq + dseq;
      const std::uint32_t ack = kind >= 6 ? (std::uint32_t{r.u16()} << 16 | r.u16()) : peer.stack_seq + dack;
      for (int b = 0; b < 4; ++b) buf[4 + b] = static_cast<std::uint8_t>(seq >> (24 - 8 * b));
      for (int b = 0; b < 4; ++b) buf[8 + b] = static_cast<std::uint8_t>(ack >> (24 - 8 * b));
      buf[12] = static_cast<std::uint8_t>((hl / 4) << 4);
      buf[13] = flags;
      buf[14] = static_cast<std::uint8_t>(wnd >> 8);
      buf[15] = static_cast<std::uint8_t>(wnd);
      for (std::size_t i = 0; i < optlen; ++i) buf[20 + i] = r.u8();
      const std::size_t plen = r.u16() % 1401;
      std::memcpy(buf + hl, payload_src, plen);
      // A fuzzed data offset now and then (the framing stays valid: IP length is right).
      if ((op & 0x80) && r.more()) buf[12] = r.u8();
      feed(peer, buf, hl + plen);
      if (dseq >= 0 && kind <= 3) peer.seq = seq + static_cast<std::uint32_t>(plen) + ((flags & 0x03) ? 1 : 0);
    } else if (kind == 4) {
      const std::uint8_t what = r.u8();
      if (!peer.pcb) continue;
      switch (what % 7) {
        case 0: {
          const std::uint16_t n = static_cast<std::uint16_t>(r.u16() % 4000);
          static std::uint8_t out[4000];
          tcp_write(peer.pcb, out, n, TCP_WRITE_FLAG_COPY);
          tcp_output(peer.pcb);
          break;
        }
        case 1: tcp_recved(peer.pcb, r.u16()); break;
        case 2:
          tcp_shutdown(peer.pcb, what & 0x10, what & 0x20);
          if ((what & 0x30) == 0x30) peer.pcb = nullptr;  // both ways: that is a close, the block is detached
          break;
        case 3: {
          tcp_pcb* pcb = peer.pcb;
          peer.pcb = nullptr;
          tcp_arg(pcb, nullptr);
          tcp_close(pcb);
          break;
        }
        case 4: tcp_abort(peer.pcb); break;
        case 5: peer.refuse = !peer.refuse; break;
        case 6:
          if (tcp_process_refused_data(peer.pcb) == ERR_ABRT) peer.pcb = nullptr;
          break;
      }
    } else if (kind == 5) {
      const int ticks = 1 + r.u8() % 16;
      for (int t = 0; t < ticks; ++t) {
        now_ms += 250;
        sys_check_timeouts(stk());
      }
    }
  }
  lwip_init(stk());
  if (pbuf_live_count() != live) std::abort();
  return 0;
}
