// TCP output: building segments from the send queue and the block's state, and handing them to
// IP (RFC 9293 section 3.10.4 SEND processing, 3.8.6 windows and SWS avoidance, RFC 1122
// 4.2.3.4 Nagle, RFC 6298 timer rules, RFC 5681 / 6582 retransmissions).
//
// Data segments are sent from their queue buffers in place: the payload's checksum was summed
// when it was copied in, so sending adds only the header and pseudo-header. Segments without
// payload reuse one buffer. Never frees a block; never runs a callback.

#include <algorithm>
#include <cstring>

#include "core/stack/inet_chksum.h"
#include "core/stack/instance.h"
#include "core/stack/ip.h"
#include "core/stack/netif.h"
#include "core/stack/tcp/copy_sum.h"
#include "core/stack/tcp/tcp_priv.h"
#include "core/stack/wire/checksum.h"
#include "core/stack/wire/tcp.h"

namespace corvane::stack::tcp_internal {

namespace {

// Retransmission back-off as shift counts of the RTO, by retransmission number.
constexpr uint8_t kBackoff[] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};
// Persist back-off in slow ticks (500 ms), by probe number.
constexpr uint8_t kPersistBackoff[] = {3, 6, 12, 24, 48, 96, 120};

// The window field: the announced window in units of the shift, rounded down, and the edge kept
// is the one the peer sees. Rounding up instead would promise up to a unit beyond the buffer in
// every ACK, and while the window does not reopen each ACK would round up the last promise
// again: the edge would creep past the buffer by a unit per ACK, and the peer's data beyond
// the buffer would be dropped. Rounding down retracts the edge by less than a unit at most,
// which a sender must accept with scaled windows (RFC 7323 2.4); the bytes there still fit the
// buffer and are taken. A SYN's window is never scaled (RFC 7323 2.2).
uint16_t announce_window(tcp_pcb* pcb, bool syn) {
  update_rcv_ann_wnd(pcb);
  const uint8_t shift = syn ? 0 : pcb->rcv_scale;
  const auto field = static_cast<uint16_t>(std::min<uint32_t>(pcb->rcv_ann_wnd >> shift, 0xFFFF));
  pcb->rcv_ann_right_edge = pcb->rcv_nxt + (uint32_t{field} << shift);
  return field;
}

// Header plus pseudo-header plus the payload's partial sum, stored into the header.
void finish_checksum(std::byte* hdr, size_t hdr_len, uint16_t payload_len, uint16_t payload_sum, const ip_addr& src,
                     const ip_addr& dst) {
  wire::Checksum c;
  wire::add_pseudo_header(c, src.bytes(), dst.bytes(), IP_PROTO_TCP, static_cast<uint32_t>(hdr_len + payload_len));
  c.add(wire::bytes_view(hdr, hdr_len));
  c.add16(payload_sum);
  const uint16_t v = c.finish();
  hdr[wire::TCP_CHECKSUM_OFFSET] = std::byte(v >> 8);
  hdr[wire::TCP_CHECKSUM_OFFSET + 1] = std::byte(v & 0xFF);
}

// `payload`: the bytes the segment carries, which together with the options must stay within the
// peer's MSS (RFC 6691): SACK blocks that do not fit a full data segment are left to the ACKs.
wire::TcpRepr header_for(tcp_pcb* pcb, SeqNum seq, uint8_t flags, uint16_t payload = 0) {
  wire::TcpRepr r;
  r.src_port = pcb->local_port;
  r.dst_port = pcb->remote_port;
  r.seq = seq.value();
  r.flags = flags;
  if (flags & wire::TCP_ACK) {
    r.ack = pcb->rcv_nxt.value();
    pcb->flags &= ~(TF_ACK_DELAY | TF_ACK_NOW | TF_WND_UPDATE);
    pcb->ack_soon = false;
    // Every ACK sent while data waits beyond a gap reports it (RFC 2018 section 4).
    const size_t fit =
        payload + 12u > pcb->mss ? 0 : std::min<size_t>((pcb->mss - payload - 4u) / 8u, wire::TCP_MAX_SACK_BLOCKS);
    if ((pcb->flags & TF_SACK) && !pcb->ooseq.empty() && !(flags & wire::TCP_SYN) && fit > 0) {
      tcp::OooQueue::Block blocks[wire::TCP_MAX_SACK_BLOCKS];
      const size_t n = pcb->ooseq.sack_blocks(blocks, fit);
      for (size_t i = 0; i < n; ++i) r.sack[i] = {blocks[i].left.value(), blocks[i].right.value()};
      r.sack_blocks = static_cast<uint8_t>(n);
    }
  }
  r.window = (flags & wire::TCP_RST) ? 0 : announce_window(pcb, flags & wire::TCP_SYN);
  return r;
}

pbuf* control_buffer(TcpLayer& tl, size_t len) {
  if (tl.ctl == nullptr) {
    tl.ctl = pbuf_alloc(PBUF_IP, static_cast<uint16_t>(wire::TCP_MAX_HEADER_LEN), PBUF_RAM);
    if (tl.ctl == nullptr) return nullptr;
  }
  pbuf* p = tl.ctl;
  p->payload = p->storage + PBUF_IP;
  p->len = p->tot_len = static_cast<uint16_t>(len);
  return p;
}

// Sends a segment without payload.
err_t send_empty(TcpLayer& tl, const wire::TcpRepr& r, const ip_addr& src, const ip_addr& dst) {
  pbuf* p = control_buffer(tl, r.buffer_len());
  if (p == nullptr) return ERR_MEM;
  auto* hdr = static_cast<std::byte*>(p->payload);
  r.emit(wire::bytes_mut(hdr, r.buffer_len()));
  finish_checksum(hdr, r.buffer_len(), 0, 0, src, dst);
  return ip_output(tl.stack->interface(), p, src, dst, TCP_TTL, 0, IP_PROTO_TCP);
}

void arm_rto(tcp_pcb* pcb) {
  if (pcb->rto_deadline == 0) pcb->rto_deadline = make_deadline(pcb->layer->now, current_rto(pcb));
}

// Sends n bytes of `seg` from `off` (n == 0 only for a FIN-only use, which goes elsewhere).
err_t send_data(tcp_pcb* pcb, tcp_seg* seg, uint16_t off, uint16_t n, bool fin) {
  uint8_t flags = wire::TCP_ACK;
  if (seg->psh && off + n == seg->len) flags |= wire::TCP_PSH;
  if (fin) flags |= wire::TCP_FIN;
  const wire::TcpRepr r = header_for(pcb, seg->seq + off, flags, n);
  const size_t hl = r.buffer_len();
  if (off == 0 && n == seg->len && pbuf_add_header(seg->p, hl) == 0) {
    auto* hdr = static_cast<std::byte*>(seg->p->payload);
    r.emit(wire::bytes_mut(hdr, hl));
    finish_checksum(hdr, hl, n, seg->chksum, pcb->local_ip, pcb->remote_ip);
    const err_t err =
        ip_output(pcb->layer->stack->interface(), seg->p, pcb->local_ip, pcb->remote_ip, TCP_TTL, 0, IP_PROTO_TCP);
    pbuf_remove_header(seg->p, hl);
    return err;
  }
  // Part of a segment (small window, probe, partial ACK): a fresh copy.
  pbuf* q = pbuf_alloc(PBUF_TRANSPORT, static_cast<uint16_t>(hl + n), PBUF_RAM);
  if (q == nullptr) return ERR_MEM;
  auto* hdr = static_cast<std::byte*>(q->payload);
  const uint16_t sum = tcp::copy_and_sum(hdr + hl, static_cast<const std::byte*>(seg->p->payload) + off, n);
  r.emit(wire::bytes_mut(hdr, hl));
  finish_checksum(hdr, hl, n, sum, pcb->local_ip, pcb->remote_ip);
  const err_t err =
      ip_output(pcb->layer->stack->interface(), q, pcb->local_ip, pcb->remote_ip, TCP_TTL, 0, IP_PROTO_TCP);
  pbuf_free(q);
  return err;
}

// With TUN offload: `count` whole segments from `first` on (`total` payload bytes, every one
// but the last a full MSS) leave as one large segment, which the device cuts back into them. Its
// checksum field holds the pseudo-header sum only, for the device to complete in each piece.
err_t send_large(tcp_pcb* pcb, tcp_seg* first, uint16_t count, uint32_t total) {
  uint8_t flags = wire::TCP_ACK;
  tcp_seg* s = first;
  for (uint16_t i = 0; i < count; ++i, s = s->next) {
    if (s->psh) flags |= wire::TCP_PSH;  // the device keeps PSH on the last piece only
  }
  // The device copies this header into every piece, and each piece carries a full MSS: SACK
  // blocks must fit one of them, as for a single segment (so with a full MSS they go to the ACKs).
  const wire::TcpRepr r = header_for(pcb, first->seq, flags, pcb->mss);
  const size_t hl = r.buffer_len();
  pbuf* q = pbuf_alloc(PBUF_TRANSPORT, static_cast<uint16_t>(hl + total), PBUF_RAM);
  if (q == nullptr) return ERR_MEM;
  auto* hdr = static_cast<std::byte*>(q->payload);
  std::byte* at = hdr + hl;
  s = first;
  for (uint16_t i = 0; i < count; ++i, s = s->next) {
    std::memcpy(at, s->p->payload, s->len);
    at += s->len;
  }
  r.emit(wire::bytes_mut(hdr, hl));
  wire::Checksum c;
  wire::add_pseudo_header(c, pcb->local_ip.bytes(), pcb->remote_ip.bytes(), IP_PROTO_TCP,
                          static_cast<uint32_t>(hl + total));
  const uint16_t partial = c.folded();
  hdr[wire::TCP_CHECKSUM_OFFSET] = std::byte(partial >> 8);
  hdr[wire::TCP_CHECKSUM_OFFSET + 1] = std::byte(partial & 0xFF);
  q->gso_size = pcb->mss;
  const err_t err =
      ip_output(pcb->layer->stack->interface(), q, pcb->local_ip, pcb->remote_ip, TCP_TTL, 0, IP_PROTO_TCP);
  pbuf_free(q);
  return err;
}

// How many whole segments from `seg` on may leave together as one large segment now: those the
// loop in output() would send one after another, whole, as new data (each within the window,
// none the small last one that Nagle holds back, none carrying the FIN), up to what the interface
// takes in one packet. Retransmissions and window probes stay one MSS each. 1 without offload.
uint16_t large_run(const tcp_pcb* pcb, const tcp_seg* seg, int32_t room, SeqNum data_end, uint32_t* total) {
  *total = seg->len;
  const netif* n = pcb->layer->stack->interface();
  if (n == nullptr || n->gso_max == 0) return 1;
  const uint32_t headers = (pcb->local_ip.is_v6() ? 40u : 20u) + wire::TCP_MAX_HEADER_LEN;
  if (n->gso_max <= headers) return 1;
  // One buffer holds it, with the head-room for the headers.
  constexpr uint32_t kBufferMax = 0xFFFF - PBUF_TRANSPORT;
  const uint32_t limit = std::min({static_cast<uint32_t>(room), n->gso_max - headers, kBufferMax - headers});
  uint16_t count = 1;
  for (const tcp_seg* prev = seg; prev->next != nullptr; prev = prev->next, ++count) {
    const tcp_seg* s = prev->next;
    if (prev->len != pcb->mss || *total + s->len > limit) break;
    const bool last = s->next == nullptr;
    if (last && (pcb->flags & TF_FIN_QUEUED) && pcb->fin_seq == data_end) break;
    if (last && !(pcb->flags & TF_NODELAY) && s->len < pcb->mss) break;
    *total += s->len;
  }
  return count;
}

void note_sent(tcp_pcb* pcb, SeqNum end, bool new_data) {
  if (new_data && !(pcb->flags & TF_TIMING)) {
    pcb->flags |= TF_TIMING;
    pcb->rtseq = pcb->snd_nxt;
    pcb->rttest = pcb->layer->now;
  }
  pcb->snd_nxt = end;
  pcb->snd_max = tcp::seq_max(pcb->snd_max, end);
  arm_rto(pcb);
}

err_t send_synack(tcp_pcb* pcb) {
  wire::TcpRepr r = header_for(pcb, pcb->iss, wire::TCP_SYN | wire::TCP_ACK);
  // Our own MSS: what fits the interface.
  r.mss = effective_mss(*pcb->layer, pcb->local_ip.is_v6(), true, TCP_MSS_MAX);
  if (pcb->flags & TF_WND_SCALE) r.wscale = pcb->rcv_scale;
  r.sack_permitted = (pcb->flags & TF_SACK) != 0;
  const err_t err = send_empty(*pcb->layer, r, pcb->local_ip, pcb->remote_ip);
  pcb->snd_nxt = pcb->iss + 1;
  pcb->snd_max = tcp::seq_max(pcb->snd_max, pcb->snd_nxt);
  arm_rto(pcb);
  return err;
}

tcp_seg* segment_at(tcp_pcb* pcb, SeqNum s) {
  tcp_seg* seg = pcb->queue_hint && !(s < pcb->queue_hint->seq) ? pcb->queue_hint : pcb->queue;
  while (seg && seg->seq + seg->len <= s) seg = seg->next;
  pcb->queue_hint = seg;
  return seg;
}

}  // namespace

uint32_t current_rto(const tcp_pcb* pcb) {
  const uint8_t shift = pcb->nrtx == 0 ? 0 : kBackoff[std::min<size_t>(pcb->nrtx - 1, sizeof kBackoff - 1)];
  return pcb->rtt.backed_off_ms(shift);
}

uint16_t effective_mss(const TcpLayer& tl, bool v6, bool has_option, uint16_t announced) {
  uint16_t mss = TCP_DEFAULT_MSS;
  if (has_option) mss = (announced == 0 || announced > TCP_MSS_MAX) ? TCP_MSS_MAX : announced;
  const uint16_t mtu = tl.stack->nif.mtu ? tl.stack->nif.mtu : 1500;
  const uint16_t overhead = v6 ? 60 : 40;
  if (mtu > overhead) mss = std::min<uint16_t>(mss, static_cast<uint16_t>(mtu - overhead));
  return std::max<uint16_t>(mss, 64);
}

uint32_t update_rcv_ann_wnd(tcp_pcb* pcb) {
  const SeqNum new_edge = pcb->rcv_nxt + pcb->rcv_wnd;
  const uint32_t step = std::min<uint32_t>(pcb->rcv_buf / 2, pcb->mss);
  if (new_edge - (pcb->rcv_ann_right_edge + step) >= 0) {
    pcb->rcv_ann_wnd = pcb->rcv_wnd;
    return static_cast<uint32_t>(new_edge - pcb->rcv_ann_right_edge);
  }
  if (pcb->rcv_nxt > pcb->rcv_ann_right_edge) {
    pcb->rcv_ann_wnd = 0;
  } else {
    pcb->rcv_ann_wnd = static_cast<uint32_t>(pcb->rcv_ann_right_edge - pcb->rcv_nxt);
  }
  return 0;
}

err_t output(tcp_pcb* pcb) {
  if (pcb->flags & TF_DEAD) return ERR_OK;
  switch (pcb->state) {
    case CLOSED:
    case LISTEN:
    case TIME_WAIT:
    case SYN_SENT: return ERR_OK;
    case SYN_RCVD:
      if (pcb->snd_nxt == pcb->iss || (pcb->flags & TF_ACK_NOW)) return send_synack(pcb);
      return ERR_OK;
    default: break;
  }
  bool sent = false;
  err_t err = ERR_OK;
  const uint32_t wnd = std::min<uint32_t>(pcb->snd_wnd, pcb->cc.cwnd());
  const SeqNum data_end = pcb->snd_lbb;
  tcp_seg* seg = segment_at(pcb, pcb->snd_nxt);
  while (seg != nullptr) {
    const auto off = static_cast<uint16_t>(pcb->snd_nxt - seg->seq);
    uint16_t n = static_cast<uint16_t>(seg->len - off);
    const int32_t room = (pcb->snd_una + wnd) - pcb->snd_nxt;
    if (room <= 0) break;
    if (n > static_cast<uint32_t>(room)) {
      // The rest does not fit. Wait for ACKs when congestion is the limit; for the peer's
      // window send a part only when it is at least half the largest window it offered
      // (RFC 9293 3.8.6.2.1), else the persist timer takes over.
      if (pcb->cc.cwnd() < pcb->snd_wnd) break;
      if (static_cast<uint32_t>(room) < pcb->snd_wnd_max / 2u) break;
      n = static_cast<uint16_t>(room);
    }
    const bool last = seg->next == nullptr && off + n == seg->len;
    const bool fin = last && (pcb->flags & TF_FIN_QUEUED) && pcb->fin_seq == data_end;
    // Nagle (RFC 1122 4.2.3.4): hold a small last segment while data is unacknowledged.
    if (last && !fin && !(pcb->flags & TF_NODELAY) && seg->len < pcb->mss && pcb->snd_nxt != pcb->snd_una) break;
    const bool new_data = pcb->snd_nxt == pcb->snd_max;
    if (new_data && off == 0 && n == seg->len && !fin) {
      uint32_t total = 0;
      const uint16_t count = large_run(pcb, seg, room, data_end, &total);
      if (count > 1) {
        err = send_large(pcb, seg, count, total);
        if (err != ERR_OK) break;
        sent = true;
        note_sent(pcb, pcb->snd_nxt + total, true);
        for (uint16_t i = 0; i < count; ++i) seg = seg->next;
        continue;
      }
    }
    err = send_data(pcb, seg, off, n, fin);
    if (err != ERR_OK) break;
    sent = true;
    note_sent(pcb, pcb->snd_nxt + n + (fin ? 1u : 0u), new_data);
    if (off + n < seg->len) break;
    seg = seg->next;
  }
  // A FIN with no data before it left to send.
  if (err == ERR_OK && (pcb->flags & TF_FIN_QUEUED) && pcb->snd_nxt == pcb->fin_seq) {
    const wire::TcpRepr r = header_for(pcb, pcb->fin_seq, wire::TCP_FIN | wire::TCP_ACK);
    err = send_empty(*pcb->layer, r, pcb->local_ip, pcb->remote_ip);
    if (err == ERR_OK) {
      sent = true;
      note_sent(pcb, pcb->fin_seq + 1, false);
    }
  }
  if (!sent && (pcb->flags & (TF_ACK_NOW | TF_WND_UPDATE))) send_ack(pcb);
  // Data waits for a window that is closed (or too small) and nothing is in flight that would
  // bring a window update: probe it (RFC 9293 3.8.6.1).
  if (pcb->snd_nxt == pcb->snd_una && pcb->snd_nxt < data_end && pcb->persist_backoff == 0 &&
      pcb->cc.cwnd() >= pcb->snd_wnd) {
    pcb->rto_deadline = 0;
    pcb->persist_backoff = 1;
    pcb->persist_deadline = make_deadline(pcb->layer->now, kPersistBackoff[0] * TCP_SLOW_INTERVAL);
  }
  return err;
}

void send_ack(tcp_pcb* pcb) {
  const SeqNum seq = pcb->state == SYN_RCVD ? pcb->iss + 1 : pcb->snd_nxt;
  const wire::TcpRepr r = header_for(pcb, seq, wire::TCP_ACK);
  send_empty(*pcb->layer, r, pcb->local_ip, pcb->remote_ip);
}

void send_rst_for(const tcp_pcb* pcb) {
  send_rst(*pcb->layer, pcb->local_ip, pcb->remote_ip, pcb->local_port, pcb->remote_port, pcb->snd_nxt.value(),
           pcb->rcv_nxt.value(), true);
}

void send_rst(TcpLayer& tl, const ip_addr& src, const ip_addr& dst, uint16_t sport, uint16_t dport, uint32_t seq,
              uint32_t ack, bool with_ack) {
  wire::TcpRepr r;
  r.src_port = sport;
  r.dst_port = dport;
  r.seq = seq;
  r.ack = with_ack ? ack : 0;
  r.flags = static_cast<uint8_t>(wire::TCP_RST | (with_ack ? wire::TCP_ACK : 0));
  send_empty(tl, r, src, dst);
}

void send_tw_ack(TcpLayer& tl, const tcp_tw* tw) {
  wire::TcpRepr r;
  r.src_port = tw->local_port;
  r.dst_port = tw->remote_port;
  r.seq = tw->snd_nxt.value();
  r.ack = tw->rcv_nxt.value();
  r.flags = wire::TCP_ACK;
  r.window = static_cast<uint16_t>(std::min<uint32_t>(tw->rcv_wnd >> tw->rcv_scale, 0xFFFF));
  send_empty(tl, r, tw->local_ip, tw->remote_ip);
}

namespace {
bool challenge_allowed(const TcpLayer& tl, tcp_challenge_budget& b) {
  const auto second = static_cast<uint16_t>(tl.now / 1000);
  if (b.second != second) {
    b.second = second;
    b.sent = 0;
  }
  if (b.sent >= TCP_CHALLENGE_ACKS_PER_SEC) return false;
  ++b.sent;
  return true;
}
}  // namespace

void send_challenge_ack(tcp_pcb* pcb) {
  if (challenge_allowed(*pcb->layer, pcb->challenges)) send_ack(pcb);
}

void send_tw_challenge_ack(TcpLayer& tl, tcp_tw* tw) {
  if (challenge_allowed(tl, tw->challenges)) send_tw_ack(tl, tw);
}

void retransmit_first(tcp_pcb* pcb) {
  ++pcb->layer->fast_retransmits;
  pcb->flags &= ~TF_TIMING;  // Karn: no sample from a retransmitted segment
  if (pcb->state == SYN_RCVD) {
    pcb->snd_nxt = pcb->iss;
    send_synack(pcb);
    return;
  }
  tcp_seg* seg = segment_at(pcb, pcb->snd_una);
  if (seg != nullptr) {
    const auto off = static_cast<uint16_t>(pcb->snd_una - seg->seq);
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(seg->len - off, pcb->mss));
    const bool fin =
        seg->next == nullptr && off + n == seg->len && (pcb->flags & TF_FIN_QUEUED) && pcb->snd_max > pcb->fin_seq;
    send_data(pcb, seg, off, n, fin);
  } else if ((pcb->flags & TF_FIN_QUEUED) && pcb->snd_una == pcb->fin_seq) {
    const wire::TcpRepr r = header_for(pcb, pcb->fin_seq, wire::TCP_FIN | wire::TCP_ACK);
    send_empty(*pcb->layer, r, pcb->local_ip, pcb->remote_ip);
  }
}

void retransmit_timeout(tcp_pcb* pcb) {
  pcb->flags &= ~TF_TIMING;
  pcb->snd_nxt = pcb->snd_una;
  pcb->rto_deadline = 0;
  output(pcb);
  // A window that closed while data was in flight hands the connection to the persist timer:
  // the receiver answers probes, so retransmissions would only count towards a reset.
  if (pcb->persist_backoff == 0) arm_rto(pcb);
}

void zero_window_probe(tcp_pcb* pcb) {
  // With the window closed: one byte of the next unsent data, without moving SND.NXT; the peer
  // either takes it, and its ACK moves SND.UNA past it, or answers with its current window.
  // With a window open but too small for the sender's SWS rule this is the override time-out of
  // RFC 9293 3.8.6.2.1: send what fits.
  tcp_seg* seg = segment_at(pcb, pcb->snd_nxt);
  if (seg != nullptr) {
    const auto off = static_cast<uint16_t>(pcb->snd_nxt - seg->seq);
    const uint32_t fits = std::min<uint32_t>(pcb->snd_wnd, pcb->mss);
    const auto n = static_cast<uint16_t>(std::clamp<uint32_t>(fits, 1, seg->len - off));
    send_data(pcb, seg, off, n, false);
    pcb->snd_max = tcp::seq_max(pcb->snd_max, pcb->snd_nxt + n);
  } else {
    send_ack(pcb);
  }
  if (pcb->persist_probes < 0xFF) ++pcb->persist_probes;
  const size_t idx = std::min<size_t>(pcb->persist_backoff, sizeof kPersistBackoff - 1);
  pcb->persist_deadline = make_deadline(pcb->layer->now, kPersistBackoff[idx] * TCP_SLOW_INTERVAL);
  if (pcb->persist_backoff < sizeof kPersistBackoff) ++pcb->persist_backoff;
}

void free_queue(tcp_pcb* pcb) {
  for (tcp_seg* s = pcb->queue; s;) {
    tcp_seg* n = s->next;
    pbuf_free(s->p);
    delete s;
    s = n;
  }
  pcb->queue = pcb->queue_tail = pcb->queue_hint = nullptr;
  pcb->snd_queuelen = 0;
}

}  // namespace corvane::stack::tcp_internal
