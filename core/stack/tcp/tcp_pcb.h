// tcp_pcb: the TCP control block (RFC 9293 section 3.3.1 "transmission control block") and the
// small TIME-WAIT record that replaces it once a connection only waits out 2 MSL.
//
// The bridge reads local_ip, local_port, remote_ip, remote_port, snd_buf and snd_buf_max; everything else
// belongs to tcp*.cpp. Deadlines are sys_now milliseconds (0 = not armed), compared with
// wrap-around by the timer tick; no field is ever read by a clock.
#pragma once

#include <cstdint>

#include "core/stack/err.h"
#include "core/stack/ip_addr.h"
#include "core/stack/pbuf.h"
#include "core/stack/pbuf_queue.h"
#include "core/stack/tcp/congestion.h"
#include "core/stack/tcp/ooseq.h"
#include "core/stack/tcp/rtt.h"
#include "core/stack/tcp/seq.h"

namespace corvane::stack {

class TcpLayer;

enum tcp_state : std::uint8_t {
  CLOSED = 0,
  LISTEN = 1,
  SYN_SENT = 2,
  SYN_RCVD = 3,
  ESTABLISHED = 4,
  FIN_WAIT_1 = 5,
  FIN_WAIT_2 = 6,
  CLOSE_WAIT = 7,
  CLOSING = 8,
  LAST_ACK = 9,
  TIME_WAIT = 10,
};

using tcp_accept_fn = err_t (*)(void* arg, struct tcp_pcb* newpcb, err_t err);
using tcp_recv_fn = err_t (*)(void* arg, struct tcp_pcb* tpcb, pbuf* p, err_t err);
using tcp_sent_fn = err_t (*)(void* arg, struct tcp_pcb* tpcb, std::uint16_t len);
using tcp_poll_fn = err_t (*)(void* arg, struct tcp_pcb* tpcb);
using tcp_err_fn = void (*)(void* arg, err_t err);

// One queued outgoing segment: payload only, in a buffer with head-room for the TCP and IP
// headers and tail-room up to one MSS so that small writes fill it. SYN and FIN are not
// queued; they are flags of the block.
struct tcp_seg {
  tcp_seg* next;
  pbuf* p;
  tcp::SeqNum seq;
  std::uint16_t len;
  std::uint16_t chksum;  // folded one's-complement sum of the payload
  bool psh;
};

// The RFC 5961 section 7 throttle of one connection: challenge ACKs sent in the clock's second
// `second` (its low 16 bits).
struct tcp_challenge_budget {
  std::uint16_t second = 0;
  std::uint8_t sent = 0;
};

// Control-block flags.
enum tcp_flag : std::uint16_t {
  TF_ACK_DELAY = 0x0001,     // an ACK is owed; the fast timer sends it unless data carries it
  TF_ACK_NOW = 0x0002,       // send an ACK at the end of this input / call
  TF_RXCLOSED = 0x0004,      // receiving side shut by the caller
  TF_FIN_QUEUED = 0x0008,    // our FIN sits at fin_seq
  TF_DETACHED = 0x0010,      // tcp_close ran: no more callbacks
  TF_NODELAY = 0x0020,       // Nagle off
  TF_DEAD = 0x0040,          // freed by the stack, waiting to be reclaimed
  TF_FIN_REFUSED = 0x0080,   // the peer's FIN waits behind refused data
  TF_TIMING = 0x0100,        // an RTT measurement runs (rtseq, rttest)
  TF_INFR = 0x0200,          // in fast recovery: retransmit on partial ACK
  TF_WND_UPDATE = 0x0400,    // a window update is owed
  TF_CLOSE_NOTIFY = 0x0800,  // the peer closed fully while the caller had only shut sending
  TF_UNBOUND = 0x1000,       // made by tcp_new and never listening: no connection, none of the lists
  TF_HALF_OPEN = 0x2000,     // on the half-open list (SYN-RECEIVED)
  TF_WND_SCALE = 0x4000,     // both sides sent the window-scale option
  TF_SACK = 0x8000,          // the peer's SYN permitted SACK: our ACKs report the out-of-order queue
};

struct tcp_pcb {
  TcpLayer* layer = nullptr;  // the layer that owns it
  // Identity. For a block made by the listening block: the SYN's destination and source.
  ip_addr local_ip{};
  ip_addr remote_ip{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  // Bytes tcp_write still accepts, of snd_buf_max (TCP_SND_BUF, or TCP_SND_BUF_SCALED when the
  // peer scales windows).
  std::uint32_t snd_buf = 0;
  std::uint32_t snd_buf_max = 0;

  tcp_state state = CLOSED;
  std::uint8_t nrtx = 0;  // retransmissions of the current segment
  std::uint16_t flags = 0;
  std::uint8_t pollinterval = 0;  // slow ticks between polls
  std::uint8_t polltmr = 0;
  std::uint8_t persist_backoff = 0;  // 0 = not persisting, else 1 + index into the table
  std::uint8_t persist_probes = 0;   // probes sent since the peer last sent anything
  std::uint8_t dupacks = 0;
  // An ACK owed after the short delay (tcp_set_ack_timer): the next segment we send carries it,
  // else tcp_send_owed_acks sends it once the clock's low 16 bits reach ack_due. Listed: on the
  // layer's list of such blocks.
  bool ack_soon = false;
  bool ack_listed = false;
  std::uint16_t ack_due = 0;

  void* callback_arg = nullptr;
  tcp_accept_fn accept = nullptr;  // listening block only; inherited until the handshake ends
  tcp_recv_fn recv = nullptr;
  tcp_sent_fn sent = nullptr;
  tcp_poll_fn poll = nullptr;
  tcp_err_fn errf = nullptr;

  // Receive sequence space.
  tcp::SeqNum irs;
  tcp::SeqNum rcv_nxt;
  tcp::SeqNum rcv_ann_right_edge;
  std::uint32_t rcv_wnd = 0;      // room left in the receive buffer
  std::uint32_t rcv_ann_wnd = 0;  // window last announced, in bytes
  std::uint32_t rcv_buf = 0;      // the receive buffer: TCP_WND, or TCP_WND_SCALED with scaling
  std::uint8_t rcv_scale = 0;     // shift of the windows we announce (RFC 7323)
  std::uint8_t snd_scale = 0;     // shift of the windows the peer announces

  // Send sequence space.
  tcp::SeqNum iss;
  tcp::SeqNum snd_una;
  tcp::SeqNum snd_nxt;
  tcp::SeqNum snd_max;  // highest sequence number sent + 1 (snd_nxt falls back on time-out)
  tcp::SeqNum snd_lbb;  // next sequence number for queued data
  tcp::SeqNum snd_wl1;
  tcp::SeqNum snd_wl2;
  tcp::SeqNum fin_seq;        // our FIN's sequence number when TF_FIN_QUEUED
  tcp::SeqNum rtseq;          // segment being timed
  tcp::SeqNum sack_high;      // highest right edge the peer's SACK blocks have reported (TF_SACK)
  std::uint32_t snd_wnd = 0;  // in bytes, scaled
  std::uint32_t snd_wnd_max = 0;
  std::uint16_t mss = 0;
  std::uint16_t snd_queuelen = 0;
  std::uint16_t snd_queuelen_max = 0;

  std::uint32_t rttest = 0;        // when rtseq was sent
  std::uint32_t rto_deadline = 0;  // retransmission timer
  std::uint32_t persist_deadline = 0;
  std::uint32_t last_activity = 0;  // last segment received (state time-outs)
  tcp_challenge_budget challenges;

  tcp::RttEstimator rtt;
  tcp::NewReno cc;

  tcp_seg* queue = nullptr;  // every segment not yet fully acknowledged, in order
  tcp_seg* queue_tail = nullptr;
  // The segment output last started from: with a scaled window thousands of segments can wait
  // for their ACK, and walking them from the head on every ACK would cost a walk per segment.
  // Reset whenever a segment it might name is freed.
  tcp_seg* queue_hint = nullptr;
  tcp::OooQueue ooseq;
  std::uint32_t ooseq_touched = 0;
  PbufQueue refused;  // data the receive callback did not take, offered again in order

  // Lists: active blocks (timer walk) and the lookup hash chain.
  tcp_pcb* next = nullptr;
  tcp_pcb* prev = nullptr;
  tcp_pcb* hash_next = nullptr;
  std::uint32_t hash = 0;
  // The half-open list, oldest first (SYN-RECEIVED only).
  tcp_pcb* half_open_next = nullptr;
  tcp_pcb* half_open_prev = nullptr;
};

// What TIME-WAIT needs to answer a retransmitted FIN or a stray segment (RFC 9293 3.10.7.4).
struct tcp_tw {
  ip_addr local_ip{};
  ip_addr remote_ip{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  tcp_challenge_budget challenges;
  std::uint8_t rcv_scale = 0;
  tcp::SeqNum rcv_nxt;
  tcp::SeqNum snd_nxt;
  std::uint32_t deadline = 0;
  std::uint32_t rcv_wnd = 0;  // window last announced, in bytes
  tcp_tw* next = nullptr;     // age order, oldest first
  tcp_tw* prev = nullptr;
  tcp_tw* hash_next = nullptr;
  std::uint32_t hash = 0;
};

}  // namespace corvane::stack
