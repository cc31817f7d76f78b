// TCP input: segment arrival (RFC 9293 section 3.10.7), for the listening block, the blocks in
// SYN-RECEIVED and the synchronized states, and TIME-WAIT records.
//
// A segment is matched against the active blocks by both addresses and ports, then against the
// TIME-WAIT records; otherwise the first listening block takes it whatever its destination.
// Received checksums are not verified: the packets come from the local host's own kernel.
// State changes happen first, callbacks (sent, receive, FIN) after, sending last.

#include <algorithm>
#include <cstring>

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
  uint16_t wnd;
  uint16_t len;  // payload bytes
  uint16_t segs;  // segments the packet stands for: more than one for a large one (TUN offload)
  bool has_mss;
  uint16_t mss;
  bool syn() const { return flags & wire::kTcpSyn; }
  bool fin() const { return flags & wire::kTcpFin; }
  bool rst() const { return flags & wire::kTcpRst; }
  bool ackf() const { return flags & wire::kTcpAck; }
  uint32_t seg_len() const { return len + (syn() ? 1u : 0u) + (fin() ? 1u : 0u); }
};

pbuf* trim_front(pbuf* p, uint16_t n) {
  if (!p || n == 0) return p;
  if (n >= p->tot_len) {
    pbuf_free(p);
    return nullptr;
  }
  return pbuf_free_header(p, n);
}

void free_if(pbuf* p) {
  if (p) pbuf_free(p);
}

uint32_t isn_for(const ip_addr& lip, uint16_t lport, const ip_addr& rip, uint16_t rport) {
  std::byte tuple[2 * 16 + 4];
  std::memcpy(tuple, lip.addr.data(), 16);
  std::memcpy(tuple + 16, rip.addr.data(), 16);
  tuple[32] = std::byte(lport >> 8);
  tuple[33] = std::byte(lport & 0xFF);
  tuple[34] = std::byte(rport >> 8);
  tuple[35] = std::byte(rport & 0xFF);
  return tcp::isn_generate(g.isn_key, tuple, uint64_t{g.now} * 1000);
}

// LISTEN (RFC 9293 3.10.7.2) for the one listening block that takes every destination.
void listen_input(const Segment& seg, const ip_input_info& info, uint16_t sport, uint16_t dport) {
  if (seg.rst()) return;
  if (seg.ackf()) {
    send_rst(info.dst, info.src, dport, sport, seg.ack.value(), 0, false);
    return;
  }
  if (!seg.syn()) return;
  tcp_pcb* listener = g.listeners;
  tcp_pcb* pcb = pcb_alloc();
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
  pcb->rcv_wnd = pcb->rcv_ann_wnd = TCP_WND;
  pcb->rcv_ann_right_edge = pcb->rcv_nxt + TCP_WND;
  pcb->iss = SeqNum(isn_for(pcb->local_ip, dport, pcb->remote_ip, sport));
  pcb->snd_una = pcb->snd_nxt = pcb->snd_max = pcb->iss;
  pcb->snd_lbb = pcb->iss + 1;
  pcb->snd_wnd = pcb->snd_wnd_max = seg.wnd;
  pcb->snd_wl1 = seg.seq;
  pcb->snd_wl2 = pcb->iss;
  pcb->snd_buf = TCP_SND_BUF;
  pcb->mss = effective_mss(info.dst.is_v6(), seg.has_mss, seg.mss);
  pcb->cc.init(pcb->mss, pcb->iss);
  pcb->last_activity = g.now;
  pcb_activate(pcb);
  half_open_add(pcb);
  output(pcb);  // SYN-ACK; data in the SYN is not taken (the peer sends it again)
}

// TIME-WAIT (RFC 9293 3.10.7.4) on the small record.
void time_wait_input(tcp_tw* tw, const Segment& seg, const ip_input_info& info, uint16_t sport, uint16_t dport) {
  if (seg.rst()) {
    // RFC 5961 3.2 as in the synchronized states: only the exact sequence number ends the wait
    // early; a guess inside the window earns a challenge ACK; anything else is ignored, so a
    // stray old reset cannot cut TIME-WAIT short (RFC 1337).
    if (seg.seq == tw->rcv_nxt) {
      tw_remove(tw);
    } else if (tw->rcv_wnd > 0 && tcp::seq_in_range(seg.seq, tw->rcv_nxt, tw->rcv_nxt + tw->rcv_wnd)) {
      send_tw_challenge_ack(tw);
    }
    return;
  }
  if (seg.syn() && !seg.ackf() && seg.seq > tw->rcv_nxt && g.listeners) {
    // A new incarnation (RFC 1122 4.2.2.13): the old record makes way.
    tw_remove(tw);
    listen_input(seg, info, sport, dport);
    return;
  }
  if (seg.syn()) {
    send_tw_challenge_ack(tw);  // RFC 5961 4.2
  } else if (seg.fin() || seg.len > 0) {
    if (seg.fin()) tw->deadline = make_deadline(g.now, 2 * TCP_MSL);  // restart 2 MSL
    send_tw_ack(tw);
  }
}

// Acknowledgement processing for the synchronized states (fifth step of 3.10.7.4). Returns the
// bytes of data newly acknowledged; false through `ok` when the segment is to be dropped.
uint32_t process_ack(tcp_pcb* pcb, const Segment& seg, bool* fin_acked, bool* drop) {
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
      pbuf_free(s->p);
      delete s;
      --pcb->snd_queuelen;
    }
    pcb->snd_buf = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{pcb->snd_buf} + data_acked, TCP_SND_BUF));
    pcb->snd_una = seg.ack;
    if (pcb->snd_nxt < pcb->snd_una) pcb->snd_nxt = pcb->snd_una;
    if ((pcb->flags & TF_TIMING) && seg.ack > pcb->rtseq) {
      pcb->rtt.sample(g.now - pcb->rttest);
      pcb->flags &= ~TF_TIMING;
    }
    pcb->nrtx = 0;
    pcb->dupacks = 0;
    const auto action = pcb->cc.on_ack(seg.ack, acked, flight);
    // RFC 6298 (5.2, 5.3): stop the timer when all is acknowledged, else restart it.
    pcb->rto_deadline = pcb->snd_una == pcb->snd_max ? 0 : make_deadline(g.now, current_rto(pcb));
    if (action == tcp::NewReno::Action::RetransmitFirst) retransmit_first(pcb);
  } else if (seg.ack == pcb->snd_una && seg.len == 0 && !seg.syn() && !seg.fin() && window_same &&
             pcb->snd_una != pcb->snd_max && seg.wnd != 0 && pcb->persist_backoff == 0) {
    // A duplicate ACK in the sense of RFC 5681 section 2. The answer to a window probe is not
    // one: it repeats SND.UNA because the window is closed, and a retransmission into a closed
    // window would only start a back-off that ends in a reset.
    const uint32_t flight = static_cast<uint32_t>(pcb->snd_max - pcb->snd_una);
    if (pcb->cc.on_dup_ack(pcb->snd_una, pcb->snd_max, flight) == tcp::NewReno::Action::RetransmitFirst) {
      retransmit_first(pcb);
      pcb->rto_deadline = make_deadline(g.now, current_rto(pcb));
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
      if (pcb->snd_una != pcb->snd_max) pcb->rto_deadline = make_deadline(g.now, current_rto(pcb));
    }
  }
  return data_acked;
}

// Everything after the listening block: SYN-RECEIVED and the synchronized states.
void pcb_input(tcp_pcb* pcb, Segment seg, pbuf* p) {
  pcb->last_activity = g.now;
  pcb->persist_probes = 0;
  // First: sequence number acceptability.
  const uint32_t slen = seg.seg_len();
  bool acceptable;
  if (slen == 0) {
    acceptable = pcb->rcv_wnd == 0 ? seg.seq == pcb->rcv_nxt
                                   : tcp::seq_in_range(seg.seq, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd);
  } else if (pcb->rcv_wnd == 0) {
    acceptable = false;
  } else {
    const SeqNum hi = pcb->rcv_nxt + pcb->rcv_wnd;
    acceptable = tcp::seq_in_range(seg.seq, pcb->rcv_nxt, hi) ||
                 tcp::seq_in_range(seg.seq + slen - 1, pcb->rcv_nxt, hi);
  }
  // With the window closed a segment at RCV.NXT still carries a usable ACK and window (RFC 9293
  // 3.10.7.4 asks to accept valid ACKs then); its text is trimmed away below.
  if (!acceptable && pcb->rcv_wnd == 0 && seg.seq == pcb->rcv_nxt && !seg.syn()) acceptable = true;
  if (!acceptable) {
    free_if(p);
    if (seg.rst()) return;
    pcb->flags |= TF_ACK_NOW;
    output(pcb);
    return;
  }
  // Second: RST (RFC 5961 3.2: exact match resets, other in-window ones get a challenge ACK).
  if (seg.rst()) {
    free_if(p);
    if (seg.seq == pcb->rcv_nxt) {
      pcb_kill(pcb, ERR_RST);
    } else {
      send_challenge_ack(pcb);
    }
    return;
  }
  // Fourth: a SYN in a synchronized state (RFC 5961 4.2: challenge ACK).
  if (seg.syn()) {
    free_if(p);
    if (pcb->state == SYN_RCVD && seg.seq == pcb->irs) {
      pcb->flags |= TF_ACK_NOW;  // our SYN-ACK was lost: send it again
      output(pcb);
    } else {
      send_challenge_ack(pcb);
    }
    return;
  }
  // Fifth: the ACK field.
  if (!seg.ackf()) {
    free_if(p);
    return;
  }
  if (pcb->state == SYN_RCVD) {
    if (!(seg.ack > pcb->snd_una && seg.ack <= pcb->snd_max)) {
      free_if(p);
      send_rst(pcb->local_ip, pcb->remote_ip, pcb->local_port, pcb->remote_port, seg.ack.value(), 0, false);
      return;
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
    if (pcb->flags & TF_DEAD) {
      free_if(p);
      return;
    }
    if (err != ERR_OK) {
      free_if(p);
      if (err != ERR_ABRT) {
        send_rst_for(pcb);
        pcb_kill(pcb, ERR_ABRT);
      }
      return;
    }
  }
  bool fin_acked = false;
  bool drop = false;
  const uint32_t data_acked = process_ack(pcb, seg, &fin_acked, &drop);
  if (drop) {
    free_if(p);
    output(pcb);
    return;
  }
  if (fin_acked) {
    switch (pcb->state) {
      case FIN_WAIT_1: pcb->state = FIN_WAIT_2; break;
      case CLOSING: pcb->state = TIME_WAIT; break;
      case LAST_ACK: pcb->state = CLOSED; break;
      default: break;
    }
  }

  // Seventh: segment text; eighth: FIN. Work out what is delivered before calling anyone.
  pbuf* deliver_p = nullptr;
  bool fin_in = false;
  const bool can_take_text = pcb->state == ESTABLISHED || pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2;
  if (seg.len > 0 && can_take_text && (pcb->flags & TF_RXCLOSED)) {
    // Data after the caller closed its receiving side is lost: reset (RFC 1122 4.2.2.13).
    free_if(p);
    send_rst_for(pcb);
    pcb_kill(pcb, ERR_ABRT);
    return;
  }
  if ((seg.len > 0 || seg.fin()) && !can_take_text) {
    // The peer's FIN came already: whatever it sends now is a retransmission.
    free_if(p);
    p = nullptr;
    pcb->flags |= TF_ACK_NOW;
  } else if (seg.len > 0 || seg.fin()) {
    // Trim what lies before RCV.NXT and beyond the window.
    if (seg.seq < pcb->rcv_nxt) {
      const auto cut = static_cast<uint16_t>(std::min<int32_t>(pcb->rcv_nxt - seg.seq, seg.len));
      p = trim_front(p, cut);
      seg.len = static_cast<uint16_t>(seg.len - cut);
      seg.seq = seg.seq + cut;
    }
    const SeqNum edge = pcb->rcv_nxt + pcb->rcv_wnd;
    if (seg.len > 0 && seg.seq + seg.len > edge) {
      const int32_t keep = edge - seg.seq;
      pcb->flags |= TF_ACK_NOW;  // tell the peer what the window really is
      if (keep <= 0) {
        free_if(p);
        p = nullptr;
        seg.len = 0;
      } else {
        pbuf_realloc(p, static_cast<uint16_t>(keep));
        seg.len = static_cast<uint16_t>(keep);
      }
      seg.flags &= ~wire::kTcpFin;
    }
    if (seg.seq == pcb->rcv_nxt) {
      bool filled_gap = false;
      if (seg.len > 0) {
        pcb->rcv_nxt += seg.len;
        pcb->rcv_wnd = static_cast<uint16_t>(pcb->rcv_wnd - seg.len);
        deliver_p = p;
        p = nullptr;
      }
      fin_in = seg.fin();
      if (!fin_in && !pcb->ooseq.empty()) {
        pbuf* q;
        uint16_t qlen;
        bool qfin;
        while (pcb->ooseq.pop(pcb->rcv_nxt, &q, &qlen, &qfin)) {
          filled_gap = true;
          qlen = std::min(qlen, pcb->rcv_wnd);
          pcb->rcv_nxt += qlen;
          pcb->rcv_wnd = static_cast<uint16_t>(pcb->rcv_wnd - qlen);
          if (q) {
            if (deliver_p) pbuf_cat(deliver_p, q); else deliver_p = q;
          }
          if (qfin) {
            fin_in = true;
            break;
          }
        }
      }
      if (fin_in) pcb->ooseq.clear();
      // Delayed ACK (RFC 1122 4.2.3.2, RFC 5681 4.2): every second segment at once, at once
      // when a gap was filled, else at the next fast tick. A pushed segment shorter than the MSS
      // ends a write of the peer's application: its TCP may hold the next small write back
      // until this ACK comes (Nagle), so a delay of up to a tick would stall it.
      const bool short_push = (seg.flags & wire::kTcpPsh) && seg.len < pcb->mss;
      // A large segment is its segments arriving together: two or more are acknowledged at once,
      // as they would have been one by one.
      if (filled_gap || short_push || seg.segs > 1 || !pcb->ooseq.empty() || (pcb->flags & TF_ACK_DELAY)) {
        pcb->flags |= TF_ACK_NOW;
      } else if (seg.len > 0) {
        pcb->flags |= TF_ACK_DELAY;
      }
    } else if (seg.seq > pcb->rcv_nxt && can_take_text) {
      pcb->ooseq.insert(seg.seq, p, seg.fin());
      p = nullptr;
      pcb->ooseq_touched = g.now;
      pcb->flags |= TF_ACK_NOW;
    } else {
      free_if(p);
      p = nullptr;
      pcb->flags |= TF_ACK_NOW;
    }
  }
  free_if(p);
  if (fin_in) {
    pcb->rcv_nxt += 1;
    pcb->flags |= TF_ACK_NOW;
    switch (pcb->state) {
      case ESTABLISHED: pcb->state = CLOSE_WAIT; break;
      case FIN_WAIT_1: pcb->state = fin_acked || pcb->snd_una > pcb->fin_seq ? TIME_WAIT : CLOSING; break;
      case FIN_WAIT_2: pcb->state = TIME_WAIT; break;
      default: break;
    }
  }

  // Callbacks: acknowledged data, received data, the peer's FIN.
  if (data_acked > 0 && pcb->sent && !(pcb->flags & TF_DETACHED)) {
    const err_t err = pcb->sent(pcb->callback_arg, pcb, static_cast<uint16_t>(std::min<uint32_t>(data_acked, 0xFFFF)));
    if ((pcb->flags & TF_DEAD) || err == ERR_ABRT) {
      free_if(deliver_p);
      return;
    }
  }
  if (deliver_p) {
    if (pcb->flags & TF_DETACHED) {
      pbuf_free(deliver_p);
    } else if (!deliver(pcb, deliver_p)) {
      return;
    }
  }
  if (fin_in && !deliver_fin(pcb)) return;

  // Last: send what is owed, then retire a block whose connection has ended.
  if (pcb->state == TIME_WAIT) {
    if (pcb->flags & (TF_ACK_NOW | TF_ACK_DELAY)) send_ack(pcb);
    pcb_enter_time_wait(pcb);
    return;
  }
  if (pcb->state == CLOSED) {
    pcb_kill(pcb, ERR_CLSD);
    return;
  }
  output(pcb);
}

}  // namespace

void tcp_input(pbuf* p, const ip_input_info& info) {
  TcpBusy busy;
  if (p == nullptr) return;
  auto view = wire::TcpView::check(pbuf_first_bytes(p));
  if (!view || info.dst_broadcast || info.dst_multicast) {
    pbuf_free(p);
    return;
  }
  Segment seg{};
  seg.seq = SeqNum(view->seq());
  seg.ack = SeqNum(view->ack());
  seg.flags = view->flags();
  seg.wnd = view->window();
  const uint16_t sport = view->src_port();
  const uint16_t dport = view->dst_port();
  if (seg.syn()) {
    if (auto m = view->mss()) {
      seg.has_mss = true;
      seg.mss = *m;
    }
  }
  const auto hl = static_cast<uint16_t>(view->header_len());
  seg.len = static_cast<uint16_t>(p->tot_len - hl);
  seg.segs = 1;
  if (p->gso_size != 0 && seg.len > p->gso_size) seg.segs = static_cast<uint16_t>((seg.len + p->gso_size - 1) / p->gso_size);
  if (seg.len == 0) {
    pbuf_free(p);
    p = nullptr;
  } else {
    pbuf_remove_header(p, hl);
  }

  const uint32_t h = tuple_hash(info.dst, dport, info.src, sport);
  if (tcp_pcb* pcb = g.table.find(h, info.dst, dport, info.src, sport)) {
    set_input_pcb(pcb);
    pcb_input(pcb, seg, p);
    set_input_pcb(nullptr);
    return;
  }
  if (tcp_tw* tw = g.tw_table.find(h, info.dst, dport, info.src, sport)) {
    free_if(p);
    time_wait_input(tw, seg, info, sport, dport);
    return;
  }
  free_if(p);
  if (g.listeners) {
    listen_input(seg, info, sport, dport);
  } else if (!seg.rst()) {
    // No listening block at all: every unmatched segment is refused.
    if (seg.ackf()) {
      send_rst(info.dst, info.src, dport, sport, seg.ack.value(), 0, false);
    } else {
      send_rst(info.dst, info.src, dport, sport, 0, (seg.seq + seg.seg_len()).value(), true);
    }
  }
}

}  // namespace corvane::stack
