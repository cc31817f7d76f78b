// TCP input: segment arrival (RFC 9293 section 3.10.7), for the listening block, the blocks in
// SYN-RECEIVED and the synchronized states, and TIME-WAIT records.
//
// A segment is matched against the active blocks by both addresses and ports, then against the
// TIME-WAIT records; otherwise the first listening block takes it whatever its destination.
// Received checksums are not verified: the packets come from the local host's own kernel.
// A segment for a block goes through the steps of RFC 9293 3.10.7.4 in order, one function each
// (sequence number, RST, SYN, ACK, URG, text, FIN); state changes happen first, callbacks (sent,
// receive, FIN) after, sending last. Received buffers are held by PbufPtr, so every early return
// frees what it has not handed on.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/stack/ip.h"
#include "core/stack/tcp/isn.h"
#include "core/stack/tcp/tcp_priv.h"
#include "core/stack/wire/tcp.h"

namespace corvane::stack {

using tcp::SeqNum;
using namespace tcp_internal;

namespace {

struct Segment {
  SeqNum seq;
  SeqNum ack;
  uint8_t flags;
  uint32_t wnd;   // as sent; scaled by the block's snd_scale except in a SYN (RFC 7323 2.2)
  uint16_t len;   // payload bytes
  uint16_t segs;  // segments the packet stands for: more than one for a large one (TUN offload)
  bool has_mss;
  uint16_t mss;
  std::optional<uint8_t> wscale;
  bool sack_permitted;
  std::array<wire::SackBlock, wire::TCP_MAX_SACK_BLOCKS> sack;  // the segment's SACK blocks
  uint8_t sack_blocks;
  bool syn() const { return flags & wire::TCP_SYN; }
  bool fin() const { return flags & wire::TCP_FIN; }
  bool rst() const { return flags & wire::TCP_RST; }
  bool ackf() const { return flags & wire::TCP_ACK; }
  uint32_t seg_len() const { return len + (syn() ? 1u : 0u) + (fin() ? 1u : 0u); }
};

uint32_t isn_for(const TcpLayer& tl, const ip_addr& lip, uint16_t lport, const ip_addr& rip, uint16_t rport) {
  std::byte tuple[2 * 16 + 4];
  std::memcpy(tuple, lip.addr.data(), 16);
  std::memcpy(tuple + 16, rip.addr.data(), 16);
  tuple[32] = std::byte(lport >> 8);
  tuple[33] = std::byte(lport & 0xFF);
  tuple[34] = std::byte(rport >> 8);
  tuple[35] = std::byte(rport & 0xFF);
  return tcp::isn_generate(tl.isn_key, tuple, uint64_t{tl.now} * 1000);
}

// LISTEN (RFC 9293 3.10.7.2) for the one listening block that takes every destination.
void listen_input(TcpLayer& tl, const Segment& seg, const ip_input_info& info, uint16_t sport, uint16_t dport) {
  if (seg.rst()) return;
  if (seg.ackf()) {
    send_rst(tl, info.dst, info.src, dport, sport, seg.ack.value(), 0, false);
    return;
  }
  if (!seg.syn()) return;
  tcp_pcb* listener = tl.listeners;
  tcp_pcb* pcb = pcb_alloc(tl);
  if (pcb == nullptr) {
    if (listener->accept) listener->accept(listener->callback_arg, nullptr, ERR_MEM);
    return;
  }
  pcb->local_ip = info.dst;
  pcb->local_port = dport;
  pcb->remote_ip = info.src;
  pcb->remote_port = sport;
  pcb->state = SYN_RCVD;
  pcb->callback_arg = listener->callback_arg;
  pcb->accept = listener->accept;
  pcb->irs = seg.seq;
  pcb->rcv_nxt = seg.seq + 1;
  // Window scaling only when the SYN offered it (RFC 7323 1.3) and the buffer needs it; our
  // shift is the smallest that lets the 16-bit field describe the whole buffer.
  if (seg.wscale && tl.rcv_buf_scaled > 0xFFFF) {
    pcb->flags |= TF_WND_SCALE;
    pcb->snd_scale = *seg.wscale;
    pcb->rcv_buf = tl.rcv_buf_scaled;
    pcb->snd_buf_max = TCP_SND_BUF_SCALED;
    pcb->snd_queuelen_max = TCP_SND_QUEUELEN_SCALED;
    while ((pcb->rcv_buf >> pcb->rcv_scale) > 0xFFFF) ++pcb->rcv_scale;
  } else {
    pcb->rcv_buf = seg.wscale ? tl.rcv_buf_scaled : TCP_WND;
    pcb->snd_buf_max = TCP_SND_BUF;
    pcb->snd_queuelen_max = TCP_SND_QUEUELEN;
  }
  // Receiving side of SACK (RFC 2018): our ACKs describe the out-of-order queue, so a sender
  // that loses several segments of a large window repairs them in one round trip instead of
  // one per round trip. Of what the peer reports to us only the count of newly reported
  // segments is used (duplicate ACKs); our retransmissions stay NewReno's.
  if (seg.sack_permitted) pcb->flags |= TF_SACK;
  // The SYN-ACK's window is never scaled: what it can say is all that is offered until the
  // handshake ends.
  pcb->rcv_wnd = pcb->rcv_buf;
  pcb->rcv_ann_wnd = std::min<uint32_t>(pcb->rcv_buf, 0xFFFF);
  pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
  pcb->iss = SeqNum(isn_for(tl, pcb->local_ip, dport, pcb->remote_ip, sport));
  pcb->snd_una = pcb->snd_nxt = pcb->snd_max = pcb->sack_high = pcb->iss;
  pcb->snd_lbb = pcb->iss + 1;
  pcb->snd_wnd = pcb->snd_wnd_max = seg.wnd;
  pcb->snd_wl1 = seg.seq;
  pcb->snd_wl2 = pcb->iss;
  pcb->snd_buf = pcb->snd_buf_max;
  pcb->mss = effective_mss(tl, info.dst.is_v6(), seg.has_mss, seg.mss);
  pcb->cc.init(pcb->mss, pcb->iss);
  pcb->last_activity = tl.now;
  pcb_activate(pcb);
  half_open_add(pcb);
  output(pcb);  // SYN-ACK; data in the SYN is not taken (the peer sends it again)
}

// TIME-WAIT (RFC 9293 3.10.7.4) on the small record.
void time_wait_input(TcpLayer& tl, tcp_tw* tw, const Segment& seg, const ip_input_info& info, uint16_t sport,
                     uint16_t dport) {
  if (seg.rst()) {
    // RFC 5961 3.2 as in the synchronized states: only the exact sequence number ends the wait
    // early; a guess inside the window earns a challenge ACK; anything else is ignored, so a
    // stray old reset cannot cut TIME-WAIT short (RFC 1337).
    if (seg.seq == tw->rcv_nxt) {
      tw_remove(tl, tw);
    } else if (tw->rcv_wnd > 0 && tcp::seq_in_range(seg.seq, tw->rcv_nxt, tw->rcv_nxt + tw->rcv_wnd)) {
      send_tw_challenge_ack(tl, tw);
    }
    return;
  }
  if (seg.syn() && !seg.ackf() && seg.seq > tw->rcv_nxt && tl.listeners) {
    // A new incarnation (RFC 1122 4.2.2.13): the old record makes way.
    tw_remove(tl, tw);
    listen_input(tl, seg, info, sport, dport);
    return;
  }
  if (seg.syn()) {
    send_tw_challenge_ack(tl, tw);  // RFC 5961 4.2
  } else if (seg.fin() || seg.len > 0) {
    if (seg.fin()) tw->deadline = make_deadline(tl.now, 2 * TCP_MSL);  // restart 2 MSL
    send_tw_ack(tl, tw);
  }
}

// Segments the peer's SACK blocks report above everything reported before (bytes rounded up to
// segments; 0 when nothing new); remembers the new highest edge. Blocks beyond what was sent,
// and D-SACK reports of old data (RFC 2883), are not news.
uint32_t sack_reports_more(tcp_pcb* pcb, const Segment& seg) {
  if (!(pcb->flags & TF_SACK)) return 0;
  const SeqNum old_high = pcb->sack_high;
  uint32_t bytes = 0;
  for (size_t i = 0; i < seg.sack_blocks; ++i) {
    const SeqNum left(seg.sack[i].left);
    const SeqNum right(seg.sack[i].right);
    if (right <= old_high || right > pcb->snd_max || !(left < right)) continue;
    bytes += static_cast<uint32_t>(right - tcp::seq_max(left, old_high));
    pcb->sack_high = tcp::seq_max(pcb->sack_high, right);
  }
  return (bytes + pcb->mss - 1) / pcb->mss;
}

// Acknowledgement processing for the synchronized states (fifth step of 3.10.7.4). Returns the
// bytes of data newly acknowledged; `drop` is set when the segment is to be dropped.
uint32_t process_ack(tcp_pcb* pcb, const Segment& seg, bool* fin_acked, bool* drop) {
  const TcpLayer& tl = *pcb->layer;
  *fin_acked = false;
  *drop = false;
  uint32_t data_acked = 0;
  // RFC 5961 5.2: acceptable is SND.UNA - MAX.SND.WND <= SEG.ACK <= SND.MAX. Anything else is
  // a blind guess or a stale segment: challenge it and drop the whole segment, text included.
  if (seg.ack > pcb->snd_max || seg.ack < pcb->snd_una - pcb->snd_wnd_max) {
    send_challenge_ack(pcb);
    *drop = true;
    return 0;
  }
  const bool window_same = seg.wnd == pcb->snd_wnd;
  const uint32_t sacked = seg.ack == pcb->snd_una ? sack_reports_more(pcb, seg) : 0;
  if (seg.ack > pcb->snd_una) {
    const uint32_t acked = static_cast<uint32_t>(seg.ack - pcb->snd_una);
    const uint32_t flight = static_cast<uint32_t>(pcb->snd_max - pcb->snd_una);
    data_acked = acked;
    if ((pcb->flags & TF_FIN_QUEUED) && seg.ack > pcb->fin_seq && pcb->snd_una <= pcb->fin_seq) {
      *fin_acked = true;
      --data_acked;
    }
    while (pcb->queue && pcb->queue->seq + pcb->queue->len <= seg.ack) {
      tcp_seg* s = pcb->queue;
      pcb->queue = s->next;
      if (!pcb->queue) pcb->queue_tail = nullptr;
      if (pcb->queue_hint == s) pcb->queue_hint = nullptr;
      pbuf_free(s->p);
      delete s;
      --pcb->snd_queuelen;
    }
    pcb->snd_buf = std::min<uint32_t>(pcb->snd_buf + data_acked, pcb->snd_buf_max);
    pcb->snd_una = seg.ack;
    if (pcb->snd_nxt < pcb->snd_una) pcb->snd_nxt = pcb->snd_una;
    if (pcb->sack_high < pcb->snd_una) pcb->sack_high = pcb->snd_una;
    if ((pcb->flags & TF_TIMING) && seg.ack > pcb->rtseq) {
      pcb->rtt.sample(tl.now - pcb->rttest);
      pcb->flags &= ~TF_TIMING;
    }
    pcb->nrtx = 0;
    pcb->dupacks = 0;
    const auto action = pcb->cc.on_ack(seg.ack, acked, flight);
    // RFC 6298 (5.2, 5.3): stop the timer when all is acknowledged, else restart it.
    pcb->rto_deadline = pcb->snd_una == pcb->snd_max ? 0 : make_deadline(tl.now, current_rto(pcb));
    if (action == tcp::NewReno::Action::RetransmitFirst) retransmit_first(pcb);
  } else if (seg.ack == pcb->snd_una && seg.len == 0 && !seg.syn() && !seg.fin() && (window_same || sacked > 0) &&
             pcb->snd_una != pcb->snd_max && seg.wnd != 0 && pcb->persist_backoff == 0) {
    // A duplicate ACK in the sense of RFC 5681 section 2, or, with SACK, one that reports data
    // beyond what earlier ACKs reported (RFC 6675 section 2), counted once per segment newly
    // reported: a Linux receiver grows its window with every ACK and sends one ACK for a whole
    // burst of out-of-order segments, so counting ACKs would rarely reach three and leave each
    // loss to the retransmission timer. The answer to a window probe is not one: it repeats
    // SND.UNA because the window is closed, and a retransmission into a closed window would
    // only start a back-off that ends in a reset.
    const uint32_t flight = static_cast<uint32_t>(pcb->snd_max - pcb->snd_una);
    bool retransmit = false;
    for (uint32_t i = 0; i < std::clamp<uint32_t>(sacked, 1, 255); ++i) {
      retransmit |= pcb->cc.on_dup_ack(pcb->snd_una, pcb->snd_max, flight) == tcp::NewReno::Action::RetransmitFirst;
    }
    if (retransmit) {
      retransmit_first(pcb);
      pcb->rto_deadline = make_deadline(tl.now, current_rto(pcb));
    }
  }
  // Window update (SND.WL1 / SND.WL2 rule).
  if (pcb->snd_wl1 < seg.seq || (pcb->snd_wl1 == seg.seq && pcb->snd_wl2 <= seg.ack)) {
    pcb->snd_wnd = seg.wnd;
    pcb->snd_wnd_max = std::max(pcb->snd_wnd_max, seg.wnd);
    pcb->snd_wl1 = seg.seq;
    pcb->snd_wl2 = seg.ack;
    if (pcb->snd_wnd > 0 && pcb->persist_backoff > 0) {
      pcb->persist_backoff = 0;
      pcb->persist_deadline = 0;
      // Data the probe carried may sit unacknowledged now: the timer watches it again.
      if (pcb->snd_una != pcb->snd_max) pcb->rto_deadline = make_deadline(tl.now, current_rto(pcb));
    }
  }
  return data_acked;
}

// What a segment that got past the checks leaves to do once the block's state has changed: the
// callbacks and the sending run only after every state change.
struct Arrival {
  uint32_t data_acked = 0;  // bytes of ours newly acknowledged
  bool fin_acked = false;   // our FIN among them
  // Text now in order, for the receive callback: more than one buffer chain when a filled gap
  // releases more than one chain can describe.
  PbufQueue text{false};
  bool fin = false;  // the peer's FIN is now in order
};

enum class Step { Next, Done };

// First: is the segment acceptable (the four cases of the receive window test)?
bool sequence_acceptable(const tcp_pcb* pcb, const Segment& seg) {
  const uint32_t slen = seg.seg_len();
  bool acceptable;
  if (slen == 0) {
    acceptable = pcb->rcv_wnd == 0 ? seg.seq == pcb->rcv_nxt
                                   : tcp::seq_in_range(seg.seq, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd);
  } else if (pcb->rcv_wnd == 0) {
    acceptable = false;
  } else {
    const SeqNum hi = pcb->rcv_nxt + pcb->rcv_wnd;
    acceptable =
        tcp::seq_in_range(seg.seq, pcb->rcv_nxt, hi) || tcp::seq_in_range(seg.seq + slen - 1, pcb->rcv_nxt, hi);
  }
  // With the window closed a segment at RCV.NXT still carries a usable ACK and window (RFC 9293
  // 3.10.7.4 asks to accept valid ACKs then); its text is trimmed away later.
  if (!acceptable && pcb->rcv_wnd == 0 && seg.seq == pcb->rcv_nxt && !seg.syn()) acceptable = true;
  return acceptable;
}

Step check_sequence(tcp_pcb* pcb, const Segment& seg) {
  if (sequence_acceptable(pcb, seg)) return Step::Next;
  // An unacceptable segment is answered with an ACK, unless it is a reset.
  if (!seg.rst()) {
    pcb->flags |= TF_ACK_NOW;
    output(pcb);
  }
  return Step::Done;
}

// Second: RST (RFC 5961 3.2: the exact sequence number resets, other in-window ones get a
// challenge ACK).
Step check_rst(tcp_pcb* pcb, const Segment& seg) {
  if (!seg.rst()) return Step::Next;
  if (seg.seq == pcb->rcv_nxt) {
    pcb_kill(pcb, ERR_RST);
  } else {
    send_challenge_ack(pcb);
  }
  return Step::Done;
}

// Fourth (there is no third: no security compartments): a SYN in a synchronized state gets a
// challenge ACK (RFC 5961 4.2); in SYN-RECEIVED the peer's SYN again means our SYN-ACK was lost.
Step check_syn(tcp_pcb* pcb, const Segment& seg) {
  if (!seg.syn()) return Step::Next;
  if (pcb->state == SYN_RCVD && seg.seq == pcb->irs) {
    pcb->flags |= TF_ACK_NOW;
    output(pcb);
  } else {
    send_challenge_ack(pcb);
  }
  return Step::Done;
}

// The final ACK of the handshake: the block is established and the caller accepts it.
Step complete_handshake(tcp_pcb* pcb, const Segment& seg) {
  if (!(seg.ack > pcb->snd_una && seg.ack <= pcb->snd_max)) {
    send_rst(*pcb->layer, pcb->local_ip, pcb->remote_ip, pcb->local_port, pcb->remote_port, seg.ack.value(), 0, false);
    return Step::Done;
  }
  pcb->state = ESTABLISHED;
  half_open_remove(pcb);
  pcb->snd_una = seg.ack;
  pcb->snd_wnd = seg.wnd;
  pcb->snd_wnd_max = std::max(pcb->snd_wnd_max, seg.wnd);
  pcb->snd_wl1 = seg.seq;
  pcb->snd_wl2 = seg.ack;
  pcb->nrtx = 0;
  pcb->rto_deadline = 0;
  pcb->flags &= ~TF_TIMING;
  tcp_accept_fn accept = pcb->accept;
  pcb->accept = nullptr;
  const err_t err = accept ? accept(pcb->callback_arg, pcb, ERR_OK) : static_cast<err_t>(ERR_VAL);
  if (pcb->flags & TF_DEAD) return Step::Done;
  if (err != ERR_OK) {
    if (err != ERR_ABRT) {
      send_rst_for(pcb);
      pcb_kill(pcb, ERR_ABRT);
    }
    return Step::Done;
  }
  return Step::Next;
}

// Fifth: the ACK field.
Step check_ack(tcp_pcb* pcb, const Segment& seg, Arrival& a) {
  if (!seg.ackf()) return Step::Done;
  if (pcb->state == SYN_RCVD && complete_handshake(pcb, seg) == Step::Done) return Step::Done;
  bool drop = false;
  a.data_acked = process_ack(pcb, seg, &a.fin_acked, &drop);
  if (drop) {
    output(pcb);
    return Step::Done;
  }
  if (a.fin_acked) {
    switch (pcb->state) {
      case FIN_WAIT_1: pcb->state = FIN_WAIT_2; break;
      case CLOSING: pcb->state = TIME_WAIT; break;
      case LAST_ACK: pcb->state = CLOSED; break;
      default: break;
    }
  }
  return Step::Next;
}

// Sixth: the urgent pointer. Urgent data is delivered in line with the rest of the text, as
// RFC 6093 asks of new implementations; the pointer itself changes nothing here.
void check_urg(const Segment&) {}

PbufPtr trim_front(PbufPtr p, uint16_t n) {
  if (!p || n == 0) return p;
  if (n >= p->tot_len) return nullptr;
  return PbufPtr(pbuf_free_header(p.release(), n));
}

// Delayed ACK (RFC 1122 4.2.3.2, RFC 5681 4.2): every second segment at once, at once when a
// gap was filled, else at the next fast tick. A pushed segment shorter than the MSS ends a write
// of the peer's application: its TCP may hold the next small write back until this ACK comes
// (Nagle), so a delay of up to a tick would stall it; it gets the short delay instead, in which
// a reply carries the ACK (at once without the hook). A large segment is its segments arriving
// together: two or more are acknowledged at once, as they would have been one by one.
void schedule_ack(tcp_pcb* pcb, const Segment& seg, bool filled_gap) {
  const bool short_push = (seg.flags & wire::TCP_PSH) && seg.len < pcb->mss;
  if (filled_gap || seg.segs > 1 || !pcb->ooseq.empty() || (pcb->flags & TF_ACK_DELAY) || pcb->ack_soon) {
    pcb->flags |= TF_ACK_NOW;
  } else if (short_push) {
    owe_ack_soon(pcb);
  } else if (seg.len > 0) {
    pcb->flags |= TF_ACK_DELAY;
  }
}

// Text at RCV.NXT: taken, and with it whatever the out-of-order queue now continues.
void take_in_order(tcp_pcb* pcb, const Segment& seg, PbufPtr p, Arrival& a) {
  bool filled_gap = false;
  if (seg.len > 0) {
    pcb->rcv_nxt += seg.len;
    pcb->rcv_wnd -= seg.len;
    a.text.append(p.release());
  }
  a.fin = seg.fin();
  if (!a.fin && !pcb->ooseq.empty()) {
    pbuf* q;
    uint16_t qlen;
    bool qfin;
    while (pcb->ooseq.pop(pcb->rcv_nxt, &q, &qlen, &qfin)) {
      filled_gap = true;
      qlen = static_cast<uint16_t>(std::min<uint32_t>(qlen, pcb->rcv_wnd));
      pcb->rcv_nxt += qlen;
      pcb->rcv_wnd -= qlen;
      if (q) a.text.append(q);
      if (qfin) {
        a.fin = true;
        break;
      }
    }
  }
  if (a.fin) pcb->ooseq.clear();
  schedule_ack(pcb, seg, filled_gap);
}

// Seventh: the segment text. Works out what is delivered without calling anyone yet.
Step process_text(tcp_pcb* pcb, Segment seg, PbufPtr p, Arrival& a) {
  const bool can_take_text = pcb->state == ESTABLISHED || pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2;
  if (seg.len > 0 && can_take_text && (pcb->flags & TF_RXCLOSED)) {
    // Data after the caller closed its receiving side is lost: reset (RFC 1122 4.2.2.13).
    send_rst_for(pcb);
    pcb_kill(pcb, ERR_ABRT);
    return Step::Done;
  }
  if (seg.len == 0 && !seg.fin()) return Step::Next;
  if (!can_take_text) {
    // The peer's FIN came already: whatever it sends now is a retransmission.
    pcb->flags |= TF_ACK_NOW;
    return Step::Next;
  }
  // Trim what lies before RCV.NXT and beyond the window.
  if (seg.seq < pcb->rcv_nxt) {
    const auto cut = static_cast<uint16_t>(std::min<int32_t>(pcb->rcv_nxt - seg.seq, seg.len));
    p = trim_front(std::move(p), cut);
    seg.len = static_cast<uint16_t>(seg.len - cut);
    seg.seq = seg.seq + cut;
  }
  const SeqNum edge = pcb->rcv_nxt + pcb->rcv_wnd;
  if (seg.len > 0 && seg.seq + seg.len > edge) {
    const int32_t keep = edge - seg.seq;
    pcb->flags |= TF_ACK_NOW;  // tell the peer what the window really is
    if (keep <= 0) {
      p.reset();
      seg.len = 0;
    } else {
      pbuf_realloc(p.get(), static_cast<uint16_t>(keep));
      seg.len = static_cast<uint16_t>(keep);
    }
    seg.flags &= ~wire::TCP_FIN;
  }
  if (seg.seq == pcb->rcv_nxt) {
    take_in_order(pcb, seg, std::move(p), a);
  } else if (seg.seq > pcb->rcv_nxt) {
    pcb->ooseq.insert(seg.seq, p.release(), seg.fin());
    pcb->ooseq_touched = pcb->layer->now;
    pcb->flags |= TF_ACK_NOW;
  } else {
    pcb->flags |= TF_ACK_NOW;
  }
  return Step::Next;
}

// Eighth: the FIN, once everything before it is in.
void process_fin(tcp_pcb* pcb, const Arrival& a) {
  if (!a.fin) return;
  pcb->rcv_nxt += 1;
  // In ESTABLISHED the caller's FIN, when it follows within the short delay, carries this ACK.
  // In the FIN states ours is out already: the peer waits for the ACK alone.
  if (pcb->state == ESTABLISHED && !(pcb->flags & TF_ACK_NOW)) {
    owe_ack_soon(pcb);
  } else {
    pcb->flags |= TF_ACK_NOW;
  }
  switch (pcb->state) {
    case ESTABLISHED: pcb->state = CLOSE_WAIT; break;
    case FIN_WAIT_1: pcb->state = a.fin_acked || pcb->snd_una > pcb->fin_seq ? TIME_WAIT : CLOSING; break;
    case FIN_WAIT_2: pcb->state = TIME_WAIT; break;
    default: break;
  }
}

// Callbacks (acknowledged data, received data, the peer's FIN), then what is owed is sent and a
// block whose connection has ended is retired.
void finish(tcp_pcb* pcb, Arrival& a) {
  // The sent callback counts in 16 bits; a scaled window acknowledges more at once.
  for (uint32_t left = a.data_acked; left > 0 && pcb->sent && !(pcb->flags & TF_DETACHED);) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(left, 0xFFFF));
    left -= n;
    const err_t err = pcb->sent(pcb->callback_arg, pcb, n);
    if ((pcb->flags & TF_DEAD) || err == ERR_ABRT) return;
  }
  while (pbuf* d = a.text.take()) {
    if (pcb->flags & TF_DETACHED) {
      pbuf_free(d);
    } else if (!deliver(pcb, d)) {
      return;
    }
  }
  if (a.fin && !deliver_fin(pcb)) return;

  if (pcb->state == TIME_WAIT) {
    if ((pcb->flags & (TF_ACK_NOW | TF_ACK_DELAY)) || pcb->ack_soon) send_ack(pcb);
    pcb_enter_time_wait(pcb);
    return;
  }
  if (pcb->state == CLOSED) {
    pcb_kill(pcb, ERR_CLSD);
    return;
  }
  output(pcb);
}

// Everything after the listening block: SYN-RECEIVED and the synchronized states, step by step
// as RFC 9293 3.10.7.4 orders them.
void pcb_input(tcp_pcb* pcb, const Segment& seg, PbufPtr p) {
  pcb->last_activity = pcb->layer->now;
  pcb->persist_probes = 0;
  if (check_sequence(pcb, seg) == Step::Done) return;
  if (check_rst(pcb, seg) == Step::Done) return;
  if (check_syn(pcb, seg) == Step::Done) return;
  Arrival a;
  if (check_ack(pcb, seg, a) == Step::Done) return;
  check_urg(seg);
  if (process_text(pcb, seg, std::move(p), a) == Step::Done) return;
  process_fin(pcb, a);
  finish(pcb, a);
}

}  // namespace

void tcp_input(pbuf* raw, const ip_input_info& info) {
  if (raw == nullptr) return;
  TcpLayer& tl = info.inp->stack->tcp();
  TcpBusy busy(tl);
  PbufPtr p(raw);
  wire::TcpRepr hdr;
  if (wire::TcpRepr::parse(pbuf_first_bytes(p.get()), hdr) != wire::WireError::Ok || info.dst_broadcast ||
      info.dst_multicast)
    return;
  Segment seg{};
  seg.seq = SeqNum(hdr.seq);
  seg.ack = SeqNum(hdr.ack);
  seg.flags = hdr.flags;
  seg.wnd = hdr.window;
  const uint16_t sport = hdr.src_port;
  const uint16_t dport = hdr.dst_port;
  if (seg.syn()) {
    if (hdr.mss) {
      seg.has_mss = true;
      seg.mss = *hdr.mss;
    }
    seg.wscale = hdr.wscale;
    seg.sack_permitted = hdr.sack_permitted;
  } else {
    seg.sack_blocks = hdr.sack_blocks;
    seg.sack = hdr.sack;
  }
  const uint16_t hl = hdr.header_len;
  seg.len = static_cast<uint16_t>(p->tot_len - hl);
  seg.segs = 1;
  if (p->gso_size != 0 && seg.len > p->gso_size)
    seg.segs = static_cast<uint16_t>((seg.len + p->gso_size - 1) / p->gso_size);
  if (seg.len == 0) {
    p.reset();
  } else {
    pbuf_remove_header(p.get(), hl);
  }

  const uint32_t h = tuple_hash(tl, info.dst, dport, info.src, sport);
  if (tcp_pcb* pcb = tl.table.find(h, info.dst, dport, info.src, sport)) {
    tl.input_pcb = pcb;
    if (!seg.syn()) seg.wnd <<= pcb->snd_scale;
    pcb_input(pcb, seg, std::move(p));
    tl.input_pcb = nullptr;
    return;
  }
  p.reset();  // neither TIME-WAIT nor the listening block takes text
  if (tcp_tw* tw = tl.tw_table.find(h, info.dst, dport, info.src, sport)) {
    time_wait_input(tl, tw, seg, info, sport, dport);
    return;
  }
  if (tl.listeners) {
    listen_input(tl, seg, info, sport, dport);
  } else if (!seg.rst()) {
    // No listening block at all: every unmatched segment is refused.
    if (seg.ackf()) {
      send_rst(tl, info.dst, info.src, dport, sport, seg.ack.value(), 0, false);
    } else {
      send_rst(tl, info.dst, info.src, dport, sport, 0, (seg.seq + seg.seg_len()).value(), true);
    }
  }
}

}  // namespace corvane::stack
