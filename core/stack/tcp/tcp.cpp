// TCP control blocks: allocation, the lookup table and lists, TIME-WAIT records, the timers and
// the caller-facing operations. Segment arrival is tcp_in.cpp, segment sending tcp_out.cpp.

#include "core/stack/tcp/tcp.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/stack/instance.h"
#include "core/stack/ip.h"
#include "core/stack/tcp/copy_sum.h"
#include "core/stack/tcp/tcp_priv.h"
#include "core/stack/timeouts.h"

namespace corvane::stack {

using tcp::SeqNum;
using namespace tcp_internal;

namespace tcp_internal {

namespace {

void reap(TcpLayer& tl) {
  while (tl.graveyard) {
    tcp_pcb* p = tl.graveyard;
    tl.graveyard = p->hash_next;
    if (p->ack_listed) std::erase(tl.acks_owed, p);
    delete p;
  }
}

// Every block the stack or the caller frees goes through here, so that a pointer held by a frame
// further up (input, timer walk, an API call made from a callback) stays valid until the
// outermost TCP entry returns.
void bury(tcp_pcb* pcb) {
  TcpLayer& tl = *pcb->layer;
  pcb->flags |= TF_DEAD;
  pcb->hash_next = tl.graveyard;
  tl.graveyard = pcb;
}

// Takes `pcb` out of the doubly linked list that starts at `head`; its own next/prev stay.
void unlink_from(tcp_pcb*& head, tcp_pcb* pcb) {
  if (pcb->prev)
    pcb->prev->next = pcb->next;
  else if (head == pcb)
    head = pcb->next;
  if (pcb->next) pcb->next->prev = pcb->prev;
}

// The block's own next/prev are left alone: a timer walk standing on it still finds its way.
void list_unlink(tcp_pcb* pcb) { unlink_from(pcb->layer->active, pcb); }

void tw_unlink(TcpLayer& tl, tcp_tw* tw) {
  tl.tw_table.remove(tw);
  if (tw->prev)
    tw->prev->next = tw->next;
  else
    tl.tw_oldest = tw->next;
  if (tw->next)
    tw->next->prev = tw->prev;
  else
    tl.tw_newest = tw->prev;
  --tl.tw_count;
}

uint64_t random64() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = reinterpret_cast<uintptr_t>(&v) ^ (uint64_t{sys_now()} << 32);
  }
  return v;
}

bool timer_tick(void*);

}  // namespace

TcpBusy::TcpBusy(TcpLayer& layer) : layer_(layer) {
  if (layer_.busy++ == 0) layer_.now = sys_now();
}
TcpBusy::~TcpBusy() {
  if (--layer_.busy == 0) reap(layer_);
}

uint32_t tuple_hash(const TcpLayer& tl, const ip_addr& lip, uint16_t lport, const ip_addr& rip, uint16_t rport) {
  uint64_t a, b, c, d;
  std::memcpy(&a, lip.addr.data(), 8);
  std::memcpy(&b, lip.addr.data() + 8, 8);
  std::memcpy(&c, rip.addr.data(), 8);
  std::memcpy(&d, rip.addr.data() + 8, 8);
  uint64_t h = tl.hash_key ^ (uint64_t{lport} << 16 | rport);
  for (uint64_t w : {a, b, c, d}) {
    h ^= w;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

tcp_pcb* pcb_alloc(TcpLayer& tl) {
  if (tl.fail_allocs > 0) {
    --tl.fail_allocs;
    return nullptr;
  }
  auto* pcb = new (std::nothrow) tcp_pcb();
  if (pcb) pcb->layer = &tl;
  return pcb;
}

void pcb_activate(tcp_pcb* pcb) {
  TcpLayer& tl = *pcb->layer;
  pcb->hash = tuple_hash(tl, pcb->local_ip, pcb->local_port, pcb->remote_ip, pcb->remote_port);
  tl.table.insert(pcb);
  pcb->prev = nullptr;
  pcb->next = tl.active;
  if (tl.active) tl.active->prev = pcb;
  tl.active = pcb;
  ++tl.active_count;
  timer_start(tl);
}

void half_open_add(tcp_pcb* pcb) {
  TcpLayer& tl = *pcb->layer;
  if (tl.half_open_count >= TCP_SYN_BACKLOG_MAX && tl.half_open_oldest) {
    // A SYN flood never gets an answer to its SYN-ACKs: the oldest half-open block is the one
    // least likely to complete. No reset: its source is most likely forged.
    ++tl.half_open_dropped;
    pcb_kill(tl.half_open_oldest, ERR_ABRT);
  }
  pcb->flags |= TF_HALF_OPEN;
  pcb->half_open_next = nullptr;
  pcb->half_open_prev = tl.half_open_newest;
  if (tl.half_open_newest)
    tl.half_open_newest->half_open_next = pcb;
  else
    tl.half_open_oldest = pcb;
  tl.half_open_newest = pcb;
  ++tl.half_open_count;
}

void half_open_remove(tcp_pcb* pcb) {
  if (!(pcb->flags & TF_HALF_OPEN)) return;
  TcpLayer& tl = *pcb->layer;
  pcb->flags &= ~TF_HALF_OPEN;
  if (pcb->half_open_prev)
    pcb->half_open_prev->half_open_next = pcb->half_open_next;
  else
    tl.half_open_oldest = pcb->half_open_next;
  if (pcb->half_open_next)
    pcb->half_open_next->half_open_prev = pcb->half_open_prev;
  else
    tl.half_open_newest = pcb->half_open_prev;
  pcb->half_open_next = pcb->half_open_prev = nullptr;
  --tl.half_open_count;
}

bool half_open_pressure(const TcpLayer& tl) { return tl.half_open_count > TCP_SYN_BACKLOG_MAX / 2; }

void owe_ack_soon(tcp_pcb* pcb) {
  TcpLayer& tl = *pcb->layer;
  if (tl.ack_timer == nullptr) {
    pcb->flags |= TF_ACK_NOW;
    return;
  }
  if (!pcb->ack_soon) pcb->ack_due = static_cast<uint16_t>(tl.now + TCP_ACK_SOON_MS);
  pcb->ack_soon = true;
  if (pcb->ack_listed) return;
  try {
    tl.acks_owed.push_back(pcb);
  } catch (const std::bad_alloc&) {
    pcb->ack_soon = false;
    pcb->flags |= TF_ACK_NOW;
    return;
  }
  pcb->ack_listed = true;
  if (tl.acks_owed.size() == 1) tl.ack_timer(tl.ack_timer_arg, TCP_ACK_SOON_MS);
}

void pcb_kill(tcp_pcb* pcb, err_t err) {
  if (pcb->flags & TF_DEAD) return;
  TcpLayer& tl = *pcb->layer;
  half_open_remove(pcb);
  pcb->flags |= TF_DEAD;
  tl.table.remove(pcb);
  list_unlink(pcb);
  --tl.active_count;
  pcb->state = CLOSED;
  free_queue(pcb);
  pcb->ooseq.clear();
  pcb->refused.clear();
  if (tl.input_pcb == pcb) tl.input_pcb = nullptr;
  bury(pcb);
  if (!(pcb->flags & TF_DETACHED) && pcb->errf) pcb->errf(pcb->callback_arg, err);
}

void pcb_enter_time_wait(tcp_pcb* pcb) {
  TcpLayer& tl = *pcb->layer;
  tcp_tw* tw = nullptr;
  if (tl.tw_count >= TCP_TIME_WAIT_MAX && tl.tw_oldest) {
    tw = tl.tw_oldest;  // memory stays bounded: the oldest record makes room
    tw_unlink(tl, tw);
  } else {
    tw = new (std::nothrow) tcp_tw();
  }
  if (tw) {
    tw->local_ip = pcb->local_ip;
    tw->remote_ip = pcb->remote_ip;
    tw->local_port = pcb->local_port;
    tw->remote_port = pcb->remote_port;
    tw->rcv_nxt = pcb->rcv_nxt;
    tw->snd_nxt = pcb->snd_nxt;
    tw->rcv_wnd = pcb->rcv_ann_wnd;
    tw->rcv_scale = pcb->rcv_scale;
    tw->deadline = make_deadline(tl.now, 2 * TCP_MSL);
    tw->hash = pcb->hash;
    tw->hash_next = nullptr;
    tw->next = nullptr;
    tw->prev = tl.tw_newest;
    if (tl.tw_newest)
      tl.tw_newest->next = tw;
    else
      tl.tw_oldest = tw;
    tl.tw_newest = tw;
    ++tl.tw_count;
    tl.tw_table.insert(tw);
  }
  // The caller still holds the block if it only shut sending: tell it the block is gone.
  pcb_kill(pcb, ERR_CLSD);
}

void tw_remove(TcpLayer& tl, tcp_tw* tw) {
  tw_unlink(tl, tw);
  delete tw;
}

void timer_start(TcpLayer& tl) {
  if (!tl.timer_running) {
    tl.timer_running = true;
    sys_cyclic_timeout(tl.stack->timers, TCP_TMR_INTERVAL, timer_tick, &tl);
  }
}

namespace {
// Runs the receive callback on p; a refusal queues p behind whatever the block keeps already.
bool offer(tcp_pcb* pcb, pbuf* p) {
  err_t err;
  if (pcb->recv) {
    err = pcb->recv(pcb->callback_arg, pcb, p, ERR_OK);
  } else {
    const uint16_t n = p->tot_len;
    pbuf_free(p);
    tcp_recved(pcb, n);
    err = ERR_OK;
  }
  if ((pcb->flags & TF_DEAD) || err == ERR_ABRT) return false;
  if (err != ERR_OK) {
    if (pcb->flags & TF_RXCLOSED) {
      pbuf_free(p);  // nobody will read it any more
    } else {
      pcb->refused.append(p);
    }
  }
  return true;
}
}  // namespace

bool deliver(tcp_pcb* pcb, pbuf* p) {
  if (!pcb->refused.empty()) {
    pcb->refused.append(p);  // keep the order behind what waits already
    return true;
  }
  return offer(pcb, p);
}

bool deliver_fin(tcp_pcb* pcb) {
  if (!pcb->refused.empty()) {
    pcb->flags |= TF_FIN_REFUSED;
    return true;
  }
  pcb->flags &= ~TF_FIN_REFUSED;
  if (pcb->flags & TF_DETACHED) return true;
  err_t err;
  if (pcb->recv) {
    err = pcb->recv(pcb->callback_arg, pcb, nullptr, ERR_OK);
  } else {
    err = tcp_close(pcb);
  }
  if ((pcb->flags & TF_DEAD) || err == ERR_ABRT) return false;
  if (err != ERR_OK) pcb->flags |= TF_FIN_REFUSED;
  return true;
}

namespace {

err_t process_refused(tcp_pcb* pcb) {
  if (!pcb->refused.empty()) {
    PbufQueue pending = std::move(pcb->refused);
    while (pbuf* p = pending.take()) {
      if (!pcb->refused.empty()) {
        pcb->refused.append(p);  // refused again: the rest stays behind it
      } else if (!offer(pcb, p)) {
        return ERR_ABRT;
      }
    }
    if (!pcb->refused.empty()) return ERR_INPROGRESS;
  }
  if (pcb->flags & TF_FIN_REFUSED) {
    if (!deliver_fin(pcb)) return ERR_ABRT;
    if (pcb->flags & TF_FIN_REFUSED) return ERR_INPROGRESS;
  }
  return ERR_OK;
}

void handle_rto(tcp_pcb* pcb) {
  pcb->rto_deadline = 0;
  if (pcb->snd_una == pcb->snd_max) return;
  ++pcb->nrtx;
  const uint8_t limit = pcb->state == SYN_RCVD ? TCP_SYNMAXRTX : TCP_MAXRTX;
  if (pcb->nrtx > limit) {
    send_rst_for(pcb);
    pcb_kill(pcb, ERR_ABRT);
    return;
  }
  ++pcb->layer->timeouts;
  pcb->cc.on_timeout(pcb->snd_max, static_cast<uint32_t>(pcb->snd_max - pcb->snd_una));
  pcb->flags &= ~TF_INFR;
  retransmit_timeout(pcb);
}

void fast_tick(tcp_pcb* pcb) {
  if ((!pcb->refused.empty() || (pcb->flags & TF_FIN_REFUSED)) && process_refused(pcb) == ERR_ABRT) return;
  if (pcb->flags & TF_DEAD) return;
  if ((pcb->flags & TF_ACK_DELAY) || pcb->ack_soon) send_ack(pcb);
  if (deadline_passed(pcb->rto_deadline, pcb->layer->now)) handle_rto(pcb);
}

void slow_tick(tcp_pcb* pcb) {
  const TcpLayer& tl = *pcb->layer;
  const uint32_t idle = tl.now - pcb->last_activity;
  bool expire = false;
  switch (pcb->state) {
    case SYN_RCVD:
      expire = idle >= (half_open_pressure(tl) ? TCP_SYN_RCVD_PRESSURE_TIMEOUT : TCP_SYN_RCVD_TIMEOUT);
      break;
    case FIN_WAIT_2: expire = (pcb->flags & TF_RXCLOSED) && idle >= TCP_FIN_WAIT_TIMEOUT; break;
    case LAST_ACK: expire = idle >= 2 * TCP_MSL; break;
    default: break;
  }
  if (expire) {
    pcb_kill(pcb, ERR_ABRT);
    return;
  }
  if (pcb->persist_backoff > 0 && deadline_passed(pcb->persist_deadline, tl.now)) {
    // A receiver that answers probes keeps the connection however long its window stays shut
    // (RFC 9293 3.8.6.1); one that has gone silent for as many probes as a segment gets
    // retransmissions is given up like a lost segment.
    if (pcb->persist_probes >= TCP_MAXRTX) {
      send_rst_for(pcb);
      pcb_kill(pcb, ERR_ABRT);
      return;
    }
    zero_window_probe(pcb);
  }
  if (!pcb->ooseq.empty() && tl.now - pcb->ooseq_touched >= TCP_OOSEQ_TIMEOUT_RTOS * pcb->rtt.rto_ms()) {
    pcb->ooseq.clear();
  }
  if (pcb->poll && pcb->pollinterval && !(pcb->flags & TF_DETACHED)) {
    if (++pcb->polltmr >= pcb->pollinterval) {
      pcb->polltmr = 0;
      const err_t err = pcb->poll(pcb->callback_arg, pcb);
      if ((pcb->flags & TF_DEAD) || err == ERR_ABRT) return;
      output(pcb);
    }
  }
}

bool timer_tick(void* arg) {
  TcpLayer& tl = *static_cast<TcpLayer*>(arg);
  tcp_tmr(tl);
  if (tl.active_count == 0 && tl.tw_count == 0) {
    tl.timer_running = false;
    return false;
  }
  return true;
}

}  // namespace
}  // namespace tcp_internal

TcpLayer::~TcpLayer() { tcp_reset_all(*this); }

void TcpLayerDeleter::operator()(TcpLayer* layer) const { delete layer; }

TcpLayerPtr tcp_layer_new(Stack& s) { return TcpLayerPtr(new TcpLayer(s)); }

void tcp_free_one_ooseq(TcpLayer& tl) {
  for (tcp_pcb* p = tl.active; p; p = p->next) {
    if (!p->ooseq.empty()) {
      p->ooseq.clear();
      return;
    }
  }
}

const char* tcp_debug_state_str(tcp_state s) {
  static const char* const names[] = {"CLOSED",     "LISTEN",     "SYN_SENT", "SYN_RCVD", "ESTABLISHED", "FIN_WAIT_1",
                                      "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK", "TIME_WAIT"};
  return s <= TIME_WAIT ? names[s] : "?";
}

void tcp_layer_init(TcpLayer& tl) {
  tcp_reset_all(tl);
  tl.isn_key = {random64(), random64()};
  tl.hash_key = random64();
  ip_set_transport_input(*tl.stack, IP_PROTO_TCP, tcp_input);
}

void tcp_tmr(TcpLayer& tl) {
  TcpBusy busy(tl);
  const bool slow = (++tl.tick & 1) == 0;
  for (tcp_pcb* pcb = tl.active; pcb;) {
    tcp_pcb* next = pcb->next;
    if (!(pcb->flags & TF_DEAD)) fast_tick(pcb);
    if (slow && !(pcb->flags & TF_DEAD)) slow_tick(pcb);
    pcb = next;
  }
  if (slow) {
    while (tl.tw_oldest && deadline_passed(tl.tw_oldest->deadline, tl.now)) {
      tcp_tw* tw = tl.tw_oldest;
      tw_unlink(tl, tw);
      delete tw;
    }
  }
}

// ---- caller-facing operations ----

tcp_pcb* tcp_new(TcpLayer& tl) { return tcp_new_ip_type(tl, IPADDR_TYPE_ANY); }

tcp_pcb* tcp_new_ip_type(TcpLayer& tl, std::uint8_t type) {
  tcp_pcb* pcb = pcb_alloc(tl);
  if (!pcb) return nullptr;
  pcb->local_ip.type = type;
  pcb->state = CLOSED;
  pcb->flags |= TF_UNBOUND;
  pcb->next = tl.unbound;
  if (tl.unbound) tl.unbound->prev = pcb;
  tl.unbound = pcb;
  return pcb;
}

namespace {
void unbound_unlink(tcp_pcb* pcb) {
  unlink_from(pcb->layer->unbound, pcb);
  pcb->next = pcb->prev = nullptr;
  pcb->flags &= ~TF_UNBOUND;
}
void listener_unlink(tcp_pcb* pcb) {
  TcpLayer& tl = *pcb->layer;
  for (tcp_pcb** pp = &tl.listeners; *pp; pp = &(*pp)->next) {
    if (*pp == pcb) {
      *pp = pcb->next;
      --tl.listen_count;
      return;
    }
  }
}
}  // namespace

void memp_free(memp_t, void* mem) {
  auto* pcb = static_cast<tcp_pcb*>(mem);
  // A block with a connection is the stack's to free (tcp_close, tcp_abort).
  if (!pcb || (pcb->flags & TF_DEAD) || !(pcb->state == LISTEN || (pcb->flags & TF_UNBOUND))) return;
  TcpBusy busy(*pcb->layer);
  if (pcb->state == LISTEN)
    listener_unlink(pcb);
  else
    unbound_unlink(pcb);
  bury(pcb);
}

err_t tcp_bind(tcp_pcb* pcb, const ip_addr* ipaddr, std::uint16_t port) {
  if (!pcb || !(pcb->flags & TF_UNBOUND)) return ERR_VAL;
  const TcpLayer& tl = *pcb->layer;
  const ip_addr addr = ipaddr ? *ipaddr : IP_ADDR_ANY;
  if (port == 0) port = static_cast<uint16_t>(49152 + tcp_internal::random64() % (65536 - 49152));
  for (tcp_pcb* l = tl.listeners; l; l = l->next) {
    if (l->local_port == port && (l->local_ip == addr || l->local_ip.is_any() || addr.is_any())) return ERR_USE;
  }
  pcb->local_ip = addr;
  pcb->local_port = port;
  return ERR_OK;
}

tcp_pcb* tcp_listen_with_backlog(tcp_pcb* pcb, std::uint8_t) {
  if (!pcb || !(pcb->flags & TF_UNBOUND)) return nullptr;
  TcpLayer& tl = *pcb->layer;
  unbound_unlink(pcb);
  pcb->state = LISTEN;
  pcb->next = nullptr;
  tcp_pcb** pp = &tl.listeners;
  while (*pp) pp = &(*pp)->next;
  *pp = pcb;
  ++tl.listen_count;
  return pcb;
}
tcp_pcb* tcp_listen(tcp_pcb* pcb) { return tcp_listen_with_backlog(pcb, 255); }

void tcp_arg(tcp_pcb* pcb, void* arg) {
  if (pcb) pcb->callback_arg = arg;
}
void tcp_accept(tcp_pcb* pcb, tcp_accept_fn accept) {
  if (pcb) pcb->accept = accept;
}
void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv) {
  if (pcb) pcb->recv = recv;
}
void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent) {
  if (pcb) pcb->sent = sent;
}
void tcp_err(tcp_pcb* pcb, tcp_err_fn err) {
  if (pcb) pcb->errf = err;
}
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, std::uint8_t interval) {
  if (!pcb) return;
  pcb->poll = poll;
  pcb->pollinterval = interval;
  pcb->polltmr = 0;
}
namespace {
// Bytes the last queued segment still takes: the free end of its buffer, up to one MSS.
uint16_t tail_room(const tcp_pcb* pcb) {
  const tcp_seg* tail = pcb->queue_tail;
  if (!tail || tail->len >= pcb->mss) return 0;
  const pbuf* p = tail->p;
  const auto* end = static_cast<const unsigned char*>(p->payload) + p->len;
  return static_cast<uint16_t>(
      std::min<size_t>(static_cast<size_t>((p->storage + p->capacity) - end), size_t(pcb->mss - tail->len)));
}
}  // namespace

void tcp_nagle_disable(tcp_pcb* pcb) { pcb->flags |= TF_NODELAY; }
void tcp_nagle_enable(tcp_pcb* pcb) { pcb->flags &= ~TF_NODELAY; }
std::uint16_t tcp_sndbuf(const tcp_pcb* pcb) {
  // With a small MSS the segment limit binds before the byte limit: what fits the segments left
  // plus the free end of the last one, so that a write of this size is never refused.
  if (pcb->mss == 0) return static_cast<uint16_t>(std::min<uint32_t>(pcb->snd_buf, 0xFFFF));
  const uint32_t segs_left = pcb->snd_queuelen_max - std::min(pcb->snd_queuelen, pcb->snd_queuelen_max);
  const uint32_t room = segs_left * pcb->mss + tail_room(pcb);
  return static_cast<uint16_t>(std::min<uint32_t>({pcb->snd_buf, room, 0xFFFF}));
}
std::uint16_t tcp_mss(const tcp_pcb* pcb) { return pcb->mss; }
tcp_state tcp_get_state(const tcp_pcb* pcb) { return pcb->state; }

err_t tcp_write(tcp_pcb* pcb, const void* data, std::uint16_t len, std::uint8_t apiflags) {
  if (!pcb || (pcb->flags & TF_DEAD)) return ERR_CONN;
  if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_RCVD) return ERR_CONN;
  if (pcb->flags & TF_FIN_QUEUED) return ERR_CONN;
  if (len == 0) return ERR_OK;
  if (data == nullptr) return ERR_ARG;
  if (len > pcb->snd_buf) return ERR_MEM;
  TcpLayer& tl = *pcb->layer;
  TcpBusy busy(tl);
  const auto* src = static_cast<const unsigned char*>(data);
  uint16_t left = len;

  tcp_seg* tail = pcb->queue_tail;
  const uint16_t tail_fill = std::min(tail_room(pcb), left);
  // Allocate every new segment before touching the queue, so a failure changes nothing.
  const uint16_t rest = static_cast<uint16_t>(left - tail_fill);
  const uint16_t nsegs = static_cast<uint16_t>((rest + pcb->mss - 1) / pcb->mss);
  if (pcb->snd_queuelen + nsegs > pcb->snd_queuelen_max) return ERR_MEM;
  tcp_seg* first = nullptr;
  tcp_seg** link = &first;
  for (uint16_t i = 0; i < nsegs; ++i) {
    auto* seg = new (std::nothrow) tcp_seg{};
    pbuf* p = seg ? pbuf_alloc(PBUF_TRANSPORT, pcb->mss, PBUF_RAM) : nullptr;
    if (!p) {
      delete seg;
      for (tcp_seg* s = first; s;) {
        tcp_seg* n = s->next;
        pbuf_free(s->p);
        delete s;
        s = n;
      }
      return ERR_MEM;
    }
    seg->p = p;
    *link = seg;
    link = &seg->next;
  }

  if (tail_fill) {
    pbuf* p = tail->p;
    const uint16_t part = tcp::copy_and_sum(static_cast<unsigned char*>(p->payload) + p->len, src, tail_fill);
    tail->chksum = tcp::sum_combine(tail->chksum, part, tail->len);
    tail->len = static_cast<uint16_t>(tail->len + tail_fill);
    p->len = p->tot_len = tail->len;
    src += tail_fill;
    left = static_cast<uint16_t>(left - tail_fill);
    tail->psh = false;
  }
  SeqNum seq = pcb->snd_lbb + tail_fill;
  for (tcp_seg* seg = first; seg; seg = seg->next) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(left, pcb->mss));
    seg->chksum = tcp::copy_and_sum(seg->p->payload, src, n);
    seg->len = n;
    seg->p->len = seg->p->tot_len = n;
    seg->seq = seq;
    seq += n;
    src += n;
    left = static_cast<uint16_t>(left - n);
  }
  if (first) {
    if (pcb->queue_tail)
      pcb->queue_tail->next = first;
    else
      pcb->queue = first;
    tcp_seg* last = first;
    while (last->next) last = last->next;
    pcb->queue_tail = last;
  }
  if (pcb->queue_tail && !(apiflags & TCP_WRITE_FLAG_MORE)) pcb->queue_tail->psh = true;
  pcb->snd_lbb += len;
  pcb->snd_buf -= len;
  pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen + nsegs);
  return ERR_OK;
}

err_t tcp_output(tcp_pcb* pcb) {
  if (!pcb || (pcb->flags & TF_DEAD)) return ERR_CONN;
  TcpLayer& tl = *pcb->layer;
  if (pcb == tl.input_pcb) return ERR_OK;  // input sends once it has finished with the segment
  TcpBusy busy(tl);
  return output(pcb);
}

void tcp_set_recv_buffer(TcpLayer& layer, std::uint32_t bytes) {
  layer.rcv_buf_scaled = std::clamp<std::uint32_t>(bytes, TCP_WND, TCP_RCV_BUF_MAX);
}
std::uint32_t tcp_recv_buffer(const TcpLayer& layer) { return layer.rcv_buf_scaled; }

void tcp_set_ack_timer(TcpLayer& layer, tcp_ack_timer_fn fn, void* arg) {
  layer.ack_timer = fn;
  layer.ack_timer_arg = arg;
}

void tcp_send_owed_acks(TcpLayer& tl) {
  TcpBusy busy(tl);
  const auto now = static_cast<uint16_t>(tl.now);
  // Sending runs no callback, so nothing joins or leaves the list meanwhile. The blocks whose ACK
  // left already, or is not due yet, are kept or dropped in one pass.
  int32_t next = -1;  // ms until the earliest ACK still owed
  size_t kept = 0;
  for (tcp_pcb* pcb : tl.acks_owed) {
    const bool owed = pcb->ack_soon && !(pcb->flags & TF_DEAD) && pcb->state != CLOSED;
    const auto left = static_cast<int16_t>(pcb->ack_due - now);
    if (owed && left > 0) {
      tl.acks_owed[kept++] = pcb;
      if (next < 0 || left < next) next = left;
      continue;
    }
    pcb->ack_listed = false;
    if (owed) send_ack(pcb);
  }
  tl.acks_owed.resize(kept);
  if (next > 0 && tl.ack_timer != nullptr) tl.ack_timer(tl.ack_timer_arg, static_cast<uint32_t>(next));
}

void tcp_recved(tcp_pcb* pcb, std::uint32_t len) {
  if (!pcb || (pcb->flags & TF_DEAD) || pcb->state == LISTEN) return;
  TcpLayer& tl = *pcb->layer;
  TcpBusy busy(tl);
  pcb->rcv_wnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{pcb->rcv_wnd} + len, pcb->rcv_buf));
  const uint32_t opened = update_rcv_ann_wnd(pcb);
  // Tell the peer promptly once the window has opened by enough to matter, and always when it
  // had been announced closed (otherwise the peer sits in persist back-off).
  const int32_t seen = pcb->rcv_ann_right_edge - pcb->rcv_nxt;  // what the peer may still send
  const bool was_closed = seen <= 0 && opened > 0;
  // An ACK owed within the short delay carries the new window too, unless the peer is held by
  // the window it has now (less than a segment left): the first read of a connection whose
  // handshake could announce only an unscaled window opens it without a segment of its own.
  if (pcb->ack_soon && seen >= static_cast<int32_t>(pcb->mss)) return;
  if (opened >= TCP_WND_UPDATE_THRESHOLD || was_closed) {
    pcb->flags |= TF_WND_UPDATE;
    if (pcb != tl.input_pcb) output(pcb);
  }
}

namespace {
void queue_fin(tcp_pcb* pcb) {
  pcb->flags |= TF_FIN_QUEUED;
  pcb->fin_seq = pcb->snd_lbb;
}
}  // namespace

namespace {
// Queues our FIN and enters the state that waits for its acknowledgement; false when the
// connection is past the point where a FIN can be sent.
bool begin_fin(tcp_pcb* pcb) {
  switch (pcb->state) {
    case SYN_RCVD:
    case ESTABLISHED:
      queue_fin(pcb);
      pcb->state = FIN_WAIT_1;
      return true;
    case CLOSE_WAIT:
      queue_fin(pcb);
      pcb->state = LAST_ACK;
      return true;
    default: return false;
  }
}
}  // namespace

err_t tcp_shutdown(tcp_pcb* pcb, int shut_rx, int shut_tx) {
  if (!pcb || (pcb->flags & TF_DEAD)) return ERR_CONN;
  if (pcb->state == LISTEN) return ERR_CONN;
  TcpLayer& tl = *pcb->layer;
  TcpBusy busy(tl);
  if (shut_rx) {
    pcb->flags |= TF_RXCLOSED;
    pcb->flags &= ~TF_FIN_REFUSED;
    pcb->refused.clear();
    if (shut_tx) return tcp_close(pcb);
  }
  if (shut_tx) {
    if (!begin_fin(pcb)) return ERR_CONN;
    if (pcb != tl.input_pcb) output(pcb);
  }
  return ERR_OK;
}

err_t tcp_close(tcp_pcb* pcb) {
  if (!pcb || (pcb->flags & TF_DEAD)) return ERR_OK;
  TcpLayer& tl = *pcb->layer;
  TcpBusy busy(tl);
  if (pcb->state == LISTEN || (pcb->flags & TF_UNBOUND)) {
    if (pcb->state == LISTEN)
      listener_unlink(pcb);
    else
      unbound_unlink(pcb);
    bury(pcb);
    return ERR_OK;
  }
  // A block in CLOSED here has a connection that ended in the segment being processed (our FIN
  // acknowledged in LAST-ACK): detaching is all that is left, input retires it.
  pcb->flags |= TF_DETACHED | TF_RXCLOSED;
  pcb->recv = nullptr;
  pcb->sent = nullptr;
  pcb->errf = nullptr;
  pcb->poll = nullptr;
  const bool unread = !pcb->refused.empty() || pcb->rcv_wnd != pcb->rcv_buf;
  if (unread && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT || pcb->state == SYN_RCVD)) {
    // Received data would be lost silently: say so with a reset (RFC 1122 4.2.2.13).
    send_rst_for(pcb);
    pcb_kill(pcb, ERR_OK);
    return ERR_OK;
  }
  pcb->flags &= ~TF_FIN_REFUSED;
  begin_fin(pcb);  // false: already closing
  if (pcb != tl.input_pcb) output(pcb);
  return ERR_OK;
}

void tcp_abort(tcp_pcb* pcb) {
  if (!pcb || (pcb->flags & TF_DEAD)) return;
  TcpLayer& tl = *pcb->layer;
  TcpBusy busy(tl);
  if (pcb->state == LISTEN || (pcb->flags & TF_UNBOUND)) {
    if (pcb->state == LISTEN)
      listener_unlink(pcb);
    else
      unbound_unlink(pcb);
    bury(pcb);
    return;
  }
  // In CLOSED both FINs are acknowledged and the peer sits in TIME-WAIT, which a reset would
  // only cut short (RFC 1337).
  if (pcb->state != CLOSED) send_rst_for(pcb);
  pcb_kill(pcb, ERR_ABRT);
}

err_t tcp_process_refused_data(tcp_pcb* pcb) {
  if (!pcb || (pcb->flags & TF_DEAD)) return ERR_ABRT;
  TcpLayer& tl = *pcb->layer;
  TcpBusy busy(tl);
  const err_t err = process_refused(pcb);
  if (err == ERR_OK && !(pcb->flags & TF_DEAD) && pcb != tl.input_pcb) output(pcb);
  return err;
}

tcp_stats tcp_get_stats(const TcpLayer& tl) {
  return {tl.active_count,      tl.tw_count, tl.listen_count,    tl.half_open_count,
          tl.half_open_dropped, tl.timeouts, tl.fast_retransmits};
}

void tcp_reset_all(TcpLayer& tl) {
  for (tcp_pcb* p = tl.active; p;) {
    tcp_pcb* n = p->next;
    free_queue(p);
    p->ooseq.clear();
    p->refused.clear();
    delete p;
    p = n;
  }
  for (tcp_pcb* lists : {tl.listeners, tl.unbound}) {
    for (tcp_pcb* p = lists; p;) {
      tcp_pcb* n = p->next;
      delete p;
      p = n;
    }
  }
  for (tcp_tw* t = tl.tw_oldest; t;) {
    tcp_tw* n = t->next;
    delete t;
    t = n;
  }
  reap(tl);
  tl.acks_owed.clear();
  if (tl.timer_running) sys_cyclic_untimeout(tl.stack->timers, timer_tick, &tl);
  if (tl.ctl) pbuf_free(tl.ctl);
  tl.timeouts = tl.fast_retransmits = 0;
  tl.fail_allocs = 0;
  const auto key = tl.isn_key;
  const auto hk = tl.hash_key;
  tl.table.clear();
  tl.tw_table.clear();
  tl.active = tl.listeners = tl.unbound = nullptr;
  tl.tw_oldest = tl.tw_newest = nullptr;
  tl.half_open_oldest = tl.half_open_newest = nullptr;
  tl.half_open_count = 0;
  tl.half_open_dropped = 0;
  tl.active_count = tl.listen_count = tl.tw_count = 0;
  tl.timer_running = false;
  tl.ctl = nullptr;
  tl.busy = 0;
  tl.tick = 0;
  tl.isn_key = key;
  tl.hash_key = hk;
  tl.input_pcb = nullptr;
}

std::size_t tcp_pcb_size() { return sizeof(tcp_pcb); }
std::size_t tcp_time_wait_size() { return sizeof(tcp_tw); }

}  // namespace corvane::stack
